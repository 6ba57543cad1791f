// The logical CPU map from the device tree's CPU nodes on a two-CPU system.
#include <asm/cpu_map.h>
#include <asm/cputype.h>
#include <norix/smp.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(CpuMap, FromCpuNodes)
{
    struct {
        const char *name;
        std::vector<u64> ids;
        u32 boot;
        unsigned int count;
        std::vector<u32> map; // when count != 0
        const char *warning;  // nullptr: none
    } cases[] = {
        { "boot first", { 0, 1 }, 0, 2, { 0, 1 }, nullptr },
        { "boot second", { 0, 1 }, 1, 2, { 1, 0 }, nullptr },
        { "one node", { 0 }, 0, 1, { 0 }, nullptr },
        { "three, boot first", { 0x100, 0x101, 0x102 }, 0x100, 2, { 0x100, 0x101 },
          "DT /cpu 3 nodes greater than max cores 2, capping them" },
        { "three, boot second", { 0x100, 0x101, 0x102 }, 0x101, 2, { 0x101, 0x100 },
          "DT /cpu 3 nodes greater than max cores 2, capping them" },
        { "three, boot third", { 0x100, 0x101, 0x102 }, 0x102, 0, {},
          "DT missing boot CPU MPIDR[23:0], fall back to default cpu_logical_map" },
        { "no boot node", { 5, 6 }, 0, 0, {}, "DT missing boot CPU MPIDR[23:0]" },
        { "duplicate", { 1, 1 }, 0, 0, {}, "Duplicate /cpu reg properties in the DT" },
        { "beyond affinity 2", { 0, 0x1000000 }, 0, 0, {}, nullptr },
    };
    for (auto &c : cases) {
        host_take_log();
        u32 map[NR_CPUS] = { 0xdead, 0xdead };
        unsigned int n = arm_dt_build_cpu_map(c.ids.data(), c.ids.size(), c.boot, map);
        EXPECT_EQ(n, c.count) << c.name;
        for (unsigned int i = 0; i < n; i++)
            EXPECT_EQ(map[i], c.map[i]) << c.name << " cpu " << i;
        if (!n)
            EXPECT_EQ(map[0], 0xdeadu) << c.name << ": map left alone";
        std::string log = host_take_log();
        if (c.warning)
            EXPECT_NE(log.find(c.warning), std::string::npos) << c.name << ": " << log;
        else
            EXPECT_EQ(log.find("DT"), std::string::npos) << c.name << ": " << log;
    }
}

} // namespace
