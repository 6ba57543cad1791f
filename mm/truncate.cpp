// Taking folios out of the page cache: truncation (everything in a range,
// waiting for busy folios, zeroing partial pages at the edges) and the two
// strengths of invalidation.
#include <norix/pagemap.h>
#include <norix/pagevec.h>
#include <norix/writeback.h>
#include <norix/highmem.h>
#include <norix/sched.h>
#include <norix/bug.h>

void lru_add_drain(void);

// Clear the value entries of a batch from the mapping and keep only its
// folios. Shadow entries left by reclaim are the only value entries here.
static void truncate_folio_batch_exceptionals(struct address_space *mapping, struct folio_batch *fbatch,
                                              pgoff_t *indices)
{
    unsigned int i, j;
    bool any = false;

    for (i = 0; i < folio_batch_count(fbatch); i++) {
        if (xa_is_value(fbatch->folios[i])) {
            any = true;
            break;
        }
    }
    if (!any)
        return;

    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    for (j = i; i < folio_batch_count(fbatch); i++) {
        struct folio *folio = fbatch->folios[i];
        pgoff_t index = indices[i];
        if (!xa_is_value(folio)) {
            fbatch->folios[j++] = folio;
            continue;
        }
        XA_STATE(xas, &mapping->i_pages, index);
        if (xas_load(&xas) == (void *)folio)
            xas_store(&xas, nullptr);
    }
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    fbatch->nr = (unsigned char)j;
}

// Clear one value entry if it is still there.
static void clear_shadow_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
    XA_STATE(xas, &mapping->i_pages, index);
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    if (xas_load(&xas) == entry)
        xas_store(&xas, nullptr);
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
}

void folio_invalidate(struct folio *folio, size_t offset, size_t length)
{
    const struct address_space_operations *aops = folio->mapping->a_ops;
    if (aops->invalidate_folio)
        aops->invalidate_folio(folio, offset, length);
}

// Make a locked folio ready to leave the cache: no mapping, no private
// data, no dirty state.
static void truncate_cleanup_folio(struct folio *folio)
{
    if (folio_mapped(folio))
        unmap_mapping_folio(folio);
    if (folio_has_private(folio))
        folio_invalidate(folio, 0, folio_size(folio));
    // Some file systems dirty the folio again while invalidating it.
    __folio_cancel_dirty(folio);
    ClearPageMappedToDisk(&folio->page);
}

int truncate_inode_folio(struct address_space *mapping, struct folio *folio)
{
    if (folio->mapping != mapping)
        return -EIO;
    truncate_cleanup_folio(folio);
    filemap_remove_folio(folio);
    return 0;
}

bool truncate_inode_partial_folio(struct folio *folio, loff_t start, loff_t end)
{
    loff_t pos = folio_pos(folio);
    unsigned int offset, length;

    if (pos < start)
        offset = (unsigned int)(start - pos);
    else
        offset = 0;
    length = (unsigned int)folio_size(folio);
    if (pos + length <= (u64)end)
        length = length - offset;
    else
        length = (unsigned int)(end + 1 - pos - offset);

    folio_wait_writeback(folio);
    if (length == folio_size(folio)) {
        truncate_inode_folio(folio->mapping, folio);
        return true;
    }

    // Only part of the folio goes: zero it.
    folio_zero_range(folio, offset, length);
    if (folio_has_private(folio))
        folio_invalidate(folio, offset, length);
    return true;
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
    if (!mapping)
        return -EINVAL;
    // Only regular files can have their pages removed safely.
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_folio(mapping, page_folio(page));
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    pgoff_t start, end, index;
    pgoff_t indices[PAGEVEC_SIZE];
    struct folio_batch fbatch;
    struct folio *folio;
    bool same_folio;

    if (mapping_empty(mapping))
        return;

    // Whole pages from the first one after lstart to the one holding lend.
    start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (lend == -1)
        end = (pgoff_t)-1; // -1 is the end of the file; end is exclusive otherwise
    else
        end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);

    // First pass: what can be taken without sleeping on a folio.
    folio_batch_init(&fbatch);
    index = start;
    while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
        truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
            truncate_cleanup_folio(fbatch.folios[i]);
        delete_from_page_cache_batch(mapping, &fbatch);
        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
            folio_unlock(fbatch.folios[i]);
        folio_batch_release(&fbatch);
    }

    // The partial pages at the edges.
    same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
    folio = __filemap_get_folio(mapping, (pgoff_t)(lstart >> PAGE_SHIFT), FGF_LOCK, 0);
    if (!IS_ERR(folio)) {
        same_folio = lend < folio_pos(folio) + (loff_t)folio_size(folio);
        if (!truncate_inode_partial_folio(folio, lstart, lend)) {
            start = folio_next_index(folio);
            if (same_folio)
                end = folio->index;
        }
        folio_unlock(folio);
        folio_put(folio);
        folio = nullptr;
    }
    if (!same_folio) {
        folio = __filemap_get_folio(mapping, (pgoff_t)(lend >> PAGE_SHIFT), FGF_LOCK, 0);
        if (!IS_ERR(folio)) {
            if (!truncate_inode_partial_folio(folio, lstart, lend))
                end = folio->index;
            folio_unlock(folio);
            folio_put(folio);
        }
    }

    // Second pass: wait for whatever was busy or was inserted meanwhile.
    index = start;
    while (index < end) {
        if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
            // Nothing found at all: done. Something skipped: start again.
            if (index == start)
                break;
            index = start;
            continue;
        }
        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
            folio = fbatch.folios[i];
            if (xa_is_value(folio))
                continue;
            folio_lock(folio);
            folio_wait_writeback(folio);
            truncate_inode_folio(mapping, folio);
            folio_unlock(folio);
        }
        truncate_folio_batch_exceptionals(mapping, &fbatch, indices);
        folio_batch_release(&fbatch);
    }
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
    // From now on reclaim leaves no shadow entries in the mapping.
    set_bit(AS_EXITING, &mapping->flags);
    if (!mapping_empty(mapping)) {
        // Insertions and removals that started before the flag was visible
        // have finished once the lock has been taken once.
        xa_lock_irq(&mapping->i_pages);
        xa_unlock_irq(&mapping->i_pages);
    }
    truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t holebegin = (loff_t)PAGE_ALIGN((unsigned long long)newsize);

    // Private copies made between the two unmaps would otherwise survive.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
    loff_t oldsize = inode->i_size;

    i_size_write(inode, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(inode, oldsize, newsize);
    truncate_pagecache(inode, newsize);
}

void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
    // Blocks are pages here: no block straddles the old end inside a page.
    WARN_ON(to > inode->i_size);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t unmap_start = (loff_t)round_up((unsigned long long)lstart, PAGE_SIZE);
    loff_t unmap_end = (loff_t)round_down(1 + (unsigned long long)lend, PAGE_SIZE) - 1;

    // Private copies in the hole stay mapped.
    if ((u64)unmap_end > (u64)unmap_start)
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

// ---------------------------------------------------------------------------
// Invalidation.

long mapping_evict_folio(struct address_space *mapping, struct folio *folio)
{
    if (PageDirty(&folio->page) || PageWriteback(&folio->page))
        return 0;
    // Someone else uses it (a process mapping it, for instance).
    if (folio_ref_count(folio) > folio_nr_pages(folio) + (folio_has_private(folio) ? 1 : 0) + 1)
        return 0;
    if (!filemap_release_folio(folio, 0))
        return 0;
    return remove_mapping(mapping, folio);
}

unsigned long mapping_try_invalidate(struct address_space *mapping, pgoff_t start, pgoff_t end,
                                     unsigned long *nr_failed)
{
    pgoff_t indices[PAGEVEC_SIZE];
    struct folio_batch fbatch;
    pgoff_t index = start;
    unsigned long count = 0;

    folio_batch_init(&fbatch);
    while (find_lock_entries(mapping, &index, end, &fbatch, indices)) {
        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
            struct folio *folio = fbatch.folios[i];
            if (xa_is_value(folio)) {
                clear_shadow_entry(mapping, indices[i], folio);
                count++;
                continue;
            }
            long ret = mapping_evict_folio(mapping, folio);
            folio_unlock(folio);
            // Invalidation is a hint the folio is of no more interest.
            if (!ret) {
                deactivate_file_folio(folio);
                if (nr_failed)
                    (*nr_failed)++;
            }
            count += (unsigned long)ret;
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }
    return count;
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    return mapping_try_invalidate(mapping, start, end, nullptr);
}

// Remove a folio even with extra references; fails if it was dirtied again.
static int invalidate_complete_folio2(struct address_space *mapping, struct folio *folio)
{
    if (folio->mapping != mapping)
        return 0;
    if (!filemap_release_folio(folio, GFP_KERNEL))
        return 0;

    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->i_pages);
    if (PageDirty(&folio->page)) {
        xa_unlock_irq(&mapping->i_pages);
        spin_unlock(&mapping->host->i_lock);
        return 0;
    }
    BUG_ON(folio_has_private(folio));
    __filemap_remove_folio(folio, nullptr);
    xa_unlock_irq(&mapping->i_pages);
    spin_unlock(&mapping->host->i_lock);
    filemap_free_folio(mapping, folio);
    return 1;
}

static int folio_launder(struct address_space *mapping, struct folio *folio)
{
    if (!PageDirty(&folio->page))
        return 0;
    if (folio->mapping != mapping || !mapping->a_ops->launder_folio)
        return 0;
    return mapping->a_ops->launder_folio(folio);
}

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    pgoff_t indices[PAGEVEC_SIZE];
    struct folio_batch fbatch;
    pgoff_t index;
    int ret = 0;
    int did_range_unmap = 0;

    if (mapping_empty(mapping))
        return 0;

    folio_batch_init(&fbatch);
    index = start;
    while (find_get_entries(mapping, &index, end, &fbatch, indices)) {
        for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
            struct folio *folio = fbatch.folios[i];
            int ret2 = 0;

            // Value entries never fail.
            if (xa_is_value(folio)) {
                clear_shadow_entry(mapping, indices[i], folio);
                continue;
            }
            if (!did_range_unmap && folio_mapped(folio)) {
                // Unmap the whole rest of the range at once.
                unmap_mapping_pages(mapping, indices[i], (1 + end - indices[i]), false);
                did_range_unmap = 1;
            }
            folio_lock(folio);
            if (folio->mapping != mapping) {
                folio_unlock(folio);
                continue;
            }
            folio_wait_writeback(folio);
            if (folio_mapped(folio))
                unmap_mapping_folio(folio);
            BUG_ON(folio_mapped(folio));

            ret2 = folio_launder(mapping, folio);
            if (ret2 == 0) {
                if (!invalidate_complete_folio2(mapping, folio))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            folio_unlock(folio);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }
    return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
    return invalidate_inode_pages2_range(mapping, 0, (pgoff_t)-1);
}
