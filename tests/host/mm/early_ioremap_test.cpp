// Early remapping slots over a fake fixmap: "mapping" a page copies the
// physical page's contents into the fixmap page of a host buffer.
#include <norix/early_ioremap.h>
#include <norix/kernel.h>
#include <asm/fixmap.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <map>
#include <vector>

namespace {
constexpr unsigned long kFixPages = 256;
std::vector<unsigned char> fixmap_buf((kFixPages + 1) * PAGE_SIZE);
std::vector<unsigned char> phys_mem(1u << 20);      // physical [0, 1 MiB)
std::map<int, phys_addr_t> live;                     // fixmap index -> page
int set_calls;
} // namespace

void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, unsigned long prot)
{
    void *virt = (void *)__fix_to_virt(idx);
    if (prot == FIXMAP_PAGE_CLEAR) {
        live.erase(idx);
        return;
    }
    set_calls++;
    live[idx] = phys;
    memcpy(virt, phys_mem.data() + phys, PAGE_SIZE);
}

class EarlyIoremap : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_fixaddr_top = (((unsigned long)fixmap_buf.data()) & PAGE_MASK) + kFixPages * PAGE_SIZE;
        early_ioremap_setup();
        set_calls = 0;
        for (size_t i = 0; i < phys_mem.size(); i++)
            phys_mem[i] = (unsigned char)(i * 7 + (i >> 12));
        host_take_log();
    }
    void TearDown() override { EXPECT_EQ(check_early_ioremap_leak(), 0); }
};

TEST_F(EarlyIoremap, OneByteAtPageEnd)
{
    unsigned char *p = (unsigned char *)early_memremap(0x1fff, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((unsigned long)p, __fix_to_virt(FIX_BTMAP_BEGIN) + 4095);
    EXPECT_EQ(*p, phys_mem[0x1fff]);
    EXPECT_EQ(set_calls, 1);

    // A different size leaves the slot in use; the leak check counts it.
    unsigned long warns = host_warn_count();
    early_memunmap(p, 2);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(check_early_ioremap_leak(), 1);
    early_memunmap(p, 1);
    EXPECT_TRUE(live.empty());
}

TEST_F(EarlyIoremap, SlotLimits)
{
    void *p = early_ioremap(0x10000, 32 * PAGE_SIZE);
    ASSERT_NE(p, nullptr);
    early_iounmap(p, 32 * PAGE_SIZE);
    EXPECT_EQ(early_ioremap(0x10000, 32 * PAGE_SIZE + 1), nullptr);
    EXPECT_EQ(early_ioremap(0x10000, 0), nullptr);

    void *maps[7];
    for (int i = 0; i < 7; i++) {
        maps[i] = early_ioremap(0x1000 * i, 0x100);
        ASSERT_NE(maps[i], nullptr);
    }
    host_take_log();
    EXPECT_EQ(early_ioremap(0x20000, 0x100), nullptr);
    EXPECT_NE(host_take_log().find("not found slot"), std::string::npos);
    for (int i = 0; i < 7; i++)
        early_iounmap(maps[i], 0x100);
}

TEST_F(EarlyIoremap, CopyGoesThroughThreeMappings)
{
    std::vector<unsigned char> out(300 * 1024);
    copy_from_early_mem(out.data(), 0x100, out.size());
    EXPECT_EQ(memcmp(out.data(), phys_mem.data() + 0x100, out.size()), 0);
    // 32 + 32 + the 12 pages of the rest (300 KiB + 0x100 - 256 KiB).
    EXPECT_EQ(set_calls, 32 + 32 + 12);
    EXPECT_TRUE(live.empty());
}
