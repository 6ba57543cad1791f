// Run-time unflattening: a blob from dtc, or written with libfdt at test
// time, becomes a detached tree in one kernel allocation.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/slab.h>
#include <cstring>

namespace {

std::vector<std::string> children(const struct device_node *np)
{
    std::vector<std::string> names;
    for (struct device_node *c = np->child; c; c = c->sibling)
        names.push_back(c->full_name);
    return names;
}

// Pre-order over a tree that need not be the live one.
struct device_node *next_node(struct device_node *np, struct device_node *top)
{
    if (np->child)
        return np->child;
    while (np != top && !np->sibling)
        np = np->parent;
    return np == top ? nullptr : np->sibling;
}

// Every node and property of the blob, in blob order, against the tree:
// names, values pointing into the blob itself, a synthesised "name" last.
void expect_matches_blob(const void *blob, struct device_node *root)
{
    struct device_node *np = root;
    int depth = 0;
    for (int off = 0; off >= 0 && depth >= 0; off = fdt_next_node(blob, off, &depth)) {
        ASSERT_NE(nullptr, np);
        int len;
        const char *name = fdt_get_name(blob, off, &len);
        EXPECT_STREQ(name, np->full_name);
        struct property *pp = np->properties;
        int prop;
        bool has_name = false;
        fdt_for_each_property_offset(prop, blob, off) {
            const char *pname;
            const void *val = fdt_getprop_by_offset(blob, prop, &pname, &len);
            ASSERT_NE(nullptr, pp) << name << " " << pname;
            EXPECT_STREQ(pname, pp->name);
            EXPECT_EQ(len, pp->length);
            EXPECT_EQ(val, pp->value) << pname;
            has_name |= !strcmp(pname, "name");
            pp = pp->next;
        }
        if (!has_name) {
            ASSERT_NE(nullptr, pp) << name;
            EXPECT_STREQ("name", pp->name);
            pp = pp->next;
        }
        EXPECT_EQ(nullptr, pp) << name;
        EXPECT_EQ(&of_node_ktype, np->kobj.ktype);
        EXPECT_EQ(1u, kref_read(&np->kobj.kref));
        EXPECT_FALSE(of_node_check_flag(np, OF_DYNAMIC));
        EXPECT_EQ(np == root, of_node_check_flag(np, OF_DETACHED)) << name;
        np = next_node(np, root);
    }
    EXPECT_EQ(nullptr, np);
}

class UnflattenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        host_fail_alloc_after(-1);
        plain_log();
        live_ = host_live_allocs();
    }
    void TearDown() override
    {
        host_fail_alloc_after(-1);
        EXPECT_EQ(live_, host_live_allocs());
        fakes_reset();
    }
    long live_ = 0;
};

TEST_F(UnflattenTest, DtcBlobBecomesADetachedTree)
{
    std::vector<char> blob = load_dtb("runtime.dtb");
    struct device_node *root = reinterpret_cast<struct device_node *>(1);
    void *mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), nullptr, &root);
    ASSERT_NE(nullptr, mem);
    ASSERT_EQ(root, mem);
    // One block from the kernel allocator, which the caller frees.
    EXPECT_EQ(live_ + 1, host_live_allocs());
    EXPECT_EQ(nullptr, root->parent);
    EXPECT_STREQ("", root->name);
    expect_matches_blob(blob.data(), root);

    EXPECT_EQ((std::vector<std::string>{"clock@1000", "bus", "empty-node"}), children(root));
    struct device_node *clk = root->child, *bus = clk->sibling;
    EXPECT_EQ((std::vector<std::string>{"dev@0", "dev@1", "leaf"}), children(bus));
    struct device_node *dev0 = bus->child, *dev1 = dev0->sibling, *leaf = dev1->sibling;
    EXPECT_STREQ("clock", clk->name);
    EXPECT_STREQ("bus", bus->name);
    EXPECT_STREQ("dev", dev0->name);
    EXPECT_STREQ("dev", dev1->name);
    EXPECT_STREQ("leaf", leaf->name);
    EXPECT_EQ(bus, leaf->parent);

    // The handle dtc gave the clock is the one the consumer names.
    u32 ref = 0;
    EXPECT_EQ(0, of_property_read_u32(dev0, "clocks", &ref));
    EXPECT_NE(0u, clk->phandle);
    EXPECT_EQ(clk->phandle, ref);
    EXPECT_EQ(0u, bus->phandle);
    EXPECT_TRUE(of_device_is_compatible(clk, "fixed-clock"));
    EXPECT_FALSE(of_device_is_available(dev0));
    EXPECT_EQ(2, of_property_count_strings(dev1, "strings"));
    EXPECT_EQ(0, of_find_property(leaf, "flag", nullptr)->length);

    // The detached root's last reference frees nothing: the block is the
    // caller's.
    of_node_put(root);
    EXPECT_EQ("", plain_log());
    EXPECT_EQ(live_ + 1, host_live_allocs());
    kfree(mem);
}

TEST_F(UnflattenTest, SequentialWriteBlobWithHandlesAndUnitAddresses)
{
    Tree t;
    t.str("compatible", "gen");
    t.node("a@1").cells("phandle", {0x10}).node("a1").end().node("a2@f").cells("ibm,phandle", {0x30}).cells("phandle", {0x20}).end().end();
    t.node("b").end();
    std::vector<char> blob = t.finish();
    struct device_node *root;
    void *mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), nullptr, &root);
    ASSERT_NE(nullptr, mem);
    expect_matches_blob(blob.data(), root);
    struct device_node *a = root->child;
    EXPECT_STREQ("a", a->name);
    EXPECT_EQ(0x10u, a->phandle);
    EXPECT_STREQ("a2", a->child->sibling->name);
    EXPECT_EQ(0x30u, a->child->sibling->phandle);
    kfree(mem);
}

TEST_F(UnflattenTest, FailuresGiveNoTree)
{
    std::vector<char> blob = load_dtb("runtime.dtb");
    struct device_node *root = reinterpret_cast<struct device_node *>(1);

    host_fail_alloc_after(0);
    EXPECT_EQ(nullptr, of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(blob.data()), nullptr, &root));
    EXPECT_EQ(nullptr, root);

    std::vector<char> junk(blob.size(), 0x5a);
    root = reinterpret_cast<struct device_node *>(1);
    EXPECT_EQ(nullptr, of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(junk.data()), nullptr, &root));
    EXPECT_EQ(nullptr, root);
    EXPECT_NE(std::string::npos, plain_log().find("OF: fdt: Invalid device tree blob header\n"));

    EXPECT_EQ(nullptr, of_fdt_unflatten_tree(nullptr, nullptr, &root));
    EXPECT_EQ(nullptr, root);
}

TEST_F(UnflattenTest, BelowAParentTheParentsOwnChildrenKeepTheirOrder)
{
    std::vector<char> host = Tree().node("p").node("p1").end().node("p2").end().end().node("q").end().finish();
    struct device_node *dad;
    void *host_mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(host.data()), nullptr, &dad);
    ASSERT_NE(nullptr, host_mem);

    std::vector<char> sub = Tree().node("x").end().node("y").node("y1").end().end().finish();
    struct device_node *first;
    void *mem = of_fdt_unflatten_tree(reinterpret_cast<const unsigned long *>(sub.data()), dad, &first);
    ASSERT_NE(nullptr, mem);
    // The new subtree goes in front; what was there stays as it was.
    EXPECT_EQ((std::vector<std::string>{"", "p", "q"}), children(dad));
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), children(dad->child->sibling));
    EXPECT_EQ(dad, first->parent);
    EXPECT_TRUE(of_node_check_flag(first, OF_DETACHED));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), children(first));
    EXPECT_EQ((std::vector<std::string>{"y1"}), children(first->child->sibling));
    kfree(mem);
    kfree(host_mem);
}

} // namespace
