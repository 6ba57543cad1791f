// Starting and waiting for writeback of a mapping's byte ranges, and
// reporting write-back errors: once to the first caller through the
// mapping's flags, once to every opener through the error sequence.
#include <norix/pagemap.h>
#include <norix/rmap.h>
#include <norix/pagevec.h>
#include <norix/writeback.h>
#include <norix/readahead.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/timer.h>
#include <norix/blkdev.h>
#include <norix/jiffies.h>

#define LLONG_MAX_ 0x7fffffffffffffffLL

bool mapping_can_writeback(struct address_space *mapping)
{
    return inode_to_bdi(mapping->host)->capabilities & BDI_CAP_WRITEBACK;
}

unsigned int mapping_ra_pages(struct address_space *mapping)
{
    return (unsigned int)inode_to_bdi(mapping->host)->ra_pages;
}

unsigned int mapping_io_pages(struct address_space *mapping)
{
    return (unsigned int)inode_to_bdi(mapping->host)->io_pages;
}

void __filemap_set_wb_err(struct address_space *mapping, int err) { errseq_set(&mapping->wb_err, err); }

void mapping_set_error(struct address_space *mapping, int error)
{
    if (likely(!error))
        return;
    __filemap_set_wb_err(mapping, error);
    if (error == -ENOSPC)
        set_bit(AS_ENOSPC, &mapping->flags);
    else
        set_bit(AS_EIO, &mapping->flags);
}

int filemap_check_errors(struct address_space *mapping)
{
    int ret = 0;
    // The plain tests keep the common case from dirtying the line.
    if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
        ret = -ENOSPC;
    if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
        ret = -EIO;
    return ret;
}

static int filemap_check_and_keep_errors(struct address_space *mapping)
{
    if (test_bit(AS_EIO, &mapping->flags))
        return -EIO;
    if (test_bit(AS_ENOSPC, &mapping->flags))
        return -ENOSPC;
    return 0;
}

int file_check_and_advance_wb_err(struct file *file)
{
    int err = 0;
    errseq_t old = READ_ONCE(file->f_wb_err);
    struct address_space *mapping = file->f_mapping;

    if (errseq_check(&mapping->wb_err, old)) {
        spin_lock(&file->f_lock);
        old = file->f_wb_err;
        err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
        spin_unlock(&file->f_lock);
    }
    // Leave the flags as the legacy check would.
    clear_bit(AS_EIO, &mapping->flags);
    clear_bit(AS_ENOSPC, &mapping->flags);
    return err;
}

// ---------------------------------------------------------------------------
// Dirty and writeback state of folios.

// The dirty and writeback counters of a folio's node and zone.
static void folio_mod_state(struct folio *folio, enum node_stat_item item, long nr)
{
    mod_node_page_state(page_pgdat(&folio->page), item, nr);
}
static void folio_mod_write_pending(struct folio *folio, long nr)
{
    mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
}

// A folio became dirty in a mapping whose device writes back.
static void folio_account_dirtied(struct folio *folio, struct address_space *mapping)
{
    if (!mapping_can_writeback(mapping))
        return;
    struct bdi_writeback *wb = inode_to_wb(mapping->host);
    long nr = folio_nr_pages(folio);
    folio_mod_state(folio, NR_FILE_DIRTY, nr);
    folio_mod_write_pending(folio, nr);
    folio_mod_state(folio, NR_DIRTIED, nr);
    wb_stat_mod(wb, WB_RECLAIMABLE, nr);
    wb_stat_mod(wb, WB_DIRTIED, nr);
    current->ioac.write_bytes += (u64)nr * PAGE_SIZE;
    dirty_throttle_account_dirtied(nr);
}

void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb)
{
    long nr = folio_nr_pages(folio);
    folio_mod_state(folio, NR_FILE_DIRTY, -nr);
    folio_mod_write_pending(folio, -nr);
    wb_stat_mod(wb, WB_RECLAIMABLE, -nr);
    current->ioac.cancelled_write_bytes += (u64)nr * PAGE_SIZE;
}

// A dirty folio leaves the cache or is cleaned without being written.
void __folio_cancel_dirty(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    if (mapping && !folio_test_anon(folio) && mapping_can_writeback(mapping)) {
        if (test_and_clear_bit(PG_dirty, &folio->page.flags))
            folio_account_cleaned(folio, inode_to_wb(mapping->host));
    } else {
        ClearPageDirty(&folio->page);
    }
}

void __folio_mark_dirty(struct folio *folio, struct address_space *mapping, int warn)
{
    unsigned long flags;
    xa_lock_irqsave(&mapping->i_pages, flags);
    // Truncation may have taken the folio away meanwhile: it stays dirty
    // but is neither accounted nor marked.
    if (folio->mapping == mapping) {
        WARN_ON_ONCE(warn && !PageUptodate(&folio->page));
        folio_account_dirtied(folio, mapping);
        __xa_set_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_DIRTY);
    }
    xa_unlock_irqrestore(&mapping->i_pages, flags);
}

bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
    if (test_and_set_bit(PG_dirty, &folio->page.flags))
        return false;
    __folio_mark_dirty(folio, mapping, !PagePrivate(&folio->page));
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return true;
}

bool folio_clear_dirty_for_io(struct folio *folio)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    bool accounted = mapping && !folio_test_anon(folio) && mapping_can_writeback(mapping);
    // Shared mappings may have written it without a fault since it was
    // dirtied: they are write-protected so that the next write dirties it
    // again, and what they wrote is part of this writeback.
    if (accounted && folio_mkclean(folio))
        folio_mark_dirty(folio);
    if (!test_and_clear_bit(PG_dirty, &folio->page.flags))
        return false;
    if (mapping && !folio_test_anon(folio)) {
        unsigned long flags;
        xa_lock_irqsave(&mapping->i_pages, flags);
        __xa_clear_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_DIRTY);
        xa_unlock_irqrestore(&mapping->i_pages, flags);
    }
    if (accounted) {
        long nr = folio_nr_pages(folio);
        folio_mod_state(folio, NR_FILE_DIRTY, -nr);
        folio_mod_write_pending(folio, -nr);
        wb_stat_mod(inode_to_wb(mapping->host), WB_RECLAIMABLE, -nr);
    }
    return true;
}

bool __folio_start_writeback(struct folio *folio, bool keep_write)
{
    struct address_space *mapping = folio_raw_mapping(folio);
    long nr = folio_nr_pages(folio);
    bool was;
    if (mapping && !folio_test_anon(folio) && !test_bit(AS_NO_WRITEBACK_TAGS, &mapping->flags)) {
        unsigned long flags;
        xa_lock_irqsave(&mapping->i_pages, flags);
        was = test_and_set_bit(PG_writeback, &folio->page.flags);
        if (!was) {
            bool tagged = xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK);
            __xa_set_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_WRITEBACK);
            struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
            if (bdi->capabilities & BDI_CAP_WRITEBACK_ACCT) {
                struct bdi_writeback *wb = inode_to_wb(mapping->host);
                wb_stat_mod(wb, WB_WRITEBACK, nr);
                if (!tagged)
                    atomic_inc(&wb->writeback_inodes);
            }
            // The first page under writeback puts the inode where sync
            // waits for it.
            if (!tagged && mapping->host && mapping->host->i_sb)
                sb_mark_inode_writeback(mapping->host);
        }
        if (!PageDirty(&folio->page))
            __xa_clear_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_DIRTY);
        if (!keep_write)
            __xa_clear_mark(&mapping->i_pages, folio->index, PAGECACHE_TAG_TOWRITE);
        xa_unlock_irqrestore(&mapping->i_pages, flags);
    } else {
        was = test_and_set_bit(PG_writeback, &folio->page.flags);
    }
    if (!was) {
        folio_mod_state(folio, NR_WRITEBACK, nr);
        folio_mod_write_pending(folio, nr);
    }
    return was;
}

bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio)
{
    struct address_space *mapping = folio->mapping;
    long nr = folio_nr_pages(folio);
    wbc->pages_skipped += nr;
    bool ret = filemap_dirty_folio(mapping, folio);
    // Dirtied before and counted then: count it dirty again, not dirtied.
    if (mapping && mapping_can_writeback(mapping)) {
        current->nr_dirtied -= (int)nr;
        folio_mod_state(folio, NR_DIRTIED, -nr);
        wb_stat_mod(inode_to_wb(mapping->host), WB_DIRTIED, -nr);
    }
    return ret;
}

bool noop_dirty_folio(struct address_space *mapping, struct folio *folio)
{
    return !test_and_set_bit(PG_dirty, &folio->page.flags);
}

int set_page_dirty_lock(struct page *page)
{
    struct folio *folio = page_folio(page);
    folio_lock(folio);
    int ret = folio_mark_dirty(folio);
    folio_unlock(folio);
    return ret;
}

// Mark the dirty folios of a range to be written by this pass: folios
// dirtied meanwhile wait for the next one, so an integrity sync ends.
void tag_pages_for_writeback(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    XA_STATE(xas, &mapping->i_pages, start);
    unsigned int tagged = 0;
    void *folio;

    xas_lock_irq(&xas);
    xas_for_each_marked(&xas, folio, end, PAGECACHE_TAG_DIRTY) {
        xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
        if (++tagged % 4096)
            continue;
        xas_pause(&xas);
        xas_unlock_irq(&xas);
        xas_lock_irq(&xas);
    }
    xas_unlock_irq(&xas);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
                      void *data)
{
    struct folio_batch fbatch;
    pgoff_t index, end, done_index;
    bool range_whole = false, done = false;
    xa_mark_t tag;
    int ret = 0;

    folio_batch_init(&fbatch);
    if (wbc->range_cyclic) {
        index = mapping->writeback_index;
        end = (pgoff_t)-1;
    } else {
        index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
        end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
        range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX_;
    }
    if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) {
        tag_pages_for_writeback(mapping, index, end);
        tag = PAGECACHE_TAG_TOWRITE;
    } else {
        tag = PAGECACHE_TAG_DIRTY;
    }
    done_index = index;

    while (!done && index <= end) {
        unsigned int nr = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
        if (!nr)
            break;
        for (unsigned int i = 0; i < nr; i++) {
            struct folio *folio = fbatch.folios[i];
            done_index = folio->index;
            folio_lock(folio);
            if (unlikely(folio->mapping != mapping) || !PageDirty(&folio->page)) {
                folio_unlock(folio);
                continue;
            }
            if (PageWriteback(&folio->page)) {
                if (wbc->sync_mode == WB_SYNC_NONE) {
                    folio_unlock(folio);
                    continue;
                }
                folio_wait_writeback(folio);
            }
            if (!folio_clear_dirty_for_io(folio)) {
                folio_unlock(folio);
                continue;
            }
            int error = writepage(folio, wbc, data);
            if (unlikely(error)) {
                if (error == AOP_WRITEPAGE_ACTIVATE) {
                    folio_unlock(folio);
                    error = 0;
                } else if (wbc->sync_mode != WB_SYNC_ALL) {
                    ret = error;
                    done_index = folio_next_index(folio);
                    done = true;
                    break;
                }
                if (!ret)
                    ret = error;
            }
            wbc->nr_to_write -= folio_nr_pages(folio);
            if (wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done = true;
                break;
            }
        }
        folio_batch_release(&fbatch);
        if (!index)
            break;
    }

    // A cyclic pass that reached the end starts over from the beginning.
    if (wbc->range_cyclic && !done)
        done_index = 0;
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = done_index;
    return ret;
}

// A failed write is remembered in the mapping for fsync, and in its file
// system for syncfs, to report.
static int writepage_cb(struct folio *folio, struct writeback_control *wbc, void *data)
{
    auto *mapping = (struct address_space *)data;
    int ret = mapping->a_ops->writepage(&folio->page, wbc);
    if (ret && ret != AOP_WRITEPAGE_ACTIVATE) {
        mapping_set_error(mapping, ret);
        if (mapping->host && mapping->host->i_sb)
            errseq_set(&mapping->host->i_sb->s_wb_err, ret);
    }
    return ret;
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    int ret;

    if (wbc->nr_to_write <= 0)
        return 0;
    struct bdi_writeback *wb = wbc->wb ? wbc->wb : &inode_to_bdi(mapping->host)->wb;

    // A new bandwidth sample starts when the context was idle a while.
    if (time_is_before_jiffies(READ_ONCE(wb->bw_time_stamp) + HZ) && !atomic_read(&wb->writeback_inodes)) {
        spin_lock(&wb->list_lock);
        wb->dirtied_stamp = (unsigned long)wb_stat(wb, WB_DIRTIED);
        wb->written_stamp = (unsigned long)wb_stat(wb, WB_WRITTEN);
        WRITE_ONCE(wb->bw_time_stamp, jiffies);
        spin_unlock(&wb->list_lock);
    }

    for (;;) {
        if (mapping->a_ops->writepages) {
            ret = mapping->a_ops->writepages(mapping, wbc);
        } else if (mapping->a_ops->writepage) {
            struct blk_plug plug;
            blk_start_plug(&plug);
            ret = write_cache_pages(mapping, wbc, writepage_cb, mapping);
            blk_finish_plug(&plug);
        } else {
            ret = 0;
        }
        if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
            break;
        // Integrity writeback must finish: give reclaim a moment (as long
        // as reclaim waits for writeback to progress), then retry.
        schedule_timeout_uninterruptible(HZ / 10);
    }
    if (time_is_before_jiffies(READ_ONCE(wb->bw_time_stamp) + HZ / 5))
        wb_update_bandwidth(wb);
    return ret;
}

int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc)
{
    if (!mapping_can_writeback(mapping) || !xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY))
        return 0;
    return do_writepages(mapping, wbc);
}

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
    wbc.nr_to_write = 0x7fffffff;
    wbc.range_start = start;
    wbc.range_end = end;
    return filemap_fdatawrite_wbc(mapping, &wbc);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_fdatawrite(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_, WB_SYNC_NONE);
}

static void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    pgoff_t index = (pgoff_t)(start_byte >> PAGE_SHIFT);
    pgoff_t end = (pgoff_t)(end_byte >> PAGE_SHIFT);
    struct folio_batch fbatch;

    folio_batch_init(&fbatch);
    while (index <= end) {
        unsigned nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK, &fbatch);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct folio *folio = fbatch.folios[i];
            folio_wait_writeback(folio);
            ClearPageError(&folio->page);
        }
        folio_batch_release(&fbatch);
        if (!index)
            break;
    }
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    __filemap_fdatawait_range(mapping, start_byte, end_byte);
    return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    __filemap_fdatawait_range(mapping, start_byte, end_byte);
    return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(struct address_space *mapping)
{
    return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX_);
}

int file_fdatawait_range(struct file *file, loff_t start_byte, loff_t end_byte)
{
    __filemap_fdatawait_range(file->f_mapping, start_byte, end_byte);
    return file_check_and_advance_wb_err(file);
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    int err = 0, err2;

    if (lend < lstart)
        return 0;
    if (mapping->nrpages) {
        err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
        // -EIO means something is badly wrong: do not wait. Other errors
        // may leave pages partly submitted, which are waited for.
        if (err != -EIO)
            __filemap_fdatawait_range(mapping, lstart, lend);
    }
    err2 = filemap_check_errors(mapping);
    if (!err)
        err = err2;
    return err;
}

int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend)
{
    int err = 0, err2;
    struct address_space *mapping = file->f_mapping;

    if (lend < lstart)
        return 0;
    if (mapping->nrpages) {
        err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
        if (err != -EIO)
            __filemap_fdatawait_range(mapping, lstart, lend);
    }
    err2 = file_check_and_advance_wb_err(file);
    if (!err)
        err = err2;
    return err;
}
