// The early scan of the flattened device tree.
#include "fakes.h"
#include "tree.h"
#include <host/layer.h>
#include <norix/of_fdt.h>
#include <norix/initrd.h>
#include <norix/crc32.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <libfdt.h>
#include "../../../drivers/of/of_private.h"

namespace {

class FdtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakes_reset();
        host_take_log();
    }
    // Scans a blob the way the architecture's set-up does.
    void scan(std::vector<char> &blob)
    {
        blob_ = &blob;
        ASSERT_TRUE(early_init_dt_scan(blob.data()));
    }
    std::vector<char> *blob_ = nullptr;
};

TEST_F(FdtTest, VerifyRefusesMissingOrBadBlobs)
{
    EXPECT_FALSE(early_init_dt_verify(nullptr));
    std::vector<char> junk(256, 0x5a);
    EXPECT_FALSE(early_init_dt_verify(junk.data()));
    auto blob = load_dtb("board.dtb");
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    EXPECT_EQ(initial_boot_params, blob.data());
    EXPECT_EQ(of_fdt_crc32, crc32_be(~0u, (const unsigned char *)blob.data(), fdt_totalsize(blob.data())));
}

TEST_F(FdtTest, BoardScanReadsChosenAndMemory)
{
    auto blob = load_dtb("board.dtb");
    scan(blob);
    EXPECT_EQ(2, dt_root_addr_cells);
    EXPECT_EQ(2, dt_root_size_cells);
    EXPECT_STREQ("console=ttyAMA0 earlycon", boot_command_line);

    EXPECT_EQ(0x48100000u, phys_initrd_start);
    EXPECT_EQ(0x200000u, phys_initrd_size);
    EXPECT_EQ(0xc8100000ul, initrd_start);
    EXPECT_EQ(0xc8300000ul, initrd_end);
    EXPECT_EQ(1, initrd_below_start_ok);

    // The seed went to the pool and is gone from the blob; the checksum
    // describes the edited blob.
    ASSERT_EQ(1u, fakes.seeds.size());
    EXPECT_EQ(std::string("\1\2\3\4\5\6\7\10", 8), fakes.seeds[0]);
    int chosen = fdt_path_offset(blob.data(), "/chosen");
    EXPECT_EQ(nullptr, fdt_getprop(blob.data(), chosen, "rng-seed", nullptr));
    EXPECT_EQ(of_fdt_crc32, crc32_be(~0u, (const unsigned char *)blob.data(), fdt_totalsize(blob.data())));

    // usable-memory wins over reg; the size-0 entry, the disabled node and
    // the node of another type add nothing; the misaligned entry is trimmed
    // to whole pages.
    std::vector<Range> want = {{0x40000000, 0x20000000}, {0x80000000, 0x08000000}, {0x90001000, 0x2000}};
    EXPECT_EQ(want, fakes.added);
    std::vector<Range> hot = {{0x90000f00, 0x2100}};
    EXPECT_EQ(hot, fakes.hotplug);
    EXPECT_EQ(std::string::npos, host_take_log().find("Ignoring"));
}

TEST_F(FdtTest, TreeWithoutChosenOrMemory)
{
    auto blob = Tree().node("cpus").end().finish();
    strcpy(boot_command_line, "");
    scan(blob);
    EXPECT_EQ(1, dt_root_addr_cells);
    EXPECT_EQ(1, dt_root_size_cells);
    EXPECT_STREQ("", boot_command_line);
    EXPECT_TRUE(fakes.added.empty());
    EXPECT_TRUE(fakes.capped.empty());
    EXPECT_EQ(0u, phys_initrd_start);
    EXPECT_EQ(0ul, initrd_start);
}

TEST_F(FdtTest, ChosenAtZeroIsFound)
{
    auto blob = Tree().node("chosen@0").str("bootargs", "quiet").end().finish();
    scan(blob);
    EXPECT_STREQ("quiet", boot_command_line);
}

TEST_F(FdtTest, LongBootargsAreCut)
{
    std::string args(1500, 'x');
    auto blob = Tree().node("chosen").str("bootargs", args).end().finish();
    scan(blob);
    EXPECT_EQ(1023u, strlen(boot_command_line));
}

TEST_F(FdtTest, InitrdBounds)
{
    struct Case {
        const char *what;
        std::vector<u32> start, end;
        bool taken;
        u32 phys, size;
    } cases[] = {
        {"one cell", {0x48000000}, {0x48001000}, true, 0x48000000, 0x1000},
        {"two cells", {0, 0x48000000}, {0, 0x48400000}, true, 0x48000000, 0x400000},
        {"three cells keep the low 64 bits", {0xdead, 0, 0x48000000}, {0xbeef, 0, 0x48000100}, true, 0x48000000, 0x100},
        {"mixed widths", {0x48000000}, {0, 0x48002000}, true, 0x48000000, 0x2000},
        {"empty disk", {0x48000000}, {0x48000000}, true, 0x48000000, 0},
        {"start above end", {0x48001000}, {0x48000000}, false, 0, 0},
        {"start only", {0x48000000}, {}, false, 0, 0},
        {"beyond 32-bit physical", {0x1, 0x0}, {0x1, 0x1000}, false, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakes_reset();
        std::vector<fdt32_t> s, e;
        for (u32 v : c.start)
            s.push_back(cpu_to_fdt32(v));
        for (u32 v : c.end)
            e.push_back(cpu_to_fdt32(v));
        std::vector<char> raw(4096);
        // Properties with an arbitrary cell count.
        fdt_create(raw.data(), (int)raw.size());
        fdt_finish_reservemap(raw.data());
        fdt_begin_node(raw.data(), "");
        fdt_begin_node(raw.data(), "chosen");
        fdt_property(raw.data(), "norix,initrd-start", s.data(), (int)s.size() * 4);
        if (!e.empty())
            fdt_property(raw.data(), "norix,initrd-end", e.data(), (int)e.size() * 4);
        fdt_end_node(raw.data());
        fdt_end_node(raw.data());
        fdt_finish(raw.data());
        auto owned = own_blob(raw.data());
        scan(owned);
        EXPECT_EQ(c.taken ? c.phys : 0u, phys_initrd_start);
        EXPECT_EQ(c.taken ? c.size : 0u, phys_initrd_size);
        EXPECT_EQ(c.taken ? 1 : 0, initrd_below_start_ok);
    }
}

TEST_F(FdtTest, MemoryBlocksAreTrimmedToUsableRange)
{
    struct Case {
        const char *what;
        u64 base, size;
        std::vector<Range> added;
        const char *warning;
    } cases[] = {
        {"misaligned base", 0x40000f00, 0x2100, {{0x40001000, 0x2000}}, nullptr},
        {"smaller than the rest of its page", 0x40000f00, 0x80, {}, "Ignoring memory block 0x40000f00 - 0x40000f80"},
        {"above 32 bits", 0x100000000ull, 0x1000, {}, "Ignoring memory block 0x100000000 - 0x100001000"},
        {"crossing 4 GiB", 0xfffff000, 0x2000, {{0xfffff000, 0x1000}}, "Ignoring memory range 0x100000000 - 0x100001000"},
        {"below the direct map", 0x1000, 0x1000, {}, "Ignoring memory block 0x1000 - 0x2000"},
        {"starting below the direct map", 0x3ffff000, 0x2000, {{0x40000000, 0x1000}},
         "Ignoring memory range 0x3ffff000 - 0x40000000"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakes_reset();
        host_take_log();
        early_init_dt_add_memory_arch(c.base, c.size);
        EXPECT_EQ(c.added, fakes.added);
        std::string log = host_take_log();
        if (c.warning)
            EXPECT_NE(std::string::npos, log.find(std::string("OF: fdt: ") + c.warning + "\n")) << log;
        else
            EXPECT_EQ("", log);
    }
}

TEST_F(FdtTest, HotplugMarkFailureWarns)
{
    fakes.fail_hotplug = -ENOMEM;
    auto blob = Tree()
                    .node("memory@40000000")
                    .str("device_type", "memory")
                    .cells("reg", {0x40000000, 0x100000})
                    .flag("hotpluggable")
                    .end()
                    .finish();
    scan(blob);
    EXPECT_NE(std::string::npos,
              host_take_log().find("OF: fdt: failed to mark hotplug range 0x40000000 - 0x40100000\n"));
}

TEST_F(FdtTest, ZeroRootCellsDescribeNoMemory)
{
    auto blob = Tree()
                    .cells("#address-cells", {0})
                    .cells("#size-cells", {0})
                    .node("memory")
                    .str("device_type", "memory")
                    .cells("reg", {0x40000000, 0x100000})
                    .end()
                    .finish();
    scan(blob);
    EXPECT_TRUE(fakes.added.empty());
}

TEST_F(FdtTest, UsableMemoryRangeCapsMemory)
{
    struct Case {
        const char *what;
        std::vector<u32> range;
        std::vector<Range> capped, added_after_memory;
    } cases[] = {
        {"two ranges", {0x40000000, 0x1000000, 0x50000000, 0x2000}, {{0x40000000, 0x1000000}}, {{0x50000000, 0x2000}}},
        {"second range empty", {0x40000000, 0x1000000, 0x50000000, 0}, {{0x40000000, 0x1000000}}, {}},
        {"only the first two are read", {0x40000000, 0x1000, 0x50000000, 0x2000, 0x60000000, 0x3000},
         {{0x40000000, 0x1000}}, {{0x50000000, 0x2000}}},
        {"a trailing partial entry is ignored", {0x40000000, 0x1000, 0x5}, {{0x40000000, 0x1000}}, {}},
        {"empty property", {}, {}, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fakes_reset();
        std::vector<char> raw(4096);
        fdt_create(raw.data(), (int)raw.size());
        fdt_finish_reservemap(raw.data());
        fdt_begin_node(raw.data(), "");
        fdt_begin_node(raw.data(), "chosen");
        std::vector<fdt32_t> be;
        for (u32 v : c.range)
            be.push_back(cpu_to_fdt32(v));
        fdt_property(raw.data(), "norix,usable-memory-range", be.data(), (int)be.size() * 4);
        fdt_end_node(raw.data());
        fdt_end_node(raw.data());
        fdt_finish(raw.data());
        auto blob = own_blob(raw.data());
        scan(blob);
        EXPECT_EQ(c.capped, fakes.capped);
        EXPECT_EQ(c.added_after_memory, fakes.added);
    }
}

const char *const board_a[] = {"norix,generic-board", nullptr};
const char *const board_b[] = {"vendor,board", nullptr};
const char *const board_none[] = {"other,thing", nullptr};
const char *const board_multi[] = {"other,thing", "norix,generic-board", "vendor,board", nullptr};

struct Candidate {
    const char *const *compat;
    const char *data;
};
std::vector<Candidate> candidates;
size_t next_candidate;

const void *next_compat(const char *const **compat)
{
    if (next_candidate >= candidates.size())
        return nullptr;
    *compat = candidates[next_candidate].compat;
    return candidates[next_candidate++].data;
}

const void *match(std::vector<Candidate> c, const char *dflt)
{
    candidates = std::move(c);
    next_candidate = 0;
    return of_flat_dt_match_machine(dflt, next_compat);
}

TEST_F(FdtTest, MachineMatchPrefersTheBestScore)
{
    auto blob = load_dtb("board.dtb");
    ASSERT_TRUE(early_init_dt_verify(blob.data()));

    // "Vendor,Board" is first in the root's list: score 1, case ignored.
    EXPECT_EQ(1, of_flat_dt_is_compatible(0, "vendor,board"));
    EXPECT_EQ(2, of_flat_dt_is_compatible(0, "norix,generic-board"));
    EXPECT_EQ(0, of_flat_dt_is_compatible(0, "vendor,boar"));

    EXPECT_STREQ("B", (const char *)match({{board_a, "A"}, {board_b, "B"}}, nullptr));
    EXPECT_STREQ("B", (const char *)match({{board_b, "B"}, {board_a, "A"}}, nullptr));
    EXPECT_STREQ("M", (const char *)match({{board_a, "A"}, {board_multi, "M"}}, nullptr));
    EXPECT_STREQ("dflt", (const char *)match({{board_none, "N"}}, "dflt"));
    EXPECT_NE(std::string::npos, host_take_log().find("OF: fdt: Machine model: Test Board\n"));

    EXPECT_EQ(nullptr, match({{board_none, "N"}}, nullptr));
    EXPECT_NE(std::string::npos,
              plain_log().find(
                  "OF: fdt: \n unrecognized device tree list:\n[ 'Vendor,Board' 'norix,generic-board' ]\n\n"));
}

TEST_F(FdtTest, TranslatesRegistersThroughBusRanges)
{
    auto blob = load_dtb("board.dtb");
    ASSERT_TRUE(early_init_dt_scan(blob.data()));
    struct Case {
        const char *path;
        u64 addr;
    } cases[] = {
        {"/pl011@9000000", 0x9000000},
        {"/soc/uart@2000", 0x10002000},
        {"/soc/outside@200000", OF_BAD_ADDR},
        {"/soc/flat/uart@3000", 0x10003000},
        {"/soc/closed/uart@4000", OF_BAD_ADDR},
        {"/noaddr", OF_BAD_ADDR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        int node = fdt_path_offset(blob.data(), c.path);
        ASSERT_GE(node, 0);
        EXPECT_EQ(c.addr, of_flat_dt_translate_address(node));
    }
    EXPECT_NE(std::string::npos, host_take_log().find("OF: fdt: warning: device tree node 'noaddr' has no address.\n"));
}

TEST_F(FdtTest, BadCellCountsAreRefused)
{
    auto blob = Tree()
                    .cells("#address-cells", {5})
                    .cells("#size-cells", {1})
                    .node("dev")
                    .cells("reg", {0, 0, 0, 0, 0x1000, 0x10})
                    .end()
                    .node("short")
                    .end()
                    .finish();
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    EXPECT_EQ(OF_BAD_ADDR, of_flat_dt_translate_address(fdt_path_offset(blob.data(), "/dev")));
    EXPECT_NE(std::string::npos, host_take_log().find("OF: fdt: Bad cell count for dev\n"));
}

TEST_F(FdtTest, ShortRegIsNoAddress)
{
    auto blob = Tree().cells("#address-cells", {2}).node("dev").cells("reg", {0x1000}).end().finish();
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    EXPECT_EQ(OF_BAD_ADDR, of_flat_dt_translate_address(fdt_path_offset(blob.data(), "/dev")));
}

struct Visit {
    std::string name;
    int depth;
};

TEST_F(FdtTest, FlatWalksVisitInBlobOrderAndStopEarly)
{
    auto blob = Tree().node("a").node("a1").end().end().node("b").end().finish();
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    std::vector<Visit> seen;
    auto record = [](unsigned long, const char *uname, int depth, void *data) {
        static_cast<std::vector<Visit> *>(data)->push_back({uname, depth});
        return std::string(uname) == "a1" ? 7 : 0;
    };
    EXPECT_EQ(7, of_scan_flat_dt(record, &seen));
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ("", seen[0].name);
    EXPECT_EQ(0, seen[0].depth);
    EXPECT_EQ("a1", seen[2].name);
    EXPECT_EQ(2, seen[2].depth);

    std::vector<std::string> kids;
    auto child = [](unsigned long, const char *uname, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(uname);
        return 0;
    };
    EXPECT_EQ(0, of_scan_flat_dt_subnodes(0, child, &kids));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), kids);
    EXPECT_GT(of_get_flat_dt_subnode_by_name(0, "b"), 0);
}

TEST_F(FdtTest, LimitMemoryTruncatesReg)
{
    auto blob = Tree()
                    .node("memory")
                    .str("device_type", "memory")
                    .cells("reg", {0x40000000, 0x1000, 0x50000000, 0x1000, 0x60000000, 0x1000})
                    .end()
                    .finish();
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    of_fdt_limit_memory(1);
    int len;
    fdt_getprop(blob.data(), fdt_path_offset(blob.data(), "/memory"), "reg", &len);
    EXPECT_EQ(8, len);
    of_fdt_limit_memory(5);
    fdt_getprop(blob.data(), fdt_path_offset(blob.data(), "/memory"), "reg", &len);
    EXPECT_EQ(8, len);
}

TEST_F(FdtTest, MachineNameFallsBackToCompatible)
{
    auto blob = Tree().str("compatible", "vendor,thing").finish();
    ASSERT_TRUE(early_init_dt_verify(blob.data()));
    EXPECT_STREQ("vendor,thing", of_flat_dt_get_machine_name());
}

} // namespace
