// Local mappings of high pages: slot arithmetic, nesting and unmapping order,
// over a recording fixmap.
#include <norix/highmem.h>
#include <asm/highmem.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <map>

int movable_zone;
struct page *mem_map;

namespace {
std::map<unsigned, phys_addr_t> slots;   // fixmap index -> physical page
struct page pages[64];
} // namespace

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot)
{
    if (prot == FIXMAP_PAGE_CLEAR)
        slots.erase(idx);
    else
        slots[idx] = phys;
}

class KmapLocal : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_fixaddr_top = 0x7f0000000000UL;   // never dereferenced here
        host_phys_pfn_offset = 0x40000;
        mem_map = pages;
        for (auto &p : pages)
            set_page_zone(&p, ZONE_HIGHMEM);
        host_set_cpu(0);
    }
};

TEST_F(KmapLocal, SlotsStackPerCpu)
{
    void *addr[KM_MAX_IDX];
    for (int d = 0; d < KM_MAX_IDX; d++) {
        addr[d] = kmap_local_page(&pages[d]);
        EXPECT_EQ((unsigned long)addr[d], __fix_to_virt(FIX_KMAP_BEGIN + d));
        EXPECT_EQ(slots[FIX_KMAP_BEGIN + d], PFN_PHYS(0x40000 + d));
    }
    for (int d = KM_MAX_IDX - 1; d >= 0; d--)
        kunmap_local(addr[d]);
    EXPECT_TRUE(slots.empty());

    // CPU 1 uses the next sixteen slots.
    host_set_cpu(1);
    void *a = kmap_local_page(&pages[3]);
    EXPECT_EQ((unsigned long)a, __fix_to_virt(FIX_KMAP_BEGIN + KM_MAX_IDX));
    kunmap_local((char *)a + 100);
    EXPECT_TRUE(slots.empty());
    host_set_cpu(0);
}

TEST_F(KmapLocal, LowPagesAreNotMapped)
{
    unsigned long offset = 0x1000;
    host_phys_virt_offset = offset;
    set_page_zone(&pages[5], ZONE_NORMAL);
    void *a = kmap_local_page(&pages[5]);
    EXPECT_EQ(a, __va(PFN_PHYS(0x40005)));
    EXPECT_TRUE(slots.empty());
    unsigned long warns = host_warn_count();
    kunmap_local(a);
    EXPECT_EQ(host_warn_count(), warns);
}

TEST_F(KmapLocal, OutOfOrderUnmapWarnsAndPopsTheInnermost)
{
    void *a = kmap_local_page(&pages[1]);
    void *b = kmap_local_page(&pages[2]);
    unsigned long warns = host_warn_count();
    kunmap_local(a);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_EQ(slots.count(FIX_KMAP_BEGIN + 1), 0u);
    EXPECT_EQ(slots.count(FIX_KMAP_BEGIN), 1u);
    kunmap_local(b);   // now names the innermost slot's neighbour: pops slot 0
    EXPECT_TRUE(slots.empty());
}

TEST_F(KmapLocal, SeventeenNestedAreFatal)
{
    EXPECT_DEATH(
        {
            for (int d = 0; d <= KM_MAX_IDX; d++)
                kmap_local_page(&pages[d]);
        },
        "BUG");
}

// The reverse lookup: a pool slot gives its entry's page, a local slot the
// page this CPU's task mapped there, anything else the direct mapping's
// page. The first two kinds warn, once.
TEST_F(KmapLocal, ReverseLookupOfPoolLocalAndDirectAddresses)
{
    host_phys_virt_offset = 0x1000;
    unsigned long warns = host_warn_count();

    host_pkmap_ptes[7] = &pages[9];
    EXPECT_EQ(__kmap_to_page((void *)(PKMAP_ADDR(7) + 123)), &pages[9]);
    host_pkmap_ptes[7] = nullptr;

    char *a = static_cast<char *>(kmap_local_page(&pages[2]));
    char *b = static_cast<char *>(kmap_local_page(&pages[4]));
    EXPECT_EQ(__kmap_to_page(b + 5), &pages[4]);
    EXPECT_EQ(__kmap_to_page(a), &pages[2]);
    kunmap_local(b);
    kunmap_local(a);
    EXPECT_EQ(host_warn_count(), warns + 2);

    EXPECT_EQ(__kmap_to_page(static_cast<char *>(__va(PFN_PHYS(0x40006))) + 17), &pages[6]);
    EXPECT_EQ(host_warn_count(), warns + 2);
}
