// The device-tree graph over a small tree: endpoint iteration in port order
// across other children, ports grouped under "ports" and "in-ports", port
// and endpoint numbers, the remote side and a disabled peer.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/of_graph.h>
#include <string>

namespace {

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        blob_ = load_dtb("graph.dtb");
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        ASSERT_NE(nullptr, of_root);
        host_take_log();
    }
    void TearDown() override
    {
        for (struct device_node *np : held_)
            of_node_put(np);
        fakes_reset();
    }
    struct device_node *node(const char *path)
    {
        struct device_node *np = of_find_node_by_path(path);
        EXPECT_NE(nullptr, np) << path;
        held_.push_back(np);
        return np;
    }
    // The full name of a returned node, which is then released.
    static std::string name(struct device_node *np)
    {
        std::string s = np ? np->full_name : "(none)";
        of_node_put(np);
        return s;
    }
    std::vector<char> blob_;
    std::vector<struct device_node *> held_;
};

TEST_F(GraphTest, EndpointsInPortOrder)
{
    struct device_node *camera = node("/camera");
    std::string seen;
    struct device_node *ep;
    for_each_endpoint_of_node(camera, ep) {
        struct of_endpoint parsed;
        EXPECT_EQ(0, of_graph_parse_endpoint(ep, &parsed));
        EXPECT_EQ(ep, parsed.local_node);
        seen += std::string(ep->full_name) + ":" + std::to_string(parsed.port) + "." + std::to_string(parsed.id) + " ";
    }
    // The "settings" child between the ports is skipped.
    EXPECT_EQ("endpoint:0.0 endpoint@2:1.2 ", seen);
    EXPECT_EQ(2, of_graph_get_endpoint_count(camera));
    EXPECT_EQ(2, of_graph_get_endpoint_count(node("/isp")));
    EXPECT_EQ(1, of_graph_get_endpoint_count(node("/bridge")));
}

TEST_F(GraphTest, PresenceAndPortsByNumber)
{
    EXPECT_TRUE(of_graph_is_present(node("/camera")));
    EXPECT_TRUE(of_graph_is_present(node("/isp")));
    EXPECT_FALSE(of_graph_is_present(node("/lonely")));
    // "in-ports" groups only for finding a port's device.
    EXPECT_FALSE(of_graph_is_present(node("/mux")));

    EXPECT_EQ("port@1", name(of_graph_get_port_by_id(node("/isp"), 1)));
    EXPECT_EQ("port@0", name(of_graph_get_port_by_id(node("/camera"), 0)));
    EXPECT_EQ("(none)", name(of_graph_get_port_by_id(node("/camera"), 2)));
    // Without "reg" a port is number 0.
    EXPECT_EQ("port", name(of_graph_get_port_by_id(node("/bridge"), 0)));

    // A device without ports says so and yields nothing.
    EXPECT_EQ(nullptr, of_graph_get_next_endpoint(node("/lonely"), nullptr));
    EXPECT_NE(std::string::npos, host_take_log().find("OF: graph: no port node found in "));
}

TEST_F(GraphTest, EndpointsByNumbers)
{
    struct device_node *camera = node("/camera");
    const struct {
        int port, id;
        const char *want;
    } cases[] = {
        { -1, -1, "endpoint" }, { 1, -1, "endpoint@2" }, { -1, 2, "endpoint@2" },
        { 1, 2, "endpoint@2" }, { 1, 0, "(none)" },       { 3, -1, "(none)" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, name(of_graph_get_endpoint_by_regs(camera, c.port, c.id))) << c.port << "," << c.id;
}

TEST_F(GraphTest, RemoteSides)
{
    struct device_node *cam_ep0 = of_graph_get_endpoint_by_regs(node("/camera"), 0, -1);
    ASSERT_NE(nullptr, cam_ep0);
    held_.push_back(cam_ep0);
    EXPECT_EQ("endpoint", name(of_graph_get_remote_endpoint(cam_ep0)));
    EXPECT_EQ("port@0", name(of_graph_get_remote_port(cam_ep0)));
    // The peer's device skips the "ports" group.
    EXPECT_EQ("isp", name(of_graph_get_remote_port_parent(cam_ep0)));
    EXPECT_EQ("camera", name(of_graph_get_port_parent(cam_ep0)));
    EXPECT_EQ("(none)", name(of_graph_get_port_parent(nullptr)));

    // An endpoint under "in-ports" finds its device the same way.
    struct device_node *mux_in = of_graph_get_next_endpoint(node("/mux/in-ports"), nullptr);
    ASSERT_NE(nullptr, mux_in);
    held_.push_back(mux_in);
    EXPECT_EQ("mux", name(of_graph_get_port_parent(mux_in)));

    EXPECT_EQ("isp", name(of_graph_get_remote_node(node("/camera"), 1, 2)));
    EXPECT_EQ("(none)", name(of_graph_get_remote_node(node("/camera"), 1, 0)));
    // A disabled device at the other end is no answer.
    EXPECT_EQ("bridge", name(of_graph_get_remote_port_parent(mux_in)));
    EXPECT_EQ("(none)", name(of_graph_get_remote_node(node("/mux/in-ports"), 0, 0)));
}

} // namespace
