// Slot reference counts: the swap_map byte (a radix-63 digit, the cache bit
// and the continuation bit), the continuation pages holding higher
// radix-128 digits, and giving a slot up when its cache folio is the last
// holder.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/pagemap.h>
#include <norix/highmem.h>
#include <norix/vmalloc.h>
#include <norix/gfp.h>
#include <norix/printk.h>
#include "swap_internal.h"

// The continuation list head: the page of swap_map holding the slot's byte.
static struct page *swap_map_head_page(struct swap_info_struct *si, unsigned long offset)
{
    return vmalloc_to_page(si->swap_map + offset);
}

static unsigned char *cont_byte_map(struct page *page, unsigned long offset)
{
    return (unsigned char *)kmap_local_page(page) + (offset & ~PAGE_MASK);
}
static void cont_byte_unmap(unsigned char *map) { kunmap_local(map); }

static struct page *list_next_page(struct page *page) { return list_next_entry(page, lru); }
static struct page *list_prev_page(struct page *page) { return list_prev_entry(page, lru); }

// Carry into or borrow from the continuation digits of a slot. True when
// done; false when a page must be added (carry) or no digit is left
// (borrow).
static bool swap_count_continued(struct swap_info_struct *si, unsigned long offset, unsigned char count)
{
    struct page *head = swap_map_head_page(si, offset);
    struct page *page;
    unsigned char *map;
    bool ret;

    if (page_private(head) != SWP_CONTINUED)
        return false;
    spin_lock(&si->cont_lock);
    page = list_next_page(head);
    map = cont_byte_map(page, offset);

    if (count == SWAP_MAP_MAX) // first carry
        goto init_map;

    if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
        // Find the digit to increment.
        while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
            cont_byte_unmap(map);
            page = list_next_page(page);
            map = cont_byte_map(page, offset);
        }
        if (*map == SWAP_CONT_MAX) {
            cont_byte_unmap(map);
            page = list_next_page(page);
            if (page == head) {
                ret = false;
                goto out;
            }
            map = cont_byte_map(page, offset);
        init_map:
            *map = 0;
        }
        *map += 1;
        cont_byte_unmap(map);
        while ((page = list_prev_page(page)) != head) {
            map = cont_byte_map(page, offset);
            *map = COUNT_CONTINUED;
            cont_byte_unmap(map);
        }
        ret = true;
    } else {
        BUG_ON(count != COUNT_CONTINUED);
        // Find the digit to decrement.
        while (*map == COUNT_CONTINUED) {
            cont_byte_unmap(map);
            page = list_next_page(page);
            map = cont_byte_map(page, offset);
        }
        BUG_ON(*map == 0);
        *map -= 1;
        if (*map == 0)
            count = 0;
        cont_byte_unmap(map);
        while ((page = list_prev_page(page)) != head) {
            map = cont_byte_map(page, offset);
            *map = SWAP_CONT_MAX | count;
            count = COUNT_CONTINUED;
            cont_byte_unmap(map);
        }
        ret = count == COUNT_CONTINUED;
    }
out:
    spin_unlock(&si->cont_lock);
    return ret;
}

int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask)
{
    struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM);
    struct swap_info_struct *si = get_swap_device(entry);
    struct swap_cluster_info *ci;
    struct page *head, *list_page;
    unsigned long offset = swp_offset(entry);
    unsigned char count;
    int ret = 0;

    if (!si)
        goto outer; // swapoff took the area: nothing to count any more
    spin_lock(&si->lock);
    ci = lock_cluster(si, offset);
    count = swap_count(si->swap_map[offset]);
    if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX)
        goto out; // someone else made room already
    if (!page) {
        ret = -ENOMEM;
        goto out;
    }
    head = swap_map_head_page(si, offset);
    spin_lock(&si->cont_lock);
    if (!page_private(head)) {
        INIT_LIST_HEAD(&head->lru);
        set_page_private(head, SWP_CONTINUED);
        si->flags |= SWP_CONTINUED;
    }
    list_for_each_entry(list_page, &head->lru, lru)
    {
        // A digit below its maximum, or a chain that stops here, has
        // room: the new page is not needed.
        if (!(count & COUNT_CONTINUED))
            goto out_unlock_cont;
        unsigned char *map = cont_byte_map(list_page, offset);
        count = *map;
        cont_byte_unmap(map);
        if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX)
            goto out_unlock_cont;
    }
    list_add_tail(&page->lru, &head->lru);
    page = nullptr;
out_unlock_cont:
    spin_unlock(&si->cont_lock);
out:
    unlock_cluster(ci);
    spin_unlock(&si->lock);
    put_swap_device(si);
outer:
    if (page)
        __free_page(page);
    return ret;
}

void free_swap_continuations(struct swap_info_struct *si)
{
    if (!(si->flags & SWP_CONTINUED))
        return;
    for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
        struct page *head = swap_map_head_page(si, offset);
        if (page_private(head)) {
            struct page *page, *next;
            list_for_each_entry_safe(page, next, &head->lru, lru)
            {
                list_del(&page->lru);
                __free_page(page);
            }
            set_page_private(head, 0);
        }
    }
    si->flags &= ~SWP_CONTINUED;
}

int __swap_duplicate(swp_entry_t entry, unsigned char usage)
{
    struct swap_info_struct *si = swp_swap_info(entry);
    unsigned long offset = swp_offset(entry);
    int err = 0;

    struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
    unsigned char count = si->swap_map[offset];
    unsigned char has_cache;
    // Readahead may try the header or a bad block.
    if (unlikely(swap_count(count) == SWAP_MAP_BAD)) {
        err = -ENOENT;
        goto unlock_out;
    }
    {
        has_cache = count & SWAP_HAS_CACHE;
        count &= ~SWAP_HAS_CACHE;
        if (usage == SWAP_HAS_CACHE) {
            if (!has_cache && count)
                has_cache = SWAP_HAS_CACHE;
            else if (has_cache)
                err = -EEXIST;
            else
                err = -ENOENT;
        } else if (count || has_cache) {
            if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX)
                count += usage;
            else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX)
                err = -EINVAL;
            else if (swap_count_continued(si, offset, count))
                count = COUNT_CONTINUED;
            else
                err = -ENOMEM;
        } else {
            err = -ENOENT;
        }
        WRITE_ONCE(si->swap_map[offset], count | has_cache);
    }
unlock_out:
    unlock_cluster_or_swap_info(si, ci);
    return err;
}

int swap_duplicate(swp_entry_t entry)
{
    int err = 0;
    while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
        err = add_swap_count_continuation(entry, GFP_ATOMIC);
    return err;
}

int swapcache_prepare(swp_entry_t entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

void swap_shmem_alloc(swp_entry_t entry) { __swap_duplicate(entry, SWAP_MAP_SHMEM); }

unsigned char __swap_entry_free_locked(struct swap_info_struct *si, unsigned long offset, unsigned char usage)
{
    unsigned char count = si->swap_map[offset];
    unsigned char has_cache = count & SWAP_HAS_CACHE;
    count &= ~SWAP_HAS_CACHE;

    if (usage == SWAP_HAS_CACHE) {
        BUG_ON(!has_cache);
        has_cache = 0;
    } else if (count == SWAP_MAP_SHMEM) {
        // tmpfs holds exactly one reference.
        count = 0;
    } else if ((count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
        if (count == COUNT_CONTINUED) {
            if (swap_count_continued(si, offset, count))
                count = SWAP_MAP_MAX | COUNT_CONTINUED;
            else
                count = SWAP_MAP_MAX;
        } else {
            count--;
        }
    }
    usage = count | has_cache;
    // The last reference gone: the slot stays reserved until handed back.
    WRITE_ONCE(si->swap_map[offset], usage ? usage : SWAP_HAS_CACHE);
    return usage;
}

static unsigned char __swap_entry_free(struct swap_info_struct *si, swp_entry_t entry)
{
    unsigned long offset = swp_offset(entry);
    struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
    unsigned char usage = __swap_entry_free_locked(si, offset, 1);
    unlock_cluster_or_swap_info(si, ci);
    if (!usage)
        free_swap_slot(entry);
    return usage;
}

void swap_free(swp_entry_t entry)
{
    struct swap_info_struct *si = _swap_info_get(entry);
    if (si)
        __swap_entry_free(si, entry);
}

static void drop_cache_bit(struct swap_info_struct *si, swp_entry_t entry)
{
    unsigned long offset = swp_offset(entry);
    struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
    unsigned char usage = __swap_entry_free_locked(si, offset, SWAP_HAS_CACHE);
    unlock_cluster_or_swap_info(si, ci);
    if (!usage)
        free_swap_slot(entry);
}

void put_swap_folio(struct folio *folio, swp_entry_t entry)
{
    struct swap_info_struct *si = _swap_info_get(entry);
    if (si)
        drop_cache_bit(si, entry);
}

void swapcache_clear(struct swap_info_struct *si, swp_entry_t entry) { drop_cache_bit(si, entry); }

int __swap_count(swp_entry_t entry)
{
    struct swap_info_struct *si = swp_swap_info(entry);
    return swap_count(READ_ONCE(si->swap_map[swp_offset(entry)]));
}

int swap_swapcount(struct swap_info_struct *si, swp_entry_t entry)
{
    unsigned long offset = swp_offset(entry);
    struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
    int count = swap_count(si->swap_map[offset]);
    unlock_cluster_or_swap_info(si, ci);
    return count;
}

int swp_swapcount(swp_entry_t entry)
{
    struct swap_info_struct *si = _swap_info_get(entry);
    if (!si)
        return 0;
    unsigned long offset = swp_offset(entry);
    struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
    unsigned char count = swap_count(si->swap_map[offset]);
    int total = count;
    if (count & COUNT_CONTINUED) {
        total = count & ~COUNT_CONTINUED;
        int n = SWAP_MAP_MAX + 1;
        struct page *head = swap_map_head_page(si, offset);
        struct page *page = head;
        spin_lock(&si->cont_lock);
        do {
            page = list_next_page(page);
            unsigned char *map = cont_byte_map(page, offset);
            count = *map;
            cont_byte_unmap(map);
            total += (count & ~COUNT_CONTINUED) * n;
            n *= SWAP_CONT_MAX + 1;
        } while (count & COUNT_CONTINUED);
        spin_unlock(&si->cont_lock);
    }
    unlock_cluster_or_swap_info(si, ci);
    return total;
}

bool folio_swapped(struct folio *folio)
{
    swp_entry_t entry{folio->swap};
    struct swap_info_struct *si = _swap_info_get(entry);
    if (!si)
        return false;
    return swap_swapcount(si, entry) != 0;
}

bool folio_free_swap(struct folio *folio)
{
    BUG_ON(!folio_test_locked(folio));
    if (!PageSwapCache(&folio->page))
        return false;
    if (PageWriteback(&folio->page))
        return false;
    if (folio_swapped(folio))
        return false;
    delete_from_swap_cache(folio);
    folio_mark_dirty(folio);
    return true;
}

int __try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset, unsigned long flags)
{
    swp_entry_t entry = swp_entry(si->type, offset);
    struct folio *folio = filemap_get_folio(swap_address_space(entry), offset);
    int ret = 0;
    if (IS_ERR(folio))
        return 0;
    // Callers may hold another folio's lock: never wait for this one.
    if (folio_trylock(folio)) {
        if ((flags & TTRS_ANYWAY) || ((flags & TTRS_UNMAPPED) && !folio_mapped(folio)) ||
            ((flags & TTRS_FULL) && vm_swap_full()))
            ret = folio_free_swap(folio);
        folio_unlock(folio);
    }
    folio_put(folio);
    return ret;
}

void free_swap_and_cache(swp_entry_t entry)
{
    if (non_swap_entry(entry))
        return;
    struct swap_info_struct *si = get_swap_device(entry);
    if (!si)
        return;
    unsigned long offset = swp_offset(entry);
    if (WARN_ON(READ_ONCE(si->swap_map[offset]) == 0)) {
        put_swap_device(si);
        return;
    }
    unsigned char count = __swap_entry_free(si, entry);
    if (count == SWAP_HAS_CACHE) {
        struct swap_cluster_info *ci = lock_cluster_or_swap_info(si, offset);
        bool only_cache = !swap_count(si->swap_map[offset]);
        unlock_cluster_or_swap_info(si, ci);
        if (only_cache)
            __try_to_reclaim_swap(si, offset, TTRS_UNMAPPED | TTRS_FULL);
    }
    put_swap_device(si);
}
