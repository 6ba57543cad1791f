// Supplier discovery over a small tree: which properties name suppliers,
// which suppliers are left out (disabled, under a disabled bus, optional),
// duplicates merged, and graph links between the devices owning the ports.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/fwnode.h>
#include <algorithm>
#include <string>
#include <vector>

namespace {

class LinksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        blob_ = load_dtb("links.dtb");
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        ASSERT_NE(nullptr, of_root);
    }
    void TearDown() override
    {
        struct device_node *np;
        for_each_of_allnodes(np)
            fwnode_links_purge(of_fwnode_handle(np));
        fakes_reset();
    }
    static struct fwnode_handle *fw(const char *path)
    {
        struct device_node *np = of_find_node_by_path(path);
        EXPECT_NE(nullptr, np) << path;
        of_node_put(np); // boot-tree nodes stay
        return of_fwnode_handle(np);
    }
    // The names of the nodes the node depends on, sorted.
    static std::vector<std::string> suppliers(const char *path)
    {
        std::vector<std::string> names;
        struct fwnode_link *link;
        list_for_each_entry(link, &fw(path)->suppliers, c_hook)
            names.push_back(to_of_node(link->supplier)->full_name);
        std::sort(names.begin(), names.end());
        return names;
    }
    static size_t consumers(const char *path)
    {
        size_t n = 0;
        struct fwnode_link *link;
        list_for_each_entry(link, &fw(path)->consumers, s_hook)
            n++;
        return n;
    }
    std::vector<char> blob_;
};

using Names = std::vector<std::string>;

TEST_F(LinksTest, PropertiesNameTheirSuppliers)
{
    struct fwnode_handle *consumer = fw("/consumer");
    ASSERT_NE(nullptr, consumer->ops->add_links);
    EXPECT_EQ(0, consumer->ops->add_links(consumer));
    // Two clock entries of one controller make one link; the disabled clock
    // and the one under a disabled bus never become devices; "dmas" is
    // optional outside strict tracking; "foo,nr-gpios" is a count.
    EXPECT_EQ((Names{ "clock-controller", "gpio-controller", "interrupt-controller", "regulator" }),
              suppliers("/consumer"));
    EXPECT_EQ(1u, consumers("/clock-controller"));
    EXPECT_EQ(1u, consumers("/interrupt-controller"));
    EXPECT_EQ(0u, consumers("/dma-controller"));

    // Parsing again adds nothing.
    EXPECT_EQ(0, consumer->ops->add_links(consumer));
    EXPECT_EQ(1u, consumers("/clock-controller"));
}

TEST_F(LinksTest, NamesThatOnlyLookLikeReferences)
{
    // "supply" lacks the prefix before "-supply"; "gpio" is a reference.
    struct fwnode_handle *plain = fw("/plain");
    EXPECT_EQ(0, plain->ops->add_links(plain));
    EXPECT_EQ((Names{ "gpio-controller" }), suppliers("/plain"));
    // A hog's GPIOs belong to its own controller.
    struct fwnode_handle *hog = fw("/hog");
    EXPECT_EQ(0, hog->ops->add_links(hog));
    EXPECT_EQ(Names{}, suppliers("/hog"));
}

TEST_F(LinksTest, TreeParseLinksGraphPeersOnce)
{
    fw_devlink_parse_fwtree(of_fwnode_handle(of_root));
    // Each endpoint links the device owning its port to the one owning the
    // peer's port.
    EXPECT_EQ((Names{ "isp" }), suppliers("/camera"));
    EXPECT_EQ((Names{ "camera" }), suppliers("/isp"));
    EXPECT_EQ(Names{}, suppliers("/camera/port/endpoint"));
    EXPECT_TRUE(fw("/consumer")->flags & FWNODE_FLAG_LINKS_ADDED);
    // Disabled nodes are not descended into.
    EXPECT_FALSE(fw("/offbus")->flags & FWNODE_FLAG_LINKS_ADDED);

    fwnode_links_purge(fw("/camera"));
    EXPECT_EQ(Names{}, suppliers("/camera"));
    EXPECT_EQ(Names{}, suppliers("/isp"));
}

} // namespace
