// User pages for the kernel: the walk with faults on demand, forced
// copy-on-write, pins, populating, and another address space's memory.
#include "vma_env.h"
#include <norix/gup.h>
#include <norix/mmap_lock.h>
#include <host/layer.h>
#include <asm/pgtable.h>
#include <norix/uaccess.h>
#include <norix/mm_fault.h>
#include <gtest/gtest.h>

extern struct page *empty_zero_page;

namespace {

constexpr unsigned long BASE = 0x10000000UL;
const unsigned long RW = PROT_READ | PROT_WRITE;

long gup(unsigned long start, unsigned long n, unsigned int flags, struct page **pages)
{
    mmap_read_lock(current->mm);
    long r = get_user_pages(start, n, flags, pages);
    mmap_read_unlock(current->mm);
    return r;
}

pteval_t pte_of(struct mm_struct *mm, unsigned long addr)
{
    pmdval_t *pmd = pmd_pair(mm->pgd, addr);
    return *pmd ? pte_offset_kernel(pmd, addr)[0] : 0;
}

TEST(Gup, FaultsInAndStopsAtAHole)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    struct page *pages[2] = {};
    // The second page has no area: one page, not an error.
    EXPECT_EQ(gup(BASE, 2, FOLL_WRITE, pages), 1);
    EXPECT_NE(pages[0], empty_zero_page);
    EXPECT_TRUE(pte_of(as.mm(), BASE) & SWPTE_VALID);
    put_page(pages[0]);
    EXPECT_EQ(gup(BASE + PAGE_SIZE, 1, 0, pages), -EFAULT);
    // A read of untouched memory returns the zero page.
    ASSERT_EQ(test_mmap(BASE + 0x10000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE + 0x10000);
    EXPECT_EQ(gup(BASE + 0x10000, 1, 0, pages), 1);
    EXPECT_EQ(pages[0], empty_zero_page);
    put_page(pages[0]);
    // The fast-only form never gives pages.
    EXPECT_EQ(get_user_pages_fast_only(BASE, 1, 0, pages), 0);
}

TEST(Gup, ForcedWritesAndBadArguments)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED), BASE);
    struct page *page = nullptr;
    // Not writable without force; with force copy-on-write is broken.
    EXPECT_EQ(gup(BASE, 1, FOLL_WRITE, &page), -EFAULT);
    EXPECT_EQ(gup(BASE, 1, FOLL_WRITE | FOLL_FORCE, &page), 1);
    EXPECT_TRUE(PageAnon(page));
    EXPECT_TRUE(pte_of(as.mm(), BASE) & SWPTE_RDONLY); // the area stays read-only
    put_page(page);
    unsigned long warns = host_warn_count();
    EXPECT_EQ(gup(BASE, 1, FOLL_PIN, &page), -EINVAL);           // an internal flag
    EXPECT_EQ(gup(BASE, 1, FOLL_LONGTERM, &page), -EINVAL);      // long-term without pin
    EXPECT_GE(host_warn_count(), warns + 2);
    host_take_log();
}

TEST(Gup, PinsCountInTheReferenceAndNotOnTheZeroPage)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED), BASE);
    struct page *pages[2];
    mmap_read_lock(as.mm());
    int zero_refs = page_ref_count(empty_zero_page);
    EXPECT_EQ(pin_user_pages(BASE, 1, 0, pages), 1);
    EXPECT_EQ(pages[0], empty_zero_page);
    EXPECT_EQ(page_ref_count(empty_zero_page), zero_refs);
    EXPECT_EQ(pin_user_pages(BASE + PAGE_SIZE, 1, FOLL_WRITE, pages + 1), 1);
    int refs = page_ref_count(pages[1]);
    EXPECT_GE(refs, 1024);
    mmap_read_unlock(as.mm());
    EXPECT_TRUE(test_bit(MMF_HAS_PINNED, &as.mm()->flags));
    unpin_user_pages(pages, 2);
    EXPECT_EQ(page_ref_count(pages[1]), refs - 1024);
    // An error code passed as a count releases nothing.
    unsigned long warns = host_warn_count();
    unpin_user_pages(pages, (unsigned long)-22);
    EXPECT_EQ(host_warn_count(), warns + 1);
    host_take_log();
}

TEST(Gup, PopulateAndRemoteAccess)
{
    AddressSpace parent;
    // MAP_POPULATE fills the range at once.
    ASSERT_EQ(test_mmap(BASE, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE), BASE);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(pte_of(parent.mm(), BASE + i * PAGE_SIZE) & SWPTE_VALID) << i;

    // Write through the remote path, read it back.
    const char msg[] = "written from elsewhere";
    EXPECT_EQ(access_remote_vm(parent.mm(), BASE + PAGE_SIZE - 5, (void *)msg, sizeof(msg), FOLL_WRITE),
              (int)sizeof(msg));
    char back[sizeof(msg)] = {};
    EXPECT_EQ(access_remote_vm(parent.mm(), BASE + PAGE_SIZE - 5, back, sizeof(back), 0), (int)sizeof(back));
    EXPECT_STREQ(back, msg);
    // Reading a hole stops short.
    EXPECT_EQ(access_remote_vm(parent.mm(), BASE + 3 * PAGE_SIZE - 4, back, 8, 0), 4);
}

TEST(Prefault, SafeWriteableStopsAtAHoleAndDumpSkipsUntouchedPages)
{
    AddressSpace as;
    ASSERT_EQ(test_mmap(BASE, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS), BASE);
    ASSERT_EQ(test_munmap(BASE + 2 * PAGE_SIZE, PAGE_SIZE), 0);
    // From the middle of the first page: the third page is the hole.
    EXPECT_EQ(fault_in_safe_writeable((void *)(BASE + 100), 3 * PAGE_SIZE - 200),
              3 * PAGE_SIZE - 200 - (2 * PAGE_SIZE - 100));
    // Both pages were faulted in for writing: present and writable.
    EXPECT_TRUE(pte_of(as.mm(), BASE + PAGE_SIZE) & SWPTE_VALID);
    EXPECT_FALSE(pte_of(as.mm(), BASE + PAGE_SIZE) & SWPTE_RDONLY);
    EXPECT_EQ(fault_in_safe_writeable((void *)BASE, 2 * PAGE_SIZE), 0u);
    EXPECT_EQ(fault_in_safe_writeable((void *)(BASE + 2 * PAGE_SIZE), 10), 10u);

    // A read-only area cannot be faulted in for writing.
    ASSERT_EQ(test_mmap(BASE + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS),
              BASE + 4 * PAGE_SIZE);
    mmap_read_lock(as.mm());
    EXPECT_EQ(fixup_user_fault(as.mm(), BASE + 4 * PAGE_SIZE, FAULT_FLAG_WRITE, nullptr), -EFAULT);
    EXPECT_EQ(fixup_user_fault(as.mm(), BASE + 4 * PAGE_SIZE, 0, nullptr), 0);
    mmap_read_unlock(as.mm());

    // A core dump sees a hole for a never-touched page, without a table.
    ASSERT_EQ(test_mmap(BASE + 0x400000, PAGE_SIZE, RW, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS), BASE + 0x400000);
    EXPECT_EQ(get_dump_page(BASE + 0x400000), nullptr);
    EXPECT_EQ(pte_of(as.mm(), BASE + 0x400000), 0u);
    struct page *page = get_dump_page(BASE + PAGE_SIZE);
    ASSERT_NE(page, nullptr);
    put_page(page);
}

} // namespace
