// The swap cache: a page cache indexed by swap slot, one address space per
// 16384 slots of an area; folios on their way to or back from swap sit in
// it, and evicted ones leave shadow entries behind. Also the two swap-in
// readahead policies, by slot and by virtual address.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/shmem_fs.h>
#include <norix/vmstat.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/kstrtox.h>
#include <norix/string.h>
#include <norix/err.h>
#include "memory_internal.h"
#include "swap_internal.h"

struct address_space *swapper_spaces[MAX_SWAPFILES];
static unsigned int nr_swapper_spaces[MAX_SWAPFILES];
bool enable_vma_readahead = true;

const struct address_space_operations swap_aops = [] {
    struct address_space_operations ops = {};
    ops.writepage = swap_writepage;
    ops.dirty_folio = noop_dirty_folio;
    return ops;
}();

// Readahead hits of the slot policy; the VMA policy keeps them in the area.
static atomic_t swapin_readahead_hits = ATOMIC_INIT(4);
static unsigned long prev_offset;
static atomic_t last_readahead_pages;

#define SWAP_RA_WIN_SHIFT (PAGE_SHIFT / 2)
#define SWAP_RA_HITS_MASK ((1UL << SWAP_RA_WIN_SHIFT) - 1)
#define SWAP_RA_HITS_MAX SWAP_RA_HITS_MASK
#define SWAP_RA_WIN_MASK (~PAGE_MASK & ~SWAP_RA_HITS_MASK)
#define SWAP_RA_HITS(v) ((v) & SWAP_RA_HITS_MASK)
#define SWAP_RA_WIN(v) (((v) & SWAP_RA_WIN_MASK) >> SWAP_RA_WIN_SHIFT)
#define SWAP_RA_ADDR(v) ((v) & PAGE_MASK)
#define SWAP_RA_VAL(addr, win, hits) (((addr) & PAGE_MASK) | (((win) << SWAP_RA_WIN_SHIFT) & SWAP_RA_WIN_MASK) | \
                                      ((hits) & SWAP_RA_HITS_MASK))
// Never used: hits 4, window 0.
#define GET_SWAP_RA_VAL(vma) (atomic_long_read(&(vma)->swap_readahead_info) ?: 4)

static bool swap_use_vma_readahead(void) { return READ_ONCE(enable_vma_readahead) && !atomic_read(&nr_rotate_swap); }

void show_swap_cache_info(void)
{
    long cached = global_node_page_state(NR_SWAPCACHE);
    printk("%lu pages in swap cache\n", cached > 0 ? (unsigned long)cached : 0UL);
    printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
    printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

int init_swap_address_space(unsigned int type, unsigned long nr_pages)
{
    unsigned int nr = DIV_ROUND_UP(nr_pages, SWAP_ADDRESS_SPACE_PAGES);
    auto *spaces = (struct address_space *)kvzalloc(sizeof(struct address_space) * nr, GFP_KERNEL);
    if (!spaces)
        return -ENOMEM;
    for (unsigned i = 0; i < nr; i++) {
        struct address_space *space = spaces + i;
        xa_init_flags(&space->i_pages, XA_FLAGS_LOCK_IRQ);
        atomic_set(&space->i_mmap_writable, 0);
        space->a_ops = &swap_aops;
        set_bit(AS_NO_WRITEBACK_TAGS, &space->flags);
    }
    nr_swapper_spaces[type] = nr;
    swapper_spaces[type] = spaces;
    return 0;
}

void exit_swap_address_space(unsigned int type)
{
    struct address_space *spaces = swapper_spaces[type];
    for (unsigned i = 0; i < nr_swapper_spaces[type]; i++)
        WARN_ON_ONCE(!mapping_empty(&spaces[i]));
    nr_swapper_spaces[type] = 0;
    swapper_spaces[type] = nullptr;
    kvfree(spaces);
}

int add_to_swap_cache(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp)
{
    struct address_space *address_space = swap_address_space(entry);
    pgoff_t idx = swap_cache_index(entry);
    XA_STATE_ORDER(xas, &address_space->i_pages, idx, folio_order(folio));
    unsigned long nr = folio_nr_pages(folio);

    BUG_ON(!folio_test_locked(folio));
    BUG_ON(PageSwapCache(&folio->page));
    BUG_ON(!PageSwapBacked(&folio->page));

    page_ref_add(&folio->page, nr);
    SetPageSwapCache(&folio->page);
    folio->swap = entry.val;

    do {
        xas_lock_irq(&xas);
        xas_create_range(&xas);
        if (xas_error(&xas))
            goto unlock;
        for (unsigned long i = 0; i < nr; i++) {
            BUG_ON(xas.xa_index != idx + i);
            if (shadowp) {
                void *old = xas_load(&xas);
                if (xa_is_value(old))
                    *shadowp = old;
            }
            xas_store(&xas, folio);
            xas_next(&xas);
        }
        address_space->nrpages += nr;
        __mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, nr);
        __mod_node_page_state(NODE_DATA(0), NR_SWAPCACHE, nr);
    unlock:
        xas_unlock_irq(&xas);
    } while (xas_nomem(&xas, gfp));

    if (!xas_error(&xas))
        return 0;
    ClearPageSwapCache(&folio->page);
    page_ref_add(&folio->page, -(int)(nr));
    return xas_error(&xas);
}

void __delete_from_swap_cache(struct folio *folio, swp_entry_t entry, void *shadow)
{
    struct address_space *address_space = swap_address_space(entry);
    long nr = folio_nr_pages(folio);
    pgoff_t idx = swap_cache_index(entry);
    XA_STATE(xas, &address_space->i_pages, idx);

    BUG_ON(!folio_test_locked(folio));
    BUG_ON(!PageSwapCache(&folio->page));
    BUG_ON(PageWriteback(&folio->page));
    for (long i = 0; i < nr; i++) {
        void *old = xas_store(&xas, shadow);
        BUG_ON(old != folio);
        xas_next(&xas);
    }
    folio->swap = 0;
    ClearPageSwapCache(&folio->page);
    address_space->nrpages -= nr;
    __mod_node_page_state(NODE_DATA(0), NR_FILE_PAGES, -nr);
    __mod_node_page_state(NODE_DATA(0), NR_SWAPCACHE, -nr);
}

void delete_from_swap_cache(struct folio *folio)
{
    swp_entry_t entry{folio->swap};
    struct address_space *address_space = swap_address_space(entry);

    xa_lock_irq(&address_space->i_pages);
    __delete_from_swap_cache(folio, entry, nullptr);
    xa_unlock_irq(&address_space->i_pages);
    put_swap_folio(folio, entry);
    page_ref_add(&folio->page, -(int)(folio_nr_pages(folio)));
}

bool add_to_swap(struct folio *folio)
{
    BUG_ON(!folio_test_locked(folio));
    BUG_ON(!PageUptodate(&folio->page));

    swp_entry_t entry = folio_alloc_swap(folio);
    if (!entry.val)
        return false;
    // No emergency reserves for the cache's tree nodes.
    int err = add_to_swap_cache(folio, entry, __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN, nullptr);
    if (err) {
        put_swap_folio(folio, entry);
        return false;
    }
    // Written even if it came clean (after a lazy free, say).
    folio_mark_dirty(folio);
    return true;
}

void *get_shadow_from_swap_cache(swp_entry_t entry)
{
    struct address_space *address_space = swap_address_space(entry);
    void *page = xa_load(&address_space->i_pages, swap_cache_index(entry));
    return xa_is_value(page) ? page : nullptr;
}

void clear_shadow_from_swap_cache(int type, unsigned long begin, unsigned long end)
{
    unsigned long curr = begin;
    for (;;) {
        swp_entry_t entry = swp_entry(type, curr);
        struct address_space *address_space = swap_address_space(entry);
        XA_STATE(xas, &address_space->i_pages, curr);
        void *old;
        xa_lock_irq(&address_space->i_pages);
        xas_for_each(&xas, old, end)
        {
            if (!xa_is_value(old))
                continue;
            xas_store(&xas, nullptr);
        }
        xa_unlock_irq(&address_space->i_pages);
        // Past the block of this address space: go on in the next one.
        curr >>= SWAP_ADDRESS_SPACE_SHIFT;
        curr++;
        curr <<= SWAP_ADDRESS_SPACE_SHIFT;
        if (curr > end)
            break;
    }
}

// The folio cached for a slot, with a reference, or null.
static struct folio *swap_cache_lookup(swp_entry_t entry)
{
    void *e = filemap_get_entry(swap_address_space(entry), swap_cache_index(entry));
    if (!e || xa_is_value(e))
        return nullptr;
    return (struct folio *)e;
}

struct folio *swap_cache_get_folio(swp_entry_t entry, struct vm_area_struct *vma, unsigned long addr)
{
    struct folio *folio = swap_cache_lookup(entry);
    if (!folio)
        return nullptr;
    if (folio_test_large(folio))
        return folio;
    bool vma_ra = swap_use_vma_readahead();
    bool readahead = test_page_flag(&folio->page, PG_readahead);
    if (readahead)
        clear_page_flag(&folio->page, PG_readahead);
    if (vma && vma_ra) {
        unsigned long ra_val = GET_SWAP_RA_VAL(vma);
        int win = SWAP_RA_WIN(ra_val);
        int hits = SWAP_RA_HITS(ra_val);
        if (readahead)
            hits = min_t(int, hits + 1, SWAP_RA_HITS_MAX);
        atomic_long_set(&vma->swap_readahead_info, SWAP_RA_VAL(addr, win, hits));
    }
    if (readahead) {
        count_vm_event(SWAP_RA_HIT);
        if (!vma || !vma_ra)
            atomic_inc(&swapin_readahead_hits);
    }
    return folio;
}

struct folio *filemap_get_incore_folio(struct address_space *mapping, pgoff_t index)
{
    void *e = filemap_get_entry(mapping, index);
    if (!e)
        return (struct folio *)ERR_PTR(-ENOENT);
    if (!xa_is_value(e))
        return (struct folio *)e;
    if (!shmem_mapping(mapping))
        return (struct folio *)ERR_PTR(-ENOENT);
    swp_entry_t swp = radix_to_swp_entry(e);
    if (non_swap_entry(swp))
        return (struct folio *)ERR_PTR(-ENOENT);
    struct swap_info_struct *si = get_swap_device(swp);
    if (!si)
        return (struct folio *)ERR_PTR(-ENOENT);
    struct folio *folio = swap_cache_lookup(swp);
    put_swap_device(si);
    return folio ? folio : (struct folio *)ERR_PTR(-ENOENT);
}

struct page *__read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                     unsigned long addr, bool *new_page_allocated)
{
    struct folio *folio;
    void *shadow = nullptr;

    *new_page_allocated = false;
    struct swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return nullptr;

    for (;;) {
        folio = swap_cache_lookup(entry);
        if (folio)
            goto got_folio;
        // A free slot is skipped; during swapoff (caches off) the race
        // with a folio being added is settled by swapcache_prepare.
        if (!swap_count(READ_ONCE(si->swap_map[swp_offset(entry)])) && swap_slots_cache_in_use())
            goto fail_put_swap;
        folio = folio_alloc(gfp_mask, 0);
        if (!folio)
            goto fail_put_swap;
        int err = swapcache_prepare(entry);
        if (!err)
            break;
        folio_put(folio);
        if (err != -EEXIST)
            goto fail_put_swap;
        // Another task is between setting the cache bit and inserting
        // its folio, or between deleting it and clearing the bit.
        schedule_timeout_uninterruptible(1);
    }

    __SetPageLocked(&folio->page);
    __SetPageSwapBacked(&folio->page);
    // The memory controller is off: the charge succeeds.
    if (add_to_swap_cache(folio, entry, gfp_mask & GFP_RECLAIM_MASK, &shadow))
        goto fail_unlock;
    if (shadow)
        workingset_refault(folio, shadow);
    folio_add_lru(folio);
    *new_page_allocated = true;
    put_swap_device(si);
    return &folio->page;

fail_unlock:
    put_swap_folio(folio, entry);
    folio_unlock(folio);
    folio_put(folio);
fail_put_swap:
    put_swap_device(si);
    return nullptr;

got_folio:
    put_swap_device(si);
    return &folio->page;
}

struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                   unsigned long addr, struct swap_iocb **plug)
{
    bool page_allocated;
    struct page *page = __read_swap_cache_async(entry, gfp_mask, vma, addr, &page_allocated);
    if (page_allocated)
        swap_readpage(page, false, plug);
    return page;
}

unsigned int __swapin_nr_pages(unsigned long prev_offset, unsigned long offset, int hits, int max_pages,
                               int prev_win)
{
    unsigned int pages = hits + 2;
    if (pages == 2) {
        // No hits: only a sequential neighbour gets a second page.
        if (offset != prev_offset + 1 && offset != prev_offset - 1)
            pages = 1;
    } else {
        unsigned int roundup = 4;
        while (roundup < pages)
            roundup <<= 1;
        pages = roundup;
    }
    if (pages > (unsigned)max_pages)
        pages = max_pages;
    // Shrink by at most half per fault.
    if (pages < (unsigned)prev_win / 2)
        pages = prev_win / 2;
    return pages;
}

static unsigned long swapin_nr_pages(unsigned long offset)
{
    unsigned int max_pages = 1U << READ_ONCE(page_cluster);
    if (max_pages <= 1)
        return 1;
    int hits = atomic_xchg(&swapin_readahead_hits, 0);
    unsigned int pages = __swapin_nr_pages(READ_ONCE(prev_offset), offset, hits, max_pages,
                                           atomic_read(&last_readahead_pages));
    if (!hits)
        WRITE_ONCE(prev_offset, offset);
    atomic_set(&last_readahead_pages, pages);
    return pages;
}

// Read one slot ahead of its use; mark it so a later hit is counted.
static void swap_ra_one(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr,
                        bool faulting, struct swap_iocb **splug)
{
    bool page_allocated;
    struct page *page = __read_swap_cache_async(entry, gfp_mask, vma, addr, &page_allocated);
    if (!page)
        return;
    if (page_allocated) {
        swap_readpage(page, false, splug);
        if (!faulting) {
            set_page_flag(page, PG_readahead);
            count_vm_event(SWAP_RA);
        }
    }
    put_page(page);
}

struct page *swap_cluster_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    unsigned long addr = vmf->address;
    unsigned long entry_offset = swp_offset(entry);
    unsigned long offset = entry_offset;
    struct swap_info_struct *si = swp_swap_info(entry);
    struct swap_iocb *splug = nullptr;

    unsigned long mask = swapin_nr_pages(offset) - 1;
    if (mask) {
        unsigned long start_offset = offset & ~mask;
        unsigned long end_offset = offset | mask;
        // Slot 0 is the header.
        if (!start_offset)
            start_offset++;
        if (end_offset >= si->max)
            end_offset = si->max - 1;
        for (offset = start_offset; offset <= end_offset; offset++)
            swap_ra_one(swp_entry(swp_type(entry), offset), gfp_mask, vma, addr, offset == entry_offset, &splug);
        swap_read_unplug(splug);
        lru_add_drain();
    }
    return read_swap_cache_async(entry, gfp_mask, vma, addr, nullptr);
}

struct vma_swap_readahead {
    unsigned short win;
    unsigned short offset;
    unsigned short nr_pte;
};

static void swap_ra_info(struct vm_fault *vmf, struct vma_swap_readahead *ra_info, unsigned long *startp)
{
    struct vm_area_struct *vma = vmf->vma;
    unsigned int max_win = 1U << min_t(unsigned int, READ_ONCE(page_cluster), 5);
    unsigned long faddr = vmf->address;

    if (max_win == 1) {
        ra_info->win = 1;
        return;
    }
    unsigned long ra_val = GET_SWAP_RA_VAL(vma);
    unsigned long pfn = PFN_DOWN(faddr);
    unsigned long prev_pfn = PFN_DOWN(SWAP_RA_ADDR(ra_val));
    unsigned int prev_win = SWAP_RA_WIN(ra_val);
    unsigned int hits = SWAP_RA_HITS(ra_val);
    unsigned int win = __swapin_nr_pages(prev_pfn, pfn, hits, max_win, prev_win);
    ra_info->win = win;
    atomic_long_set(&vma->swap_readahead_info, SWAP_RA_VAL(faddr, win, 0));
    if (win == 1)
        return;

    unsigned long start, end;
    if (pfn == prev_pfn + 1) {
        start = pfn;
        end = pfn + win;
    } else if (prev_pfn == pfn + 1) {
        start = pfn - win + 1;
        end = pfn + 1;
    } else {
        unsigned long left = (win - 1) / 2;
        start = pfn - left;
        end = pfn - left + win;
    }
    // Within the area and the one page table of the fault.
    unsigned long lpfn = max(PFN_DOWN(vma->vm_start), PFN_DOWN(faddr & PMD_MASK));
    unsigned long rpfn = min(PFN_DOWN(vma->vm_end), PFN_DOWN((faddr & PMD_MASK) + PMD_SIZE));
    if (start < lpfn || start > pfn)
        start = lpfn;
    if (end > rpfn)
        end = rpfn;
    ra_info->nr_pte = end - start;
    ra_info->offset = pfn - start;
    *startp = start << PAGE_SHIFT;
}

struct page *swap_vma_readahead(swp_entry_t fentry, gfp_t gfp_mask, struct vm_fault *vmf)
{
    struct vma_swap_readahead ra_info = {1, 0, 0};
    struct swap_iocb *splug = nullptr;
    unsigned long start = 0;

    swap_ra_info(vmf, &ra_info, &start);
    if (ra_info.win == 1)
        goto skip;
    for (unsigned int i = 0; i < ra_info.nr_pte; i++) {
        unsigned long addr = start + ((unsigned long)i << PAGE_SHIFT);
        pteval_t *pte = pte_offset_map(vmf->pmd, addr);
        if (!pte)
            break;
        pteval_t pentry = *pte;
        pte_unmap(pte);
        if (!is_swap_pte(pentry))
            continue;
        swp_entry_t entry = pte_to_swp_entry(pentry);
        if (unlikely(non_swap_entry(entry)))
            continue;
        swap_ra_one(entry, gfp_mask, vmf->vma, addr, i == ra_info.offset, &splug);
    }
    swap_read_unplug(splug);
    lru_add_drain();
skip:
    return read_swap_cache_async(fentry, gfp_mask, vmf->vma, vmf->address, nullptr);
}

struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_fault *vmf)
{
    return swap_use_vma_readahead() ? swap_vma_readahead(entry, gfp_mask, vmf)
                                    : swap_cluster_readahead(entry, gfp_mask, vmf);
}

void free_swap_cache(struct page *page)
{
    struct folio *folio = page_folio(page);
    if (PageSwapCache(&folio->page) && !folio_mapped(folio) && folio_trylock(folio)) {
        folio_free_swap(folio);
        folio_unlock(folio);
    }
}

void free_page_and_swap_cache(struct page *page)
{
    free_swap_cache(page);
    put_page(page);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
    lru_add_drain();
    struct folio **folios = (struct folio **)pages;
    for (int i = 0; i < nr; i++) {
        // The low two bits of an entry are the caller's flags.
        struct page *page = (struct page *)((unsigned long)pages[i] & ~3UL);
        free_swap_cache(page);
        folios[i] = page_folio(page);
    }
    release_pages(folios, nr);
}
