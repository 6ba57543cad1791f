// Node references: what the last put does to boot-tree and run-time nodes,
// and whether every lookup hands back exactly the reference it took.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/slab.h>
#include <norix/errno.h>
#include <cstring>
#include <functional>
#include <map>

namespace {

unsigned int refs(const struct device_node *np) { return kref_read(&np->kobj.kref); }

bool has(const std::string &log, const std::string &what) { return log.find(what) != std::string::npos; }

const char bad_put[] = "OF: ERROR: of_node_release() detected bad of_node_put() on ";
const char next_put[] = "OF: ERROR: next of_node_put() on this node will result in a kobject warning "
                        "'refcount_t: underflow; use-after-free.'\n";

// A node as run-time code makes it: each name, value and record its own
// allocation.
struct property *new_prop(const char *name, const char *value)
{
    auto *pp = static_cast<struct property *>(kzalloc(sizeof(struct property), GFP_KERNEL));
    pp->name = static_cast<char *>(kmemdup(name, strlen(name) + 1, GFP_KERNEL));
    pp->length = (int)strlen(value) + 1;
    pp->value = kmemdup(value, pp->length, GFP_KERNEL);
    pp->_flags = 1UL << OF_DYNAMIC;
    return pp;
}

struct device_node *new_node(const char *name, bool detached)
{
    auto *np = static_cast<struct device_node *>(kzalloc(sizeof(struct device_node), GFP_KERNEL));
    np->full_name = static_cast<const char *>(kmemdup(name, strlen(name) + 1, GFP_KERNEL));
    np->name = np->full_name;
    of_node_init(np);
    of_node_set_flag(np, OF_DYNAMIC);
    if (detached)
        of_node_set_flag(np, OF_DETACHED);
    return np;
}

class NodeRefTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        Tree t;
        t.node("aliases").str("serial0", "/bus/uart@10").str("clk7", "/clk").str("plain", "/bus").end();
        t.node("chosen").str("stdout-path", "serial0:9600").end();
        t.node("cpus").node("cpu@0").str("device_type", "cpu").end().node("cpu@1").str("device_type", "cpu").end().end();
        t.node("clk").str("compatible", "fixed").cells("phandle", {5}).cells("#clock-cells", {1}).end();
        t.node("bus")
            .str("compatible", "simple-bus")
            .cells("map", {0, 5, 0x100, 8})
            .node("uart@10").str("compatible", "uart").cells("clocks", {5, 3}).node("child").end().end()
            .node("uart@20").str("compatible", "uart").str("status", "disabled").cells("clocks", {5, 4}).end()
            .end();
        blob_ = t.finish();
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        ASSERT_NE(nullptr, of_root);
        plain_log();
        live_ = host_live_allocs();
    }
    void TearDown() override
    {
        EXPECT_EQ(live_, host_live_allocs());
        fakes_reset();
    }
    static std::map<struct device_node *, unsigned int> counts()
    {
        std::map<struct device_node *, unsigned int> m;
        struct device_node *np;
        for_each_of_allnodes(np)
            m[np] = refs(np);
        return m;
    }
    std::vector<char> blob_;
    long live_ = 0;
};

TEST_F(NodeRefTest, NullIsSafe)
{
    EXPECT_EQ(nullptr, of_node_get(nullptr));
    of_node_put(nullptr);
    EXPECT_EQ("", plain_log());
}

TEST_F(NodeRefTest, BootNodesAreBornWithOneReference)
{
    auto c = counts();
    EXPECT_EQ(11u, c.size());
    // The globals and the alias entries keep the references their lookups
    // took (uart@10 is both the console and serial0; the alias without a
    // number dropped its own); every other node has the one it was born
    // with.
    std::map<std::string, unsigned int> expect = {
        {"aliases", 2}, {"chosen", 2}, {"clk", 2}, {"uart@10", 3},
    };
    for (auto &[np, n] : c) {
        auto it = expect.find(np->full_name);
        EXPECT_EQ(it == expect.end() ? 1u : it->second, n) << np->full_name;
        EXPECT_EQ(&of_node_ktype, np->kobj.ktype);
    }
}

TEST_F(NodeRefTest, LookupsTakeExactlyOneReference)
{
    struct device_node *uart10 = of_find_node_by_path("/bus/uart@10");
    ASSERT_NE(nullptr, uart10);
    of_node_put(uart10);
    // Each returns a node that must hold one more reference than before
    // the call; the put must bring every count back.
    struct Case {
        const char *what;
        const char *expect;
        std::function<struct device_node *()> call;
    };
    const Case cases[] = {
        {"root path", "", [] { return of_find_node_by_path("/"); }},
        {"full path", "child", [] { return of_find_node_by_path("/bus/uart@10/child"); }},
        {"alias with options", "uart@10", [] { return of_find_node_opts_by_path("serial0:115200", nullptr); }},
        {"below an alias", "child", [] { return of_find_node_by_path("serial0/child"); }},
        {"parent", "bus", [=] { return of_get_parent(uart10); }},
        {"child by name", "child", [=] { return of_get_child_by_name(uart10, "child"); }},
        {"compatible child", "uart@10", [] {
             struct device_node *bus = of_find_node_by_path("/bus");
             struct device_node *np = of_get_compatible_child(bus, "uart");
             of_node_put(bus);
             return np;
         }},
        {"by phandle", "clk", [] { return of_find_node_by_phandle(5); }},
        {"phandle list", "clk", [=] { return of_parse_phandle(uart10, "clocks", 0); }},
        {"compatible search", "uart@20", [] {
             struct device_node *np = of_find_compatible_node(nullptr, nullptr, "uart");
             return of_find_compatible_node(np, nullptr, "uart");
         }},
        {"next parent", "", [] { return of_get_next_parent(of_find_node_by_path("/bus")); }},
        {"id map target", "clk", [] {
             struct device_node *bus = of_find_node_by_path("/bus"), *target = nullptr;
             u32 out;
             EXPECT_EQ(0, of_map_id(bus, 3, "map", nullptr, &target, &out));
             of_node_put(bus);
             return target;
         }},
    };
    for (const Case &c : cases) {
        auto before = counts();
        struct device_node *np = c.call();
        ASSERT_NE(nullptr, np) << c.what;
        EXPECT_STREQ(c.expect, np->full_name) << c.what;
        EXPECT_EQ(before[np] + 1, refs(np)) << c.what;
        of_node_put(np);
        EXPECT_EQ(before, counts()) << c.what;
    }
    EXPECT_EQ("", plain_log());
}

TEST_F(NodeRefTest, WalksThatRunToTheEndLeaveNoReference)
{
    auto before = counts();
    struct device_node *np, *bus = of_find_node_by_path("/bus");
    int n = 0;
    for_each_child_of_node(bus, np)
        n++;
    for_each_available_child_of_node(bus, np)
        n++;
    for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np))
        n++;
    for (np = of_find_node_by_name(nullptr, "uart"); np; np = of_find_node_by_name(np, "uart"))
        n++;
    for (np = of_get_next_cpu_node(nullptr); np; np = of_get_next_cpu_node(np))
        n++;
    struct of_phandle_args args;
    struct device_node *uart10 = of_find_node_by_path("/bus/uart@10");
    EXPECT_EQ(1, of_count_phandle_with_args(uart10, "clocks", "#clock-cells"));
    EXPECT_EQ(0, of_parse_phandle_with_args(uart10, "clocks", "#clock-cells", 0, &args));
    of_node_put(args.np);
    EXPECT_EQ(-ENOENT, of_parse_phandle_with_args(uart10, "clocks", "#clock-cells", 1, &args));
    of_node_put(uart10);
    of_node_put(bus);
    EXPECT_EQ(2 + 1 + 11 + 2 + 2, n);
    EXPECT_EQ(before, counts());
}

TEST_F(NodeRefTest, LastPutOfAnAttachedNodeReportsAndFreesNothing)
{
    // A boot node: its memory is inside the boot block, and a free of it
    // would be caught by the address checker.
    struct device_node *boot = of_find_node_by_path("/cpus/cpu@1");
    of_node_put(boot);
    of_node_put(boot);
    std::string log = plain_log();
    EXPECT_TRUE(has(log, bad_put)) << log;
    EXPECT_TRUE(has(log, "/cpu@1\nCall trace")) << log;
    EXPECT_TRUE(has(log, next_put)) << log;
    EXPECT_LT(log.find(bad_put), log.find(next_put));
    EXPECT_STREQ("cpu@1", boot->full_name);
    EXPECT_EQ(0u, refs(boot));

    // A run-time node still in a tree is not freed either: the count stays
    // as it was before the checker would see a second free below.
    struct device_node *dyn = new_node("dyn", false);
    dyn->properties = new_prop("a", "1");
    of_node_put(dyn);
    log = plain_log();
    EXPECT_TRUE(has(log, std::string(bad_put))) << log;
    EXPECT_TRUE(has(log, next_put)) << log;
    EXPECT_STREQ("1", static_cast<const char *>(dyn->properties->value));
    // Once detached, the same release frees it all.
    of_node_set_flag(dyn, OF_DETACHED);
    of_node_ktype.release(&dyn->kobj);
    EXPECT_EQ("", plain_log());
}

TEST_F(NodeRefTest, DetachedBootNodeIsNotFreed)
{
    struct device_node *np = of_find_node_by_path("/bus/uart@20");
    of_node_set_flag(np, OF_DETACHED);
    of_node_put(np);
    of_node_put(np);
    EXPECT_EQ(0u, refs(np));
    EXPECT_EQ("", plain_log());
    EXPECT_STREQ("uart@20", np->full_name);
}

TEST_F(NodeRefTest, RunTimeNodeIsFreedWithItsPropertiesAndDeadProperties)
{
    struct device_node *np = new_node("gone@1", true);
    np->properties = new_prop("compatible", "x");
    np->properties->next = new_prop("reg", "yz");
    np->deadprops = new_prop("old", "1");
    np->deadprops->next = new_prop("older", "2");
    np->data = kzalloc(16, GFP_KERNEL);
    long held = host_live_allocs();

    EXPECT_EQ(np, of_node_get(np));
    of_node_put(np);
    EXPECT_EQ(held, host_live_allocs());
    // The last put frees everything; TearDown and the leak checker see
    // anything missed.
    of_node_put(np);
    EXPECT_EQ("", plain_log());
}

TEST_F(NodeRefTest, OverlayAndChildrenChecks)
{
    struct Case {
        const char *what;
        bool cset_freed;
        bool with_props;
        bool with_child;
        const char *message; // nullptr: silent
        bool freed;
    };
    const Case cases[] = {
        {"changeset alive", false, false, false, "OF: ERROR: memory leak before free overlay changeset,  ", false},
        {"properties left", true, true, false, "OF: ERROR: of_node_release(), unexpected properties in ", true},
        {"clean overlay node", true, false, false, nullptr, true},
    };
    for (const Case &c : cases) {
        struct device_node *np = new_node("ov", true);
        of_node_set_flag(np, OF_OVERLAY);
        if (c.cset_freed)
            of_node_set_flag(np, OF_OVERLAY_FREE_CSET);
        if (c.with_props)
            np->properties = new_prop("p", "v");
        long held = host_live_allocs();
        of_node_put(np);
        std::string log = plain_log();
        if (c.message)
            EXPECT_TRUE(has(log, c.message)) << c.what << ": " << log;
        else
            EXPECT_EQ("", log) << c.what;
        EXPECT_EQ(c.freed, host_live_allocs() < held) << c.what;
        if (!c.freed) {
            of_node_set_flag(np, OF_OVERLAY_FREE_CSET);
            of_node_ktype.release(&np->kobj);
        }
        plain_log();
    }

    // Children left behind are reported, and the node goes all the same.
    struct device_node *parent = new_node("parent", true);
    struct device_node *child = new_node("child", true);
    parent->child = child;
    child->parent = parent;
    of_node_put(parent);
    std::string log = plain_log();
    EXPECT_TRUE(has(log, "OF: ERROR: of_node_release() unexpected children for ")) << log;
    EXPECT_TRUE(has(log, "/parent\n")) << log;
    child->parent = nullptr;
    of_node_put(child);
}

} // namespace
