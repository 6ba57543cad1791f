// The live tree: unflattening, path lookup, aliases and typed property
// reading.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of.h>
#include <norix/of_fdt.h>
#include <norix/console.h>
#include <norix/errno.h>

namespace {

class LiveTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        plain_log();
    }
    void TearDown() override { fakes_reset(); }
    void unflatten(std::vector<char> blob)
    {
        blob_ = std::move(blob);
        ASSERT_TRUE(early_init_dt_verify(blob_.data()));
        unflatten_device_tree();
        ASSERT_NE(nullptr, of_root);
    }
    static std::vector<std::string> children(const struct device_node *np)
    {
        std::vector<std::string> names;
        for (struct device_node *c = np->child; c; c = c->sibling)
            names.push_back(c->full_name);
        return names;
    }
    std::vector<char> blob_;
};

TEST_F(LiveTreeTest, BoardTreeKeepsBlobOrderAndNames)
{
    unflatten(load_dtb("board.dtb"));
    EXPECT_STREQ("", of_root->full_name);
    EXPECT_STREQ("", of_root->name);
    EXPECT_EQ((std::vector<std::string>{"chosen", "aliases", "memory@40000000", "memory@80000000",
                                        "memory@90000000", "memory@a0000000", "not-memory@b0000000",
                                        "pl011@9000000", "soc", "noaddr"}),
              children(of_root));
    struct device_node *uart = of_find_node_by_path("/pl011@9000000");
    ASSERT_NE(nullptr, uart);
    EXPECT_STREQ("pl011", uart->name);
    EXPECT_EQ(of_root, uart->parent);
    struct device_node *soc = of_find_node_by_path("/soc");
    ASSERT_NE(nullptr, soc);
    EXPECT_EQ((std::vector<std::string>{"uart@2000", "outside@200000", "flat", "closed"}), children(soc));

    // Property values point into the blob.
    int len;
    const void *reg = of_get_property(uart, "reg", &len);
    EXPECT_EQ(16, len);
    EXPECT_GE((const char *)reg, blob_.data());
    EXPECT_LT((const char *)reg, blob_.data() + blob_.size());

    EXPECT_STREQ("chosen", of_chosen->full_name);
    EXPECT_STREQ("aliases", of_aliases->full_name);
    EXPECT_EQ(uart, of_stdout);
    EXPECT_STREQ("115200n8", of_stdout_options);
}

TEST_F(LiveTreeTest, StdoutNodeBecomesThePreferredConsole)
{
    unflatten(load_dtb("board.dtb"));
    char name[] = "ttyAMA";
    EXPECT_FALSE(of_console_check(of_find_node_by_path("/soc/uart@2000"), name, 1));
    EXPECT_TRUE(of_console_check(of_stdout, name, 0));
    EXPECT_EQ(std::vector<std::string>{"ttyAMA0,115200n8"}, preferred_consoles);
    console_set_on_cmdline = 1;
    EXPECT_FALSE(of_console_check(of_stdout, name, 0));
    EXPECT_EQ(1u, preferred_consoles.size());
}

TEST_F(LiveTreeTest, PathLookup)
{
    unflatten(load_dtb("board.dtb"));
    struct device_node *uart = of_find_node_by_path("/pl011@9000000");
    struct device_node *soc_uart = of_find_node_by_path("/soc/uart@2000");
    ASSERT_NE(nullptr, soc_uart);
    EXPECT_EQ(of_root, of_find_node_by_path("/"));
    EXPECT_EQ(nullptr, of_find_node_by_path("/soc/uart"));
    EXPECT_EQ(nullptr, of_find_node_by_path("/soc/"));
    EXPECT_EQ(nullptr, of_find_node_by_path("nosuch0"));
    const char *opts = "unset";
    EXPECT_EQ(uart, of_find_node_opts_by_path("serial0:115200", &opts));
    EXPECT_STREQ("115200", opts);
    EXPECT_EQ(soc_uart, of_find_node_opts_by_path("/soc/uart@2000:9600n8", &opts));
    EXPECT_STREQ("9600n8", opts);
    EXPECT_EQ(uart, of_find_node_opts_by_path("serial0", &opts));
    EXPECT_EQ(nullptr, opts);
}

TEST_F(LiveTreeTest, AliasesAndStdoutThroughAnAlias)
{
    Tree t;
    t.node("aliases")
        .str("i2c10", "/bus/i2c@1")
        .str("ethernet", "/eth")
        .str("serial0", "/uart@0")
        .str("bus", "/bus")
        .str("name", "aliases")
        .cells("phandle", {9})
        .str("gone1", "/missing")
        .end();
    t.node("chosen").str("stdout-path", "serial0:115200n8").str("norix,stdout-path", "/eth").end();
    t.node("bus").node("i2c@1").end().end();
    t.node("eth").end();
    t.node("uart@0").node("child").end().end();
    unflatten(t.finish());

    std::vector<std::string> seen;
    struct alias_prop *ap;
    for (struct list_head *pos = aliases_lookup.next; pos != &aliases_lookup; pos = pos->next) {
        ap = container_of(pos, struct alias_prop, link);
        seen.push_back(std::string(ap->alias) + "=" + ap->stem + ":" + std::to_string(ap->id) + "@" +
                       ap->np->full_name);
    }
    EXPECT_EQ((std::vector<std::string>{"i2c10=i2c:10@i2c@1", "serial0=serial:0@uart@0"}), seen);
    EXPECT_STREQ("uart@0", of_stdout->full_name);
    EXPECT_STREQ("115200n8", of_stdout_options);
    // A path may continue below an alias.
    EXPECT_STREQ("child", of_find_node_by_path("serial0/child")->full_name);
    EXPECT_STREQ("i2c@1", of_find_node_by_path("bus/i2c@1")->full_name);
}

TEST_F(LiveTreeTest, ChosenAtZeroAndTheOlderStdoutProperty)
{
    Tree t;
    t.node("chosen@0").str("norix,stdout-path", "/uart@0").end();
    t.node("uart@0").end();
    unflatten(t.finish());
    EXPECT_STREQ("chosen@0", of_chosen->full_name);
    EXPECT_STREQ("uart@0", of_stdout->full_name);
    EXPECT_EQ(nullptr, of_stdout_options);
    EXPECT_EQ(nullptr, of_aliases);
}

TEST_F(LiveTreeTest, PhandlePrecedence)
{
    Tree t;
    t.node("a").cells("phandle", {1}).cells("norix,phandle", {2}).end();
    t.node("b").cells("norix,phandle", {2}).cells("phandle", {1}).end();
    t.node("c").cells("phandle", {1}).cells("ibm,phandle", {3}).end();
    t.node("d").cells("ibm,phandle", {3}).cells("phandle", {1}).end();
    t.node("e").cells("phandle", {}).end();
    unflatten(t.finish());
    EXPECT_EQ(1u, of_find_node_by_path("/a")->phandle);
    EXPECT_EQ(2u, of_find_node_by_path("/b")->phandle);
    EXPECT_EQ(3u, of_find_node_by_path("/c")->phandle);
    EXPECT_EQ(3u, of_find_node_by_path("/d")->phandle);
    EXPECT_EQ(0u, of_find_node_by_path("/e")->phandle);
}

TEST_F(LiveTreeTest, ExplicitNamePropertyWins)
{
    Tree t;
    t.node("serial@40010000").str("name", "uart").end();
    t.node("serial@40020000").end();
    unflatten(t.finish());
    EXPECT_STREQ("uart", of_find_node_by_path("/serial@40010000")->name);
    EXPECT_STREQ("serial", of_find_node_by_path("/serial@40020000")->name);
}

TEST_F(LiveTreeTest, TooDeepNodesAreDropped)
{
    Tree t;
    for (int i = 1; i <= 64; i++)
        t.node(("n" + std::to_string(i)).c_str());
    for (int i = 1; i <= 64; i++)
        t.end();
    t.node("after").end();
    unsigned long warns = host_warn_count();
    unflatten(t.finish());
    EXPECT_EQ(warns + 1, host_warn_count());
    struct device_node *np = of_root;
    int depth = 0;
    while (np->child) {
        np = np->child;
        depth++;
    }
    EXPECT_EQ(62, depth);
    EXPECT_STREQ("n62", np->full_name);
    EXPECT_NE(nullptr, of_find_node_by_path("/after"));
}

TEST_F(LiveTreeTest, BadBlobGivesNoTree)
{
    std::vector<char> junk(256, 0x11);
    struct device_node *root = (struct device_node *)1;
    EXPECT_EQ(nullptr, __unflatten_device_tree(junk.data(), nullptr, &root, nullptr, false));
    EXPECT_EQ(nullptr, root);
    EXPECT_NE(std::string::npos, plain_log().find("OF: fdt: Invalid device tree blob header\n"));
}

TEST_F(LiveTreeTest, DetachedSubtreeBelowAParent)
{
    unflatten(Tree().node("host").end().finish());
    struct device_node *host = of_find_node_by_path("/host");
    auto sub = Tree().node("x").end().node("y").end().finish();
    struct device_node *first;
    void *mem = __unflatten_device_tree(sub.data(), host, &first, [](u64 size, u64) -> void * {
        void *p = calloc(1, size);
        fakes.blocks.push_back(p);
        return p;
    }, true);
    ASSERT_NE(nullptr, mem);
    // The blob's root becomes a child of the parent; its own children
    // follow in order below it.
    EXPECT_EQ((std::vector<std::string>{""}), children(host));
    EXPECT_TRUE(of_node_check_flag(first, OF_DETACHED));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), children(first));
}

class PropertyTest : public LiveTreeTest {
protected:
    void SetUp() override
    {
        LiveTreeTest::SetUp();
        Tree t;
        t.node("n")
            .cells("p12", {1, 2, 3})
            .bytes("p6", std::string("\0\1\2\3\4\5", 6))
            .cells("c64", {1, 2})
            .bytes("strs", std::string("a\0bc\0", 5))
            .bytes("unterminated", std::string("a\0bc", 4))
            .flag("empty")
            .bytes("b16", std::string("\x12\x34\xab\xcd", 4))
            .end();
        unflatten(t.finish());
        np = of_find_node_by_path("/n");
        ASSERT_NE(nullptr, np);
    }
    struct device_node *np = nullptr;
};

TEST_F(PropertyTest, VariableArrays)
{
    u32 v[8] = {};
    EXPECT_EQ(1, of_property_read_variable_u32_array(np, "p12", v, 1, 0));
    EXPECT_EQ(3, of_property_read_variable_u32_array(np, "p12", v, 1, 8));
    EXPECT_EQ(3u, v[2]);
    EXPECT_EQ(-EOVERFLOW, of_property_read_variable_u32_array(np, "p12", v, 1, 2));
    EXPECT_EQ(-EOVERFLOW, of_property_read_variable_u32_array(np, "p12", v, 4, 0));
    EXPECT_EQ(-EINVAL, of_property_read_variable_u32_array(np, "absent", v, 1, 0));
    EXPECT_EQ(-ENODATA, of_property_read_variable_u32_array(np, "empty", v, 1, 0));
    EXPECT_EQ(-EINVAL, of_property_read_variable_u32_array(nullptr, "p12", v, 1, 0));

    u16 h[2];
    EXPECT_EQ(0, of_property_read_u16_array(np, "b16", h, 2));
    EXPECT_EQ(0x1234, h[0]);
    EXPECT_EQ(0xabcd, h[1]);
    u8 b[6];
    EXPECT_EQ(6, of_property_read_variable_u8_array(np, "p6", b, 1, 6));
    EXPECT_EQ(5, b[5]);
    u64 q[1];
    EXPECT_EQ(0, of_property_read_u64_array(np, "c64", q, 1));
    EXPECT_EQ((1ull << 32) + 2, q[0]);
}

TEST_F(PropertyTest, SingleValuesAndCounts)
{
    u32 v = 77;
    EXPECT_EQ(0, of_property_read_u32_index(np, "p12", 2, &v));
    EXPECT_EQ(3u, v);
    EXPECT_EQ(-EOVERFLOW, of_property_read_u32_index(np, "c64", 2, &v));
    EXPECT_EQ(-EINVAL, of_property_read_u32_index(np, "absent", 0, &v));
    // An index large enough to wrap a 32-bit size must not pass the check.
    EXPECT_EQ(-EOVERFLOW, of_property_read_u32_index(np, "p12", 0x40000000u, &v));
    EXPECT_EQ(3u, v);

    u64 q;
    EXPECT_EQ(0, of_property_read_u64(np, "c64", &q));
    EXPECT_EQ((1ull << 32) + 2, q);
    EXPECT_EQ(-EOVERFLOW, of_property_read_u64(np, "p6", &q));
    EXPECT_EQ(0, of_property_read_u64_index(np, "c64", 0, &q));
    EXPECT_EQ(-EOVERFLOW, of_property_read_u64_index(np, "c64", 1, &q));

    EXPECT_EQ(3, of_property_count_u32_elems(np, "p12"));
    plain_log();
    EXPECT_EQ(-EINVAL, of_property_count_u32_elems(np, "p6"));
    // The node prints through %pOF, which the host's formatter lacks.
    std::string log = plain_log();
    EXPECT_NE(std::string::npos, log.find("OF: size of p6 in node ")) << log;
    EXPECT_NE(std::string::npos, log.find(" is not a multiple of 4\n")) << log;
    EXPECT_EQ(6, of_property_count_u8_elems(np, "p6"));
    EXPECT_EQ(-ENODATA, of_property_count_u32_elems(np, "empty"));
}

TEST_F(PropertyTest, Strings)
{
    const char *s = nullptr;
    EXPECT_EQ(0, of_property_read_string(np, "strs", &s));
    EXPECT_STREQ("a", s);
    EXPECT_EQ(-ENODATA, of_property_read_string(np, "empty", &s));
    EXPECT_EQ(-EINVAL, of_property_read_string(np, "absent", &s));
    EXPECT_EQ(-EILSEQ, of_property_read_string(np, "b16", &s));

    EXPECT_EQ(2, of_property_count_strings(np, "strs"));
    EXPECT_EQ(1, of_property_match_string(np, "strs", "bc"));
    EXPECT_EQ(0, of_property_match_string(np, "strs", "a"));
    EXPECT_EQ(-ENODATA, of_property_match_string(np, "strs", "b"));
    EXPECT_EQ(-EILSEQ, of_property_match_string(np, "unterminated", "bc"));
    EXPECT_EQ(0, of_property_match_string(np, "unterminated", "a"));
    EXPECT_EQ(-EILSEQ, of_property_count_strings(np, "unterminated"));

    const char *out[2] = {};
    EXPECT_EQ(1, of_property_read_string_helper(np, "strs", out, 1, 1));
    EXPECT_STREQ("bc", out[0]);
    EXPECT_EQ(-ENODATA, of_property_read_string_helper(np, "strs", out, 1, 2));
    EXPECT_EQ(0, of_property_read_string_index(np, "strs", 1, &s));
    EXPECT_STREQ("bc", s);
}

TEST_F(PropertyTest, Cursors)
{
    struct property *p12 = of_find_property(np, "p12", nullptr);
    std::vector<u32> cells;
    u32 v;
    for (const __be32 *c = of_prop_next_u32(p12, nullptr, &v); c; c = of_prop_next_u32(p12, c, &v))
        cells.push_back(v);
    EXPECT_EQ((std::vector<u32>{1, 2, 3}), cells);
    EXPECT_EQ(nullptr, of_prop_next_u32(of_find_property(np, "empty", nullptr), nullptr, &v));
    EXPECT_EQ(nullptr, of_prop_next_u32(nullptr, nullptr, &v));

    struct property *strs = of_find_property(np, "strs", nullptr);
    std::vector<std::string> got;
    for (const char *s = of_prop_next_string(strs, nullptr); s; s = of_prop_next_string(strs, s))
        got.push_back(s);
    EXPECT_EQ((std::vector<std::string>{"a", "bc"}), got);
}

} // namespace
