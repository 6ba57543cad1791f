// Reserved-memory regions from the blob's reservation map and from the
// children of /reserved-memory.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of_fdt.h>
#include <norix/of.h>
#include <norix/of_reserved_mem.h>
#include <norix/errno.h>
#include <norix/memblock.h>

namespace {

int handler_result;
std::vector<std::string> handled;

int test_pool_init(struct reserved_mem *rmem)
{
    handled.push_back(rmem->name);
    return handler_result;
}
RESERVEDMEM_OF_DECLARE(test_pool, "test,pool", test_pool_init);

class ReservedMemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        handled.clear();
        handler_result = 0;
        plain_log();
    }
    // A tree with one-cell addresses and sizes and a /reserved-memory node
    // whose children `body` adds.
    template <typename F>
    void scan(F body, std::initializer_list<std::pair<u64, u64>> rsv = {})
    {
        Tree t(rsv);
        t.cells("#address-cells", {1}).cells("#size-cells", {1});
        t.node("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {1}).flag("ranges");
        body(t);
        t.end();
        blob_ = t.finish();
        ASSERT_TRUE(early_init_dt_scan(blob_.data()));
        plain_log();
        early_init_fdt_scan_reserved_mem();
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> n;
        for (int i = 0; i < reserved_mem_count; i++)
            n.push_back(reserved_mem[i].name);
        return n;
    }
    std::vector<char> blob_;
};

TEST_F(ReservedMemTest, FixedRegionsAndTheReservationMap)
{
    scan(
        [](Tree &t) {
            t.node("fw@1000").cells("reg", {0x48000000, 0x2000, 0x48100000, 0x1000}).end();
            t.node("nomap@49000000").cells("reg", {0x49000000, 0x10000}).flag("no-map").end();
            t.node("off@4a000000").cells("reg", {0x4a000000, 0x1000}).str("status", "disabled").end();
            t.node("nothing").end();
        },
        {{0x47000000, 0x1000}});
    std::vector<Range> reserved = {{0x48000000, 0x2000}, {0x48100000, 0x1000}, {0x47000000, 0x1000}};
    EXPECT_EQ(reserved, fakes.reserved);
    EXPECT_EQ(std::vector<Range>({{0x49000000, 0x10000}}), fakes.nomap);
    // Two entries reserved, the first recorded; nothing for the disabled
    // node or the one with neither "reg" nor "size".
    ASSERT_EQ(2, reserved_mem_count);
    EXPECT_EQ((std::vector<std::string>{"fw@1000", "nomap@49000000"}), names());
    EXPECT_EQ(0x2000u, reserved_mem[0].size);
    std::string log = plain_log();
    EXPECT_NE(std::string::npos, log.find("(8 KiB) map non-reusable fw@1000\n")) << log;
    EXPECT_NE(std::string::npos, log.find("(64 KiB) nomap non-reusable nomap@49000000\n")) << log;
}

TEST_F(ReservedMemTest, RegionsAreFoundByNodeName)
{
    scan([](Tree &t) { t.node("fw@48000000").cells("reg", {0x48000000, 0x2000}).end(); });
    unflatten_device_tree();
    struct reserved_mem *r = of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory/fw@48000000"));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0x48000000u, r->base);
    EXPECT_EQ(nullptr, of_reserved_mem_lookup(of_find_node_by_path("/reserved-memory")));
}

TEST_F(ReservedMemTest, UnsupportedNodeFormatIsIgnored)
{
    Tree t;
    t.cells("#address-cells", {1}).cells("#size-cells", {1});
    t.node("reserved-memory").cells("#address-cells", {1}).cells("#size-cells", {2}).flag("ranges");
    t.node("fw").cells("reg", {0x48000000, 0, 0x1000}).end();
    t.end();
    blob_ = t.finish();
    ASSERT_TRUE(early_init_dt_scan(blob_.data()));
    plain_log();
    early_init_fdt_scan_reserved_mem();
    EXPECT_NE(std::string::npos,
              plain_log().find("OF: fdt: Reserved memory: unsupported node format, ignoring\n"));
    EXPECT_TRUE(fakes.reserved.empty());
    EXPECT_EQ(0, reserved_mem_count);
}

TEST_F(ReservedMemTest, BadOrRefusedRanges)
{
    fakes.in_use = {{0x49000000, 0x1000}};
    scan([](Tree &t) {
        t.node("bad").cells("reg", {0x48000000, 0x1000, 0x5}).end();
        t.node("busy").cells("reg", {0x49000000, 0x100000}).flag("no-map").end();
    });
    std::string log = plain_log();
    EXPECT_NE(std::string::npos,
              log.find("OF: fdt: Reserved memory: invalid reg property in 'bad', skipping node.\n"));
    EXPECT_NE(std::string::npos, log.find("OF: fdt: Reserved memory: failed to reserve memory for node 'busy'"));
    EXPECT_TRUE(fakes.nomap.empty());
    // A refused range is still the node's region.
    EXPECT_EQ((std::vector<std::string>{"busy"}), names());
}

TEST_F(ReservedMemTest, DynamicRegions)
{
    fakes.alloc_answers = {0x4c000000, 0};
    scan([](Tree &t) {
        t.node("pool")
            .str("compatible", "shared-dma-pool")
            .flag("reusable")
            .cells("size", {0x100000})
            .cells("alignment", {0x100000})
            .cells("phandle", {7})
            .end();
        t.node("nofit").cells("size", {0x100000}).end();
        t.node("badsize").cells("size", {0, 0x1000}).end();
    });
    ASSERT_EQ(2u, fakes.allocs.size());
    EXPECT_EQ(0x1000000u, fakes.allocs[0].align);
    EXPECT_EQ(64u, fakes.allocs[1].align);
    EXPECT_EQ(MEMBLOCK_ALLOC_ANYWHERE, fakes.allocs[0].end);
    std::string log = plain_log();
    EXPECT_NE(std::string::npos, log.find("(1024 KiB) map reusable pool\n")) << log;
    EXPECT_NE(std::string::npos,
              log.find("OF: reserved mem: failed to allocate memory for node 'nofit': size 1 MiB\n"));
    EXPECT_NE(std::string::npos, log.find("OF: reserved mem: invalid size property in 'badsize' node.\n"));
    bool found = false;
    for (int i = 0; i < reserved_mem_count; i++) {
        if (std::string(reserved_mem[i].name) == "pool") {
            found = true;
            EXPECT_EQ(0x4c000000u, reserved_mem[i].base);
            EXPECT_EQ(0x100000u, reserved_mem[i].size);
            EXPECT_EQ(7ul, reserved_mem[i].phandle);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(ReservedMemTest, AllocRangesTryInOrderAndGrowNextToRegions)
{
    // The first range fails, the second succeeds; the second starts at the
    // end of a fixed region, so it is searched bottom-up.
    fakes.alloc_answers = {0, 0x48001000};
    scan([](Tree &t) {
        t.node("fixed").cells("reg", {0x48000000, 0x1000}).end();
        t.node("dyn").cells("size", {0x1000}).cells("alloc-ranges", {0x50000000, 0x100000, 0x48001000, 0x100000}).end();
    });
    ASSERT_EQ(2u, fakes.allocs.size());
    EXPECT_EQ(0x50000000u, fakes.allocs[0].start);
    EXPECT_FALSE(fakes.allocs[0].bottom_up);
    EXPECT_EQ(0x48001000u, fakes.allocs[1].start);
    EXPECT_EQ(0x48101000u, fakes.allocs[1].end);
    EXPECT_TRUE(fakes.allocs[1].bottom_up);
    EXPECT_FALSE(memblock.bottom_up);
}

TEST_F(ReservedMemTest, OverlapsAreReportedOnce)
{
    scan([](Tree &t) {
        t.node("b").cells("reg", {0x2000, 0x2000}).end();
        t.node("a").cells("reg", {0x1000, 0x2000}).end();
    });
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names());
    std::string log = plain_log();
    size_t at = log.find("OF: reserved mem: OVERLAP DETECTED!\na (");
    ASSERT_NE(std::string::npos, at) << log;
    EXPECT_NE(std::string::npos, log.find(") overlaps with b (", at));
    EXPECT_EQ(std::string::npos, log.find("OVERLAP", at + 30));
}

TEST_F(ReservedMemTest, TableHoldsSixtyFourRegions)
{
    scan([](Tree &t) {
        for (u32 i = 0; i < 65; i++) {
            std::string name = "r" + std::to_string(i);
            t.node(name.c_str()).cells("reg", {0x40000000 + i * 0x1000, 0x1000}).end();
        }
    });
    EXPECT_EQ(64, reserved_mem_count);
    std::string log = plain_log();
    size_t at = log.find("OF: reserved mem: not enough space for all defined regions.\n");
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(std::string::npos, log.find("not enough space", at + 30));
}

TEST_F(ReservedMemTest, HandlersTakeOrGiveBackRegions)
{
    scan([](Tree &t) {
        t.node("ok").str("compatible", "test,pool").cells("reg", {0x48000000, 0x1000}).end();
    });
    EXPECT_EQ((std::vector<std::string>{"ok"}), handled);
    EXPECT_NE(std::string::npos,
              plain_log().find("OF: reserved mem: initialized node ok, compatible id test,pool\n"));

    fakes_reset();
    handled.clear();
    handler_result = -EINVAL;
    scan([](Tree &t) {
        t.node("map").str("compatible", "test,pool").cells("reg", {0x48000000, 0x1000}).end();
        t.node("nomap").str("compatible", "test,pool").cells("reg", {0x49000000, 0x1000}).flag("no-map").end();
    });
    std::string log = plain_log();
    EXPECT_NE(std::string::npos, log.find("OF: reserved mem: node map compatible matching fail\n"));
    EXPECT_EQ(std::vector<Range>({{0x48000000, 0x1000}}), fakes.freed);
    EXPECT_EQ(std::vector<Range>({{0x49000000, 0x1000}}), fakes.cleared_nomap);
    EXPECT_EQ(2, reserved_mem_count);
}

} // namespace
