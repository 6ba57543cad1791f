// %pOF over a small hand-built tree and %pG over flag words.
#include "fmt.h"
#include <norix/of.h>
#include <norix/kref.h>
#include <norix/gfp_types.h>
#include <host/layer.h>
#include <cstring>
#include <memory>

namespace {

// root, /serial@9000000 (populated, two compatible strings) and
// /serial@9000000/port@1 (dynamic, detached, one compatible string).
class NodeTree : public ::testing::Test {
protected:
    static constexpr char kSerialCompat[] = "arm,pl011\0arm,primecell";
    static constexpr char kPortCompat[] = "acme,port";

    struct property serial_compat{const_cast<char *>("compatible"), sizeof(kSerialCompat),
                                  const_cast<char *>(kSerialCompat), nullptr, 0};
    struct property port_compat{const_cast<char *>("compatible"), sizeof(kPortCompat),
                                const_cast<char *>(kPortCompat), nullptr, 0};
    struct device_node root{}, serial{}, port{};

    void SetUp() override
    {
        for (auto *np : {&root, &serial, &port})
            of_node_init(np);
        // The root's component is empty, as in a tree unflattened from a blob.
        root.full_name = "";
        root.name = "";
        serial.full_name = "serial@9000000";
        serial.name = "serial";
        serial.parent = &root;
        serial.phandle = 3;
        serial.properties = &serial_compat;
        of_node_set_flag(&serial, OF_POPULATED);
        port.full_name = "port@1";
        port.name = "port";
        port.parent = &serial;
        port.properties = &port_compat;
        of_node_set_flag(&port, OF_DYNAMIC);
        of_node_set_flag(&port, OF_DETACHED);
    }
};

TEST_F(NodeTree, Items)
{
    struct Case {
        const char *format;
        struct device_node *np;
        std::string want;
    } cases[] = {
        {"%pOF", &serial, "/serial@9000000"},
        {"%pOF", &port, "/serial@9000000/port@1"},
        {"%pOF", &root, "/"},
        {"%pOFf", &port, "/serial@9000000/port@1"},
        {"%pOFn", &serial, "serial"},
        {"%pOFn", &root, ""},
        {"%pOFP", &serial, "serial@9000000"},
        {"%pOFP", &root, "/"},
        {"%pOFp", &serial, "3"},
        {"%pOFp", &port, "0"},
        {"%pOFF", &serial, "--P-"},
        {"%pOFF", &port, "Dd--"},
        {"%pOFc", &serial, "arm,pl011"},
        {"%pOFc", &port, "acme,port"},
        {"%pOFc", &root, ""},
        {"%pOFC", &serial, "\"arm,pl011\",\"arm,primecell\""},
        {"%pOFC", &port, "\"acme,port\""},
        {"%pOFC", &root, ""},
        {"%pOFnc", &serial, "serial:arm,pl011"},
        {"%pOFcn", &root, ":"},
        {"%pOFfnpPFcC", &port, "/serial@9000000/port@1:port:0:port@1:Dd--:acme,port:\"acme,port\""},
        // The item list ends at the first other letter; none at all means 'f'.
        {"%pOFnx|", &serial, "serial|"},
        {"%pOFx|", &serial, "/serial@9000000|"},
        // Precision per item, the field width for the whole text.
        {"%.8pOF", &port, "/serial@"},
        {"%.3pOFnc", &serial, "ser:arm"},
        {"%.12pOFC", &serial, "\"arm,pl011\","},
        {"%.2pOFF", &serial, "--"},
        {"%20pOFn|", &serial, "              serial|"},
        {"%-18pOFnF|", &serial, "serial:--P-       |"},
        {"%.3pOFn", &root, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmt(c.format, c.np), c.want) << c.format << " of " << c.np->full_name;
}

TEST_F(NodeTree, BadFormsAndPointers)
{
    // Only "OF" is known; the text comes without looking at the pointer.
    EXPECT_EQ(fmt("%pOx", (void *)1), "(%pO?)");
    EXPECT_EQ(fmt("%pO|", &serial), "(%pO?)|");
    EXPECT_EQ(fmt("%8pOx|", (void *)1), "  (%pO?)|");
    EXPECT_EQ(fmt("%pOF", nullptr), "(null)");
    EXPECT_EQ(fmt("%8pOFn|", nullptr), "  (null)|");
    EXPECT_EQ(fmt("%pOFP", ERR_PTR(-22)), "(efault)");
}

TEST_F(NodeTree, AncestorReferencesAreBalanced)
{
    EXPECT_EQ(fmt("%pOF %pOFf", &port, &port), "/serial@9000000/port@1 /serial@9000000/port@1");
    for (auto *np : {&root, &serial, &port})
        EXPECT_EQ(kref_read(&np->kobj.kref), 1u) << np->full_name;
    // An unbalanced put would have released a node still in the tree.
    EXPECT_EQ(host_take_log().find("bad of_node_put"), std::string::npos);
}

TEST_F(NodeTree, OneCharacterNameIsNotTheRoot)
{
    struct device_node a{};
    of_node_init(&a);
    a.full_name = "a";
    a.parent = &root;
    EXPECT_EQ(fmt("%pOFP", &a), "a");
    EXPECT_EQ(fmt("%pOF", &a), "/a");
}

TEST_F(NodeTree, UnterminatedCompatibleStaysInsideItsProperty)
{
    // Exactly the property's bytes on the heap: any read past them is caught.
    std::unique_ptr<char[]> value(new char[7]);
    memcpy(value.get(), "ab\0cdef", 7);
    struct property prop{const_cast<char *>("compatible"), 7, value.get(), nullptr, 0};
    serial.properties = &prop;
    EXPECT_EQ(fmt("%pOFC", &serial), "\"ab\",\"cdef\"");
    EXPECT_EQ(fmt("%pOFc", &serial), "ab");
    // A lone string must end with its terminator to count as the first one.
    prop.length = 2;
    EXPECT_EQ(fmt("%pOFC", &serial), "\"ab\"");
    EXPECT_EQ(fmt("%pOFc|", &serial), "|");
}

TEST(FlagNames, Words)
{
    struct Case {
        const char *format;
        unsigned long word;
        std::string want;
    } cases[] = {
        {"%pGg", 0, ""},
        {"%pGg", 0xcc0, "GFP_KERNEL"},
        {"%pGg", 0xcc0 | 0x100, "GFP_KERNEL|__GFP_ZERO"},
        {"%pGg", 0x400cc0, "GFP_KERNEL_ACCOUNT"},
        {"%pGg", 0x1c24ca, "GFP_TRANSHUGE"},
        {"%pGg", 0x840, "GFP_NOWAIT|__GFP_IO"},
        {"%pGg", 0x40, "__GFP_IO"},
        {"%pGg", 0x40 | 0x1000000, "__GFP_IO|0x1000000"},
        {"%pGg", 0x1000000, "0x1000000"},
        {"%pGv", 0x3, "read|write"},
        {"%pGv", 0x80000000, "mergeable"},
        {"%pGv", 0x1 | 0x800, "read|0x800"},
        // The page word: main flags in table order, then the zone field.
        {"%pGp", (1UL << 30) | 0x1, "0x40000001(locked|zone=1)"},
        {"%pGp", 0, "0x0(zone=0)"},
        {"%pGp", (2UL << 30) | 0x84, "0x80000084(waiters|referenced|zone=2)"},
        {"%pGp", (3UL << 30) | 0x200000 | 0x400000, "0xc0600000(mlocked|zone=3)"},
        // Not padded to a field width.
        {"%20pGg|", 0xcc0, "GFP_KERNEL|"},
    };
    for (const auto &c : cases) {
        // The allocation word is an unsigned int, the others unsigned long.
        gfp_t gfp = (gfp_t)c.word;
        void *arg = strstr(c.format, "Gg") ? (void *)&gfp : (void *)&c.word;
        EXPECT_EQ(fmt(c.format, arg), c.want) << c.format << " of 0x" << std::hex << c.word;
    }
}

TEST(FlagNames, PageTypes)
{
    struct Case {
        unsigned int word;
        std::string want;
    } cases[] = {
        {0xffffff7f, "0xffffff7f(buddy)"},
        {0xfffff7ff, "0xfffff7ff(hugetlb)"},
        {0xffffef7f, "0xffffef7f(buddy|0x1000)"},
        // Map counts, not types: -1 (unmapped), 0, and the reserve's top.
        {0xffffffff, "0xffffffff()"},
        {0, "0x0()"},
        {0xffffff80, "0xffffff80()"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fmt("%pGt", &c.word), c.want);
}

TEST(FlagNames, BadForms)
{
    unsigned long word = 1;
    EXPECT_EQ(fmt("%pGx", &word), "(%pG?)");
    EXPECT_EQ(fmt("%pG|", &word), "(%pG?)|");
    // The pointer is checked before the letter.
    EXPECT_EQ(fmt("%pGx", nullptr), "(null)");
    EXPECT_EQ(fmt("%pGg", nullptr), "(null)");
}

} // namespace

// The nodes here are only printed: their firmware-node operations need
// nothing but an identity.
const struct fwnode_operations of_fwnode_ops = {};
