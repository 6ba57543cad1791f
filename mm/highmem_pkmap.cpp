// Persistent mappings of high-memory pages: a pool of LAST_PKMAP page slots
// below the direct mapping, shared by every user of the same page. A slot
// whose last user left keeps its mapping (and is found again through the
// page's address record) until a sweep clears all such slots at once with a
// single TLB flush; the sweep runs whenever the search cursor wraps to slot
// 0, so a slot is never reused while a stale TLB entry could still map it.
#include "internal.h"
#include <norix/highmem.h>
#include <norix/sched.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <asm/highmem.h>

static_assert((PKMAP_BASE & ((LAST_PKMAP << PAGE_SHIFT) - 1)) == 0,
              "the address records index the pool by address modulo its size");

#define LAST_PKMAP_MASK (LAST_PKMAP - 1)

// 0: free and unmapped; 1: mapped without users, to be flushed before
// reuse; n >= 2: mapped with n - 1 users.
int pkmap_count[LAST_PKMAP];
static unsigned int last_pkmap_nr;
// Guards the counts, the entries, the cursor and the waiters. Never taken
// from interrupts, so interrupts stay on.
static DEFINE_SPINLOCK(kmap_lock);
static DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

// Clears every slot without users; caller holds kmap_lock.
static void flush_all_zero_pkmaps(void)
{
    bool need_flush = false;

    flush_cache_kmaps();
    for (unsigned int i = 0; i < LAST_PKMAP; i++) {
        if (pkmap_count[i] != 1)
            continue;
        pkmap_count[i] = 0;
        struct page *page = pkmap_pte_page(i);
        BUG_ON(!page);
        pkmap_clear_pte(i);
        set_page_address(page, nullptr);
        need_flush = true;
    }
    if (need_flush)
        flush_tlb_kernel_range(PKMAP_ADDR(0), PKMAP_ADDR(LAST_PKMAP));
}

void __kmap_flush_unused(void)
{
    guard<spinlock_t> g(&kmap_lock);
    flush_all_zero_pkmaps();
}

// Finds a free slot for page and maps it there, sleeping while every slot
// has users. Called and returns with kmap_lock held.
static unsigned long map_new_virtual(struct page *page)
{
    int count;

start:
    count = LAST_PKMAP;
    for (;;) {
        last_pkmap_nr = (last_pkmap_nr + 1) & LAST_PKMAP_MASK;
        if (!last_pkmap_nr) {
            flush_all_zero_pkmaps();
            count = LAST_PKMAP;
        }
        if (!pkmap_count[last_pkmap_nr])
            break;
        if (--count)
            continue;

        // A full turn without a free slot: wait for a last user to leave.
        // Queued before the lock is dropped, so the wake-up in
        // kunmap_high cannot be missed.
        struct wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&pkmap_map_wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&kmap_lock);
        schedule();
        finish_wait(&pkmap_map_wait, &wait);
        spin_lock(&kmap_lock);

        // Someone else may have mapped this page meanwhile.
        void *vaddr = highmem_page_address(page);
        if (vaddr)
            return (unsigned long)vaddr;
        goto start;
    }

    unsigned long vaddr = PKMAP_ADDR(last_pkmap_nr);
    pkmap_set_pte(last_pkmap_nr, page, kmap_prot);
    pkmap_count[last_pkmap_nr] = 1;
    set_page_address(page, (void *)vaddr);
    return vaddr;
}

void *kmap_high(struct page *page)
{
    guard<spinlock_t> g(&kmap_lock);
    unsigned long vaddr = (unsigned long)highmem_page_address(page);
    if (!vaddr)
        vaddr = map_new_virtual(page);
    unsigned int nr = PKMAP_NR(vaddr);
    pkmap_count[nr]++;
    BUG_ON(pkmap_count[nr] < 2);
    return (void *)vaddr;
}

void kunmap_high(struct page *page)
{
    bool need_wakeup = false;

    spin_lock(&kmap_lock);
    unsigned long vaddr = (unsigned long)highmem_page_address(page);
    BUG_ON(!vaddr);
    unsigned int nr = PKMAP_NR(vaddr);
    switch (--pkmap_count[nr]) {
    case 0:
        BUG();
    case 1:
        // The slot stays mapped for a later kmap of the same page; a
        // waiter can take it after the next sweep. Waiters join the queue
        // under kmap_lock, so this test cannot miss one.
        need_wakeup = waitqueue_active(&pkmap_map_wait);
        break;
    }
    spin_unlock(&kmap_lock);
    if (need_wakeup)
        wake_up(&pkmap_map_wait);
}
