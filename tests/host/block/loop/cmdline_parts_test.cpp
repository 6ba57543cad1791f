// Partition layouts from "blkdevparts=": what a disk of a given size gets,
// and the option voided by any malformed piece.
#include <gtest/gtest.h>
#include <norix/err.h>
#include <host/layer.h>
#include "../disk/memdisk.h"

extern char *blkdevparts_cmdline;

namespace {

struct CmdlineScan {
    struct parsed_partitions *state = nullptr;
    std::string report;
    std::string option; // the option text outlives the scans that parse it

    CmdlineScan(memdisk &d, const char *opt)
    {
        if (opt) {
            option = opt;
            blkdevparts_cmdline = option.data();
        }
        state = memdisk_scan(d, &report);
    }
    ~CmdlineScan()
    {
        if (!IS_ERR_OR_NULL(state))
            free_partitions(state);
    }
    bool found() const { return !IS_ERR_OR_NULL(state); }
    std::string slots() const
    {
        std::string s;
        if (!found())
            return s;
        for (int i = 1; i < state->limit; i++)
            if (state->parts[i].size)
                s += std::to_string(i) + ":" + std::to_string(state->parts[i].from) + "+" +
                     std::to_string(state->parts[i].size) + " ";
        return s;
    }
};

TEST(CmdlineParts, NamedLayoutOnMatchingDisk)
{
    memdisk d(64 << 20, "mmcblk0");
    CmdlineScan s(d, "mmcblk0:1M(boot),-(rootfs);mmcblk1:512K@64K(env)ro");
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.slots(), "1:0+2048 2:2048+129024 ");
    EXPECT_EQ(s.report, " mmcblk0: p1(boot) p2(rootfs)\n");
    EXPECT_STREQ(reinterpret_cast<const char *>(s.state->parts[1].info.volname), "boot");
    EXPECT_TRUE(s.state->parts[2].has_info);

    // The parsed list is kept: a later scan of another listed disk uses it.
    memdisk d1(1 << 20, "mmcblk1");
    CmdlineScan s1(d1, nullptr);
    ASSERT_TRUE(s1.found());
    EXPECT_EQ(s1.slots(), "1:128+1024 ");
}

TEST(CmdlineParts, EndOfDiskCutsAndStops)
{
    // 4 MiB disk: the second partition crosses the end and is cut, the
    // third starts past it and ends the list.
    memdisk d(4 << 20, "vdb");
    CmdlineScan s(d, "vdb:1M,2M@3M,1M@5M");
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.slots(), "1:0+2048 2:6144+2048 ");
}

TEST(CmdlineParts, UnlistedDiskFallsThroughToTables)
{
    memdisk d(4 << 20, "vdc");
    CmdlineScan s(d, "vdb:1M,-");
    EXPECT_EQ(s.state, nullptr);
}

TEST(CmdlineParts, OverlapsReportedNotRefused)
{
    memdisk d(8 << 20, "vdd");
    CmdlineScan s(d, "vdd:2M@0(a),2M@1M(b)");
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.slots(), "1:0+4096 2:2048+4096 ");
    EXPECT_NE(s.report.find("Overlapping partitions are used in command line partitions."), std::string::npos);
    EXPECT_NE(s.report.find("a[0,2097152] overlaps with b[1048576,2097152]."), std::string::npos);
}

// Each malformed option: the first scan reports a read error (-1 from the
// parser, no table on a blank disk), and the option is gone for later scans.
TEST(CmdlineParts, MalformedOptionVoidsEverything)
{
    struct {
        const char *opt;
        const char *msg;
    } cases[] = {
        {"vde:1K(tiny),-", "cmdline partition size is invalid."},
        {"vde:1M,-;vdf:4095", "cmdline partition size is invalid."},
        {"vde:1M(boot", "cmdline partition format is invalid."},
        {"vde", "cmdline partition has no block device."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.opt);
        memdisk d(4 << 20, "vde");
        CmdlineScan s(d, c.opt);
        EXPECT_FALSE(s.found());
        EXPECT_NE(s.report.find(c.msg), std::string::npos) << s.report;
        CmdlineScan again(d, nullptr);
        EXPECT_EQ(again.state, nullptr);
        EXPECT_EQ(again.report, "");
    }
}

TEST(CmdlineParts, SlotLimitEndsLongLists)
{
    std::string opt = "vdg:";
    for (int i = 0; i < 300; i++)
        opt += i ? ",4K" : "4K";
    memdisk d(4 << 20, "vdg");
    CmdlineScan s(d, opt.c_str());
    ASSERT_TRUE(s.found());
    EXPECT_EQ(s.state->parts[255].size, 8u);
    EXPECT_EQ(s.state->parts[255].from, 254u * 8);
}

} // namespace
