// Device-tree nodes through the firmware-node interface: typed property
// reads with their errors, strings, references with arguments, the PHY
// mode, names and parents, children and the graph of ports and endpoints.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/property.h>
#include <norix/errno.h>
#include <norix/err.h>

namespace {

class FwnodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        blob_ = load_dtb("props.dtb");
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        ASSERT_NE(nullptr, of_root);
    }
    void TearDown() override
    {
        for (struct device_node *np : held_)
            of_node_put(np);
        fakes_reset();
    }
    struct fwnode_handle *node(const char *path)
    {
        struct device_node *np = of_find_node_by_path(path);
        EXPECT_NE(nullptr, np) << path;
        held_.push_back(np);
        return of_fwnode_handle(np);
    }
    std::vector<char> blob_;
    std::vector<struct device_node *> held_;
};

TEST_F(FwnodeTest, IntegerArraysAndTheirErrors)
{
    struct fwnode_handle *p = node("/props");
    u8 b[3];
    u16 h[2];
    u32 w[4];
    u64 q;
    EXPECT_EQ(0, fwnode_property_read_u8_array(p, "bytes", b, 3));
    EXPECT_EQ(3, b[2]);
    EXPECT_EQ(0, fwnode_property_read_u16_array(p, "halves", h, 2));
    EXPECT_EQ(0x5678, h[1]);
    EXPECT_EQ(0, fwnode_property_read_u64(p, "wide", &q));
    EXPECT_EQ(0x100000002ull, q);
    // A fixed-length read: extra elements are ignored, missing ones fail.
    EXPECT_EQ(0, fwnode_property_read_u32_array(p, "words", w, 2));
    EXPECT_EQ(20u, w[1]);
    EXPECT_EQ(3, fwnode_property_count_u32(p, "words"));

    static const struct {
        const char *name;
        size_t count;
        int result;
    } errors[] = {
        {"missing", 1, -EINVAL},
        {"empty", 1, -ENODATA},
        {"words", 4, -EOVERFLOW},
    };
    for (const auto &e : errors)
        EXPECT_EQ(e.result, fwnode_property_read_u32_array(p, e.name, w, e.count)) << e.name;
    EXPECT_EQ(-ENXIO, p->ops->property_read_int_array(p, "words", 3, w, 1));
    EXPECT_TRUE(fwnode_property_read_bool(p, "empty"));
    EXPECT_FALSE(fwnode_property_present(p, "missing"));

    // No node, or a node of no kind.
    EXPECT_EQ(-EINVAL, fwnode_property_read_u32_array(nullptr, "words", w, 1));
    EXPECT_EQ(-EINVAL, fwnode_property_read_u32_array((struct fwnode_handle *)ERR_PTR(-ENODEV), "words", w, 1));
    struct fwnode_handle bare = {};
    EXPECT_EQ(-ENXIO, fwnode_property_read_u32_array(&bare, "words", w, 1));
}

TEST_F(FwnodeTest, StringsAndPhyModes)
{
    struct fwnode_handle *p = node("/props");
    const char *s;
    EXPECT_EQ(0, fwnode_property_read_string(p, "names", &s));
    EXPECT_STREQ("alpha", s);
    EXPECT_EQ(3, fwnode_property_string_array_count(p, "names"));
    EXPECT_EQ(2, fwnode_property_match_string(p, "names", "gamma"));
    EXPECT_EQ(-ENODATA, fwnode_property_match_string(p, "names", "delta"));
    EXPECT_EQ(-ENODATA, fwnode_property_match_string(p, "empty", "x"));
    EXPECT_EQ(-EINVAL, fwnode_property_match_string(p, "missing", "x"));

    // The case is ignored; a "phy-mode" that names nothing does not fall
    // back to "phy-connection-type".
    EXPECT_EQ(10, fwnode_get_phy_mode(p));
    EXPECT_EQ(-ENODEV, fwnode_get_phy_mode(node("/bad-phy")));
    EXPECT_EQ(-EINVAL, fwnode_get_phy_mode(node("/soc")));

    EXPECT_EQ(-EINVAL, fwnode_irq_get_byname(p, nullptr));
    EXPECT_EQ(-ENODATA, fwnode_irq_get_byname(p, "err"));
}

TEST_F(FwnodeTest, ReferencesWithArguments)
{
    struct fwnode_handle *p = node("/props");
    struct fwnode_handle *clk = node("/clock-controller");
    struct fwnode_reference_args args;
    args.args[1] = 77;
    ASSERT_EQ(0, fwnode_property_get_reference_args(p, "clocks", "#clock-cells", 0, 1, &args));
    EXPECT_EQ(clk, args.fwnode);
    EXPECT_EQ(1u, args.nargs);
    EXPECT_EQ(9u, args.args[0]);
    EXPECT_EQ(0u, args.args[1]);
    fwnode_handle_put(args.fwnode);
    EXPECT_EQ(-ENOENT, fwnode_property_get_reference_args(p, "clocks", "#clock-cells", 0, 2, &args));
    EXPECT_EQ(-ENOENT, fwnode_property_get_reference_args(nullptr, "clocks", nullptr, 0, 0, &args));

    struct fwnode_handle *ref = fwnode_find_reference(p, "clocks", 0);
    EXPECT_EQ(clk, ref);
    fwnode_handle_put(ref);
    EXPECT_TRUE(IS_ERR(fwnode_find_reference(p, "missing", 0)));
}

TEST_F(FwnodeTest, NamesParentsAndChildren)
{
    struct fwnode_handle *uart = node("/soc/bus/uart0");
    EXPECT_STREQ("uart0", fwnode_get_name(uart));
    EXPECT_STREQ("/", fwnode_get_name_prefix(uart));
    EXPECT_STREQ("", fwnode_get_name_prefix(of_fwnode_handle(of_root)));
    EXPECT_EQ(3u, fwnode_count_parents(uart));
    struct fwnode_handle *self = fwnode_get_nth_parent(uart, 0);
    EXPECT_EQ(uart, self);
    fwnode_handle_put(self);
    struct fwnode_handle *soc = fwnode_get_nth_parent(uart, 2);
    EXPECT_EQ(node("/soc"), soc);
    EXPECT_TRUE(fwnode_is_ancestor_of(soc, uart));
    EXPECT_FALSE(fwnode_is_ancestor_of(uart, soc));
    fwnode_handle_put(soc);
    EXPECT_EQ(nullptr, fwnode_get_nth_parent(uart, 4));

    // The disabled child is skipped; names match without unit addresses.
    struct fwnode_handle *p = node("/props");
    std::vector<std::string> names;
    for (struct fwnode_handle *c = fwnode_get_next_child_node(p, nullptr); c; c = fwnode_get_next_child_node(p, c))
        names.push_back(fwnode_get_name(c));
    EXPECT_EQ((std::vector<std::string>{"child@1", "child@2"}), names);
    struct fwnode_handle *named = fwnode_get_named_child_node(p, "child");
    EXPECT_STREQ("child@1", fwnode_get_name(named));
    fwnode_handle_put(named);
}

TEST_F(FwnodeTest, GraphEndpoints)
{
    struct fwnode_handle *display = node("/display");
    struct fwnode_handle *panel = node("/panel");

    EXPECT_EQ(3u, fwnode_graph_get_endpoint_count(display, 0));
    // Port 1 has endpoints 0, 3 and 5: id 2 finds 3 only when asked for
    // the next higher one.
    struct fwnode_handle *ep = fwnode_graph_get_endpoint_by_id(display, 1, 2, FWNODE_GRAPH_ENDPOINT_NEXT);
    ASSERT_NE(nullptr, ep);
    struct fwnode_endpoint parsed;
    EXPECT_EQ(0, fwnode_graph_parse_endpoint(ep, &parsed));
    EXPECT_EQ(1u, parsed.port);
    EXPECT_EQ(3u, parsed.id);
    EXPECT_EQ(ep, parsed.local_fwnode);
    fwnode_handle_put(ep);
    EXPECT_EQ(nullptr, fwnode_graph_get_endpoint_by_id(display, 1, 2, 0));
    EXPECT_EQ(nullptr, fwnode_graph_get_endpoint_by_id(display, 0, 0, FWNODE_GRAPH_ENDPOINT_NEXT));

    // The port parent skips the "ports" group; the remote side is the panel.
    ep = fwnode_graph_get_endpoint_by_id(display, 1, 0, 0);
    ASSERT_NE(nullptr, ep);
    struct fwnode_handle *owner = fwnode_graph_get_port_parent(ep);
    EXPECT_EQ(display, owner);
    fwnode_handle_put(owner);
    struct fwnode_handle *remote = fwnode_graph_get_remote_port_parent(ep);
    EXPECT_EQ(panel, remote);
    fwnode_handle_put(remote);
    fwnode_handle_put(ep);
}

// A connection search that accepts the panel.
void *accept_panel(const struct fwnode_handle *fwnode, const char *id, void *data)
{
    return !strcmp(fwnode_get_name(fwnode), "panel") ? data : nullptr;
}

TEST_F(FwnodeTest, ConnectionsByGraph)
{
    int token;
    struct fwnode_handle *display = node("/display");
    EXPECT_EQ(&token, fwnode_connection_find_match(display, "x", &token, accept_panel));
    void *found[4];
    EXPECT_EQ(3, fwnode_connection_find_matches(display, "x", &token, accept_panel, found, 4));
    EXPECT_EQ(2, fwnode_connection_find_matches(display, "x", &token, accept_panel, found, 2));
    EXPECT_EQ(-EINVAL, fwnode_connection_find_matches(nullptr, "x", &token, accept_panel, found, 2));
}

} // namespace
