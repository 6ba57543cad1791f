// Lookups and matching on the live tree.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/errno.h>

namespace {

class LookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        Tree t;
        t.str("compatible", "vendor,board");
        t.node("aliases").str("serial0", "/a").str("serial3", "/b").str("i2c1", "/a").end();
        t.node("a")
            .str("compatible", std::string("a,x\0b,y", 8))
            .str("device_type", "serial")
            .cells("phandle", {1})
            .cells("#clock-cells", {1})
            .end();
        t.node("b").str("compatible", "b,y").cells("phandle", {2}).cells("#clock-cells", {2}).end();
        t.node("c@10").str("status", "okay").cells("phandle", {0x81}).node("deep").end().end();
        t.node("d").str("status", "fail").end();
        t.node("e").bytes("status", "").end();
        t.node("f").str("status", "ok").end();
        t.node("consumer")
            .cells("clocks", {1, 7, 0, 2, 8, 9, 2, 5})
            .cells("plain", {1, 2})
            .end();
        t.node("bus")
            .cells("#address-cells", {2})
            .cells("#size-cells", {1})
            .node("dev").end()
            .end();
        blob_ = t.finish();
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        plain_log();
    }
    void TearDown() override { fakes_reset(); }
    struct device_node *n(const char *path) { return of_find_node_by_path(path); }
    std::vector<char> blob_;
};

TEST_F(LookupTest, CompatibleScoresAndBestMatch)
{
    EXPECT_EQ(0x3FFFFFFF, of_device_is_compatible(n("/a"), "a,x"));
    EXPECT_EQ(0x3FFFFFFB, of_device_is_compatible(n("/a"), "B,Y"));
    EXPECT_EQ(0, of_device_is_compatible(n("/a"), "b,"));
    EXPECT_EQ(0x3FFFFFFF + 2, __of_device_is_compatible(n("/a"), "a,x", "serial", nullptr));
    EXPECT_EQ(0, __of_device_is_compatible(n("/a"), "a,x", "memory", nullptr));
    EXPECT_EQ(3, __of_device_is_compatible(n("/a"), nullptr, "serial", "a"));

    static const struct of_device_id table[] = {
        {.compatible = "b,y", .data = "by"},
        {.compatible = "a,x", .data = "ax"},
        {},
    };
    EXPECT_STREQ("ax", (const char *)of_match_node(table, n("/a"))->data);
    static const struct of_device_id typed[] = {
        {.compatible = "b,y", .data = "plain"},
        {.type = "serial", .compatible = "b,y", .data = "typed"},
        {},
    };
    EXPECT_STREQ("typed", (const char *)of_match_node(typed, n("/a"))->data);
    EXPECT_EQ(nullptr, of_match_node(table, n("/d")));
    EXPECT_EQ(0x3FFFFFFF, of_machine_is_compatible("vendor,board"));

    const struct of_device_id *m;
    EXPECT_EQ(n("/a"), of_find_matching_node_and_match(nullptr, table, &m));
    EXPECT_STREQ("ax", (const char *)m->data);
    EXPECT_EQ(n("/b"), of_find_matching_node_and_match(n("/a"), table, &m));
    EXPECT_EQ(nullptr, of_find_matching_node_and_match(n("/b"), table, &m));
    EXPECT_EQ(nullptr, m);
}

TEST_F(LookupTest, Availability)
{
    EXPECT_TRUE(of_device_is_available(n("/a")));
    EXPECT_TRUE(of_device_is_available(n("/c@10")));
    EXPECT_TRUE(of_device_is_available(n("/f")));
    EXPECT_FALSE(of_device_is_available(n("/d")));
    EXPECT_FALSE(of_device_is_available(n("/e")));
    EXPECT_FALSE(of_device_is_available(nullptr));

    std::vector<std::string> avail;
    struct device_node *child;
    for_each_available_child_of_node(of_root, child)
        avail.push_back(child->full_name);
    EXPECT_EQ((std::vector<std::string>{"aliases", "a", "b", "c@10", "f", "consumer", "bus"}), avail);
}

TEST_F(LookupTest, WalksAndSearches)
{
    std::vector<std::string> all;
    struct device_node *np;
    for_each_of_allnodes(np)
        all.push_back(np->full_name);
    EXPECT_EQ((std::vector<std::string>{"", "aliases", "a", "b", "c@10", "deep", "d", "e", "f", "consumer", "bus",
                                        "dev"}),
              all);
    EXPECT_EQ(n("/c@10"), of_find_node_by_name(nullptr, "c"));
    EXPECT_EQ(n("/c@10"), of_get_child_by_name(of_root, "c"));
    EXPECT_TRUE(of_node_name_prefix(n("/c@10"), "c@"));
    EXPECT_EQ(n("/a"), of_find_node_by_type(nullptr, "serial"));
    EXPECT_EQ(n("/b"), of_find_compatible_node(n("/a"), nullptr, "b,y"));
    EXPECT_EQ(n("/a"), of_get_compatible_child(of_root, "b,y"));
    EXPECT_EQ(n("/consumer"), of_find_node_with_property(nullptr, "clocks"));
    EXPECT_EQ(of_root, of_get_parent(n("/a")));

    EXPECT_EQ(2, of_n_addr_cells(n("/bus/dev")));
    EXPECT_EQ(1, of_n_size_cells(n("/bus/dev")));
    EXPECT_EQ(1, of_n_addr_cells(n("/bus")));
    EXPECT_EQ(2, of_bus_n_addr_cells(n("/bus")));
}

TEST_F(LookupTest, PhandlesAndTheCache)
{
    EXPECT_EQ(nullptr, of_find_node_by_phandle(0));
    EXPECT_EQ(n("/a"), of_find_node_by_phandle(1));
    EXPECT_EQ(nullptr, of_find_node_by_phandle(99));
    // 1 and 0x81 hash to the same slot; both stay findable.
    EXPECT_EQ(n("/c@10"), of_find_node_by_phandle(0x81));
    EXPECT_EQ(n("/a"), of_find_node_by_phandle(1));
    EXPECT_EQ(n("/c@10"), of_find_node_by_phandle(0x81));
}

TEST_F(LookupTest, PhandleListsWithArguments)
{
    struct of_phandle_args args;
    // clocks = <&a 7>, <0>, <&b 8 9>, <&b 5>: the last entry is short.
    ASSERT_EQ(0, of_parse_phandle_with_args(n("/consumer"), "clocks", "#clock-cells", 0, &args));
    EXPECT_EQ(n("/a"), args.np);
    EXPECT_EQ(1, args.args_count);
    EXPECT_EQ(7u, args.args[0]);
    EXPECT_EQ(-ENOENT, of_parse_phandle_with_args(n("/consumer"), "clocks", "#clock-cells", 1, &args));
    ASSERT_EQ(0, of_parse_phandle_with_args(n("/consumer"), "clocks", "#clock-cells", 2, &args));
    EXPECT_EQ(n("/b"), args.np);
    EXPECT_EQ(2, args.args_count);
    EXPECT_EQ(9u, args.args[1]);
    plain_log();
    EXPECT_EQ(-EINVAL, of_parse_phandle_with_args(n("/consumer"), "clocks", "#clock-cells", 3, &args));
    EXPECT_NE(std::string::npos, plain_log().find(": #clock-cells = 2 found 1\n"));
    EXPECT_EQ(-EINVAL, of_count_phandle_with_args(n("/consumer"), "clocks", "#clock-cells"));
    EXPECT_EQ(-ENOENT, of_parse_phandle_with_args(n("/consumer"), "missing", "#clock-cells", 0, &args));
    EXPECT_EQ(-EINVAL, of_parse_phandle_with_args(n("/consumer"), "clocks", "#clock-cells", -1, &args));

    EXPECT_EQ(2, of_count_phandle_with_args(n("/consumer"), "plain", nullptr));
    EXPECT_EQ(n("/b"), of_parse_phandle(n("/consumer"), "plain", 1));
    EXPECT_EQ(nullptr, of_parse_phandle(n("/consumer"), "plain", 2));
}

TEST_F(LookupTest, AliasIds)
{
    EXPECT_EQ(0, of_alias_get_id(n("/a"), "serial"));
    EXPECT_EQ(3, of_alias_get_id(n("/b"), "serial"));
    EXPECT_EQ(1, of_alias_get_id(n("/a"), "i2c"));
    EXPECT_EQ(-ENODEV, of_alias_get_id(n("/b"), "i2c"));
    EXPECT_EQ(3, of_alias_get_highest_id("serial"));
    EXPECT_EQ(-ENODEV, of_alias_get_highest_id("spi"));
}

} // namespace

namespace {

class MoreLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        Tree t;
        t.node("cpus")
            .node("cpu@0").str("device_type", "cpu").cells("next-level-cache", {10}).end()
            .node("cpu@1").str("device_type", "cpu").str("status", "disabled").end()
            .node("cpu@2").str("device_type", "cpu").str("status", "fail-sss").end()
            .node("core@3").str("device_type", "cpu").end()
            .node("idle-states").end()
            .node("cpu@4").str("status", "fail").end()
            .end();
        t.node("l2").cells("phandle", {10}).end();
        t.node("iommu").cells("phandle", {20}).end();
        t.node("msi").cells("phandle", {21}).end();
        t.node("pci")
            .str("compatible", "vendor,pcie-host")
            .cells("iommu-map", {0x00, 20, 0x100, 0x10, 0x20, 21, 0x500, 0x20})
            .cells("iommu-map-mask", {0xff})
            .cells("bad-map", {0x100, 20, 0, 1})
            .cells("short-map", {0, 20, 0})
            .end();
        blob_ = t.finish();
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        plain_log();
    }
    void TearDown() override { fakes_reset(); }
    struct device_node *n(const char *path) { return of_find_node_by_path(path); }
    std::vector<char> blob_;
};

TEST_F(MoreLookupTest, CpuNodesSkipOnlyFailedOnes)
{
    std::vector<std::string> cpus;
    for (struct device_node *np = of_get_next_cpu_node(nullptr); np; np = of_get_next_cpu_node(np))
        cpus.push_back(np->full_name);
    EXPECT_EQ((std::vector<std::string>{"cpu@0", "cpu@1", "core@3"}), cpus);
    EXPECT_EQ(n("/l2"), of_find_next_cache_node(n("/cpus/cpu@0")));
    EXPECT_EQ(nullptr, of_find_next_cache_node(n("/cpus/cpu@1")));
}

TEST_F(MoreLookupTest, IdMaps)
{
    struct device_node *target = nullptr;
    u32 out = 0;
    // Only the masked id 0x34 is looked up: it falls in the second entry.
    EXPECT_EQ(0, of_map_id(n("/pci"), 0x1234, "iommu-map", "iommu-map-mask", &target, &out));
    EXPECT_EQ(n("/msi"), target);
    EXPECT_EQ(0x514u, out);

    // A preset target only accepts entries naming it; none does here.
    target = n("/iommu");
    out = 0;
    EXPECT_EQ(0, of_map_id(n("/pci"), 0x34, "iommu-map", "iommu-map-mask", &target, &out));
    EXPECT_EQ(0x34u, out);

    EXPECT_EQ(-EFAULT, of_map_id(n("/pci"), 0x1, "bad-map", "iommu-map-mask", nullptr, &out));
    EXPECT_EQ(-EINVAL, of_map_id(n("/pci"), 0x1, "short-map", nullptr, nullptr, &out));
    target = nullptr;
    EXPECT_EQ(-ENODEV, of_map_id(n("/pci"), 0x1, "no-map", nullptr, &target, &out));
    EXPECT_EQ(0, of_map_id(n("/pci"), 0x77, "no-map", nullptr, nullptr, &out));
    EXPECT_EQ(0x77u, out);
    EXPECT_EQ(-EINVAL, of_map_id(n("/pci"), 0x77, "iommu-map", nullptr, nullptr, nullptr));
}

TEST_F(MoreLookupTest, AliasFromCompatible)
{
    char buf[8];
    EXPECT_EQ(0, of_alias_from_compatible(n("/pci"), buf, sizeof(buf)));
    EXPECT_STREQ("pcie-ho", buf);
    EXPECT_EQ(-ENODEV, of_alias_from_compatible(n("/l2"), buf, sizeof(buf)));
}

} // namespace

namespace {

TEST(NexusMap, TranslatesThroughAConnector)
{
    fakes_reset();
    Tree t;
    t.node("gpioa").cells("phandle", {1}).cells("#gpio-cells", {2}).end();
    t.node("conn")
        .cells("phandle", {2})
        .cells("#gpio-cells", {2})
        .cells("gpio-map", {0, 0, 1, 3, 0, 1, 0, 1, 4, 0})
        .cells("gpio-map-mask", {0xf, 0x0})
        .cells("gpio-map-pass-thru", {0x0, 0x1})
        .end();
    t.node("user").cells("gpios", {2, 1, 1, 2, 5, 0, 1, 7, 0}).end();
    auto blob = t.finish();
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    unflatten_device_tree();
    struct device_node *user = of_find_node_by_path("/user");

    struct of_phandle_args args;
    ASSERT_EQ(0, of_parse_phandle_with_args_map(user, "gpios", "gpio", 0, &args));
    EXPECT_EQ(of_find_node_by_path("/gpioa"), args.np);
    ASSERT_EQ(2, args.args_count);
    EXPECT_EQ(4u, args.args[0]);
    EXPECT_EQ(1u, args.args[1]);

    EXPECT_EQ(-EINVAL, of_parse_phandle_with_args_map(user, "gpios", "gpio", 1, &args));
    EXPECT_EQ(nullptr, args.np);

    ASSERT_EQ(0, of_parse_phandle_with_args_map(user, "gpios", "gpio", 2, &args));
    EXPECT_EQ(of_find_node_by_path("/gpioa"), args.np);
    EXPECT_EQ(7u, args.args[0]);
    EXPECT_EQ(-EINVAL, of_parse_phandle_with_args_map(user, "gpios", "gpio", -1, &args));
    fakes_reset();
}

} // namespace
