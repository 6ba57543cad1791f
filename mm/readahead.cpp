// Readahead: reading file pages before they are asked for. A per-file
// window ramps up for sequential streams and stays at the request size
// for random reads; a mark inside the window starts the next one early.
#include <norix/pagemap.h>
#include <norix/readahead.h>
#include <norix/sched.h>
#include <norix/log2.h>
#include <norix/bug.h>

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
    ra->ra_pages = mapping_ra_pages(mapping);
    ra->prev_pos = -1;
}

void shrink_readahead_size_eio(struct file_ra_state *ra) { ra->ra_pages /= 4; }

// Hand the next folio of the batch out, locked, consuming the previous.
struct folio *__readahead_folio(struct readahead_control *ractl)
{
    struct folio *folio;

    BUG_ON(ractl->_batch_count > ractl->_nr_pages);
    ractl->_nr_pages -= ractl->_batch_count;
    ractl->_index += ractl->_batch_count;
    if (!ractl->_nr_pages) {
        ractl->_batch_count = 0;
        return nullptr;
    }
    folio = (struct folio *)xa_load(&ractl->mapping->i_pages, ractl->_index);
    BUG_ON(!folio || !folio_test_locked(folio));
    ractl->_batch_count = (unsigned int)folio_nr_pages(folio);
    return folio;
}

static void read_pages(struct readahead_control *rac)
{
    const struct address_space_operations *aops = rac->mapping->a_ops;
    struct folio *folio;

    if (!readahead_count(rac))
        return;

    if (aops->readahead) {
        aops->readahead(rac);
        // Folios the file system left are dropped: an unread folio in the
        // lookahead is not left behind not up to date.
        while ((folio = readahead_folio(rac)) != nullptr) {
            unsigned long nr = (unsigned long)folio_nr_pages(folio);
            folio_get(folio);
            rac->ra->size -= (unsigned int)nr;
            if (rac->ra->async_size >= nr) {
                rac->ra->async_size -= (unsigned int)nr;
                filemap_remove_folio(folio);
            }
            folio_unlock(folio);
            folio_put(folio);
        }
    } else {
        while ((folio = readahead_folio(rac)) != nullptr)
            aops->read_folio(rac->file, folio);
    }
    BUG_ON(readahead_count(rac));
    rac->_workingset = false;
}

void page_cache_ra_unbounded(struct readahead_control *ractl, unsigned long nr_to_read,
                             unsigned long lookahead_size)
{
    struct address_space *mapping = ractl->mapping;
    unsigned long index = readahead_index(ractl);
    gfp_t gfp_mask = readahead_gfp_mask(mapping);
    unsigned long i;

    // The batch holds locked folios not yet submitted: reclaim must not
    // wait on file-system work.
    unsigned int nofs = current->flags & PF_MEMALLOC_NOFS;
    current->flags |= PF_MEMALLOC_NOFS;
    filemap_invalidate_lock_shared(mapping);
    for (i = 0; i < nr_to_read; i++) {
        struct folio *folio = (struct folio *)xa_load(&mapping->i_pages, index + i);

        if (folio && !xa_is_value(folio)) {
            // Already cached: submit what we have and step over it.
            read_pages(ractl);
            ractl->_index++;
            i = ractl->_index + ractl->_nr_pages - index - 1;
            continue;
        }

        folio = filemap_alloc_folio(gfp_mask, 0);
        if (!folio)
            break;
        if (filemap_add_folio(mapping, folio, index + i, gfp_mask) < 0) {
            folio_put(folio);
            read_pages(ractl);
            ractl->_index++;
            i = ractl->_index + ractl->_nr_pages - index - 1;
            continue;
        }
        if (i == nr_to_read - lookahead_size)
            folio_set_readahead(folio);
        ractl->_workingset |= PageWorkingset(&folio->page);
        ractl->_nr_pages++;
    }

    // Errors are not reported: whoever needs a page left not up to date
    // reads it again.
    read_pages(ractl);
    filemap_invalidate_unlock_shared(mapping);
    current->flags = (current->flags & ~PF_MEMALLOC_NOFS) | nofs;
}

void do_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read, unsigned long lookahead_size)
{
    struct inode *inode = ractl->mapping->host;
    unsigned long index = readahead_index(ractl);
    loff_t isize = i_size_read(inode);
    pgoff_t end_index;

    if (isize == 0)
        return;
    end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
    if (index > end_index)
        return;
    // Do not read past the end of the file.
    if (nr_to_read > end_index - index)
        nr_to_read = end_index - index + 1;
    page_cache_ra_unbounded(ractl, nr_to_read, lookahead_size);
}

void force_page_cache_ra(struct readahead_control *ractl, unsigned long nr_to_read)
{
    struct address_space *mapping = ractl->mapping;
    struct file_ra_state *ra = ractl->ra;
    unsigned long max_pages, index;

    if (unlikely(!mapping->a_ops->read_folio && !mapping->a_ops->readahead))
        return;

    index = readahead_index(ractl);
    max_pages = max_t(unsigned long, mapping_io_pages(mapping), ra->ra_pages);
    nr_to_read = min_t(unsigned long, nr_to_read, max_pages);
    while (nr_to_read) {
        unsigned long this_chunk = (2 * 1024 * 1024) / PAGE_SIZE;
        if (this_chunk > nr_to_read)
            this_chunk = nr_to_read;
        ractl->_index = index;
        do_page_cache_ra(ractl, this_chunk, 0);
        index += this_chunk;
        nr_to_read -= this_chunk;
    }
}

// The first window of a stream: four times the request while small.
unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = roundup_pow_of_two(size);

    if (newsize <= max / 32)
        newsize = newsize * 4;
    else if (newsize <= max / 4)
        newsize = newsize * 2;
    else
        newsize = max;
    return newsize;
}

// The next window: fourfold while small, then twofold, up to max.
unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
    unsigned long cur = ra->size;

    if (cur < max / 16)
        return 4 * cur;
    if (cur <= max / 2)
        return 2 * cur;
    return max;
}

// Pages cached just before index, as evidence of a stream.
static pgoff_t count_history_pages(struct address_space *mapping, pgoff_t index, unsigned long max)
{
    pgoff_t head;

    rcu_read_lock();
    head = page_cache_prev_miss(mapping, index - 1, max);
    rcu_read_unlock();
    return index - 1 - head;
}

static int try_context_readahead(struct address_space *mapping, struct file_ra_state *ra, pgoff_t index,
                                 unsigned long req_size, unsigned long max)
{
    pgoff_t size = count_history_pages(mapping, index, max);

    // Too little history: a random read.
    if (size <= req_size)
        return 0;
    // Everything from the start of the file is cached: a long stream.
    if (size >= index)
        size *= 2;
    ra->start = index;
    ra->size = (unsigned int)min(size + req_size, max);
    ra->async_size = 1;
    return 1;
}

void page_cache_ra_order(struct readahead_control *ractl, struct file_ra_state *ra, unsigned int new_order)
{
    do_page_cache_ra(ractl, ra->size, ra->async_size);
}

static void ondemand_readahead(struct readahead_control *ractl, struct folio *folio, unsigned long req_size)
{
    struct file_ra_state *ra = ractl->ra;
    unsigned long max_pages = ra->ra_pages;
    unsigned long index = readahead_index(ractl);
    pgoff_t expected, prev_index;
    unsigned int order = 0;

    // An oversized read may use the device's optimal size.
    if (req_size > max_pages && mapping_io_pages(ractl->mapping) > max_pages)
        max_pages = min(req_size, (unsigned long)mapping_io_pages(ractl->mapping));

    if (!index)
        goto initial_readahead;

    // A hit on the mark, or the next page after the window: ramp up.
    expected = ra->start + ra->size - ra->async_size;
    if (index == expected || index == (ra->start + ra->size)) {
        ra->start += ra->size;
        ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
        ra->async_size = ra->size;
        goto readit;
    }

    // A marked folio that does not match the window (two interleaved
    // streams): continue after what is already cached.
    if (folio) {
        pgoff_t start;

        rcu_read_lock();
        start = page_cache_next_miss(ractl->mapping, index + 1, max_pages);
        rcu_read_unlock();
        if (!start || start - index > max_pages)
            return;
        ra->start = start;
        ra->size = (unsigned int)(start - index); // the old lookahead
        ra->size += (unsigned int)req_size;
        ra->size = (unsigned int)get_next_ra_size(ra, max_pages);
        ra->async_size = ra->size;
        goto readit;
    }

    // Synchronous misses from here on.
    if (req_size > max_pages)
        goto initial_readahead;

    // The same page as the previous read, or the one after it.
    prev_index = (pgoff_t)((unsigned long long)ra->prev_pos >> PAGE_SHIFT);
    if (index - prev_index <= 1UL)
        goto initial_readahead;

    // Context readahead: a stream without state of its own.
    if (try_context_readahead(ractl->mapping, ra, index, req_size, max_pages))
        goto readit;

    // A random read: read only what was asked for.
    do_page_cache_ra(ractl, req_size, 0);
    return;

initial_readahead:
    ra->start = index;
    ra->size = (unsigned int)get_init_ra_size(req_size, max_pages);
    ra->async_size = ra->size > req_size ? ra->size - (unsigned int)req_size : ra->size;

readit:
    // This read would hit its own mark at once: merge the next window now.
    if (index == ra->start && ra->size == ra->async_size) {
        unsigned long add_pages = get_next_ra_size(ra, max_pages);
        if (ra->size + add_pages <= max_pages) {
            ra->async_size = (unsigned int)add_pages;
            ra->size += (unsigned int)add_pages;
        } else {
            ra->size = (unsigned int)max_pages;
            ra->async_size = (unsigned int)(max_pages >> 1);
        }
    }
    ractl->_index = ra->start;
    page_cache_ra_order(ractl, ra, order);
}

void page_cache_sync_ra(struct readahead_control *ractl, unsigned long req_count)
{
    bool do_forced_ra = ractl->file && (ractl->file->f_mode & FMODE_RANDOM);

    // Even with readahead off, the requested page is needed to satisfy the
    // read.
    if (!ractl->ra->ra_pages) {
        if (!ractl->file)
            return;
        req_count = 1;
        do_forced_ra = true;
    }
    if (do_forced_ra) {
        force_page_cache_ra(ractl, req_count);
        return;
    }
    ondemand_readahead(ractl, nullptr, req_count);
}

void page_cache_async_ra(struct readahead_control *ractl, struct folio *folio, unsigned long req_count)
{
    if (!ractl->ra->ra_pages)
        return;
    // Under writeback the bit means reclaim, not a readahead mark.
    if (PageWriteback(&folio->page))
        return;
    folio_clear_readahead(folio);
    ondemand_readahead(ractl, folio, req_count);
}

void readahead_expand(struct readahead_control *ractl, loff_t new_start, size_t new_len)
{
    struct address_space *mapping = ractl->mapping;
    struct file_ra_state *ra = ractl->ra;
    pgoff_t new_index, new_nr_pages;
    gfp_t gfp_mask = readahead_gfp_mask(mapping);

    new_index = (pgoff_t)(new_start >> PAGE_SHIFT);

    // Widen at the lower edge.
    while (ractl->_index > new_index) {
        unsigned long index = ractl->_index - 1;
        struct folio *folio = (struct folio *)xa_load(&mapping->i_pages, index);

        if (folio && !xa_is_value(folio))
            return;
        folio = filemap_alloc_folio(gfp_mask, 0);
        if (!folio)
            return;
        if (filemap_add_folio(mapping, folio, index, gfp_mask) < 0) {
            folio_put(folio);
            return;
        }
        if (unlikely(PageWorkingset(&folio->page)) && !ractl->_workingset)
            ractl->_workingset = true;
        ractl->_nr_pages++;
        ractl->_index = folio->index;
    }

    new_len += (size_t)(new_start - readahead_pos(ractl));
    new_nr_pages = (pgoff_t)DIV_ROUND_UP(new_len, PAGE_SIZE);

    // Widen at the upper edge.
    while (ractl->_nr_pages < new_nr_pages) {
        unsigned long index = ractl->_index + ractl->_nr_pages;
        struct folio *folio = (struct folio *)xa_load(&mapping->i_pages, index);

        if (folio && !xa_is_value(folio))
            return;
        folio = filemap_alloc_folio(gfp_mask, 0);
        if (!folio)
            return;
        if (filemap_add_folio(mapping, folio, index, gfp_mask) < 0) {
            folio_put(folio);
            return;
        }
        if (unlikely(PageWorkingset(&folio->page)) && !ractl->_workingset)
            ractl->_workingset = true;
        ractl->_nr_pages++;
        if (ra) {
            ra->size++;
            ra->async_size++;
        }
    }
}
