// Buffer heads: rings of block-sized buffers on page-cache folios, the
// lookup of device blocks with a per-CPU cache of recent hits, single-buffer
// I/O and its completions, and the release of buffers from clean folios.
#include <norix/buffer_head.h>
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/bio.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/mm.h>
#include <norix/mmzone.h>
#include <norix/slab.h>
#include <norix/percpu.h>
#include <norix/cpuhotplug.h>
#include <norix/irqflags.h>
#include <norix/preempt.h>
#include <norix/smp.h>
#include <norix/ratelimit.h>
#include <norix/log2.h>
#include <norix/init.h>
#include <norix/bug.h>

static struct kmem_cache *bh_cachep;
static unsigned long max_buffer_heads;
int buffer_heads_over_limit;

#define BH_LRU_SIZE 16

struct bh_lru {
    struct buffer_head *bhs[BH_LRU_SIZE];
};
static DEFINE_PER_CPU(struct bh_lru, bh_lrus);

struct bh_accounting {
    int nr;
    int ratelimit;
};
static DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

// ---- allocation ----

// Every 4096 allocations or frees on a CPU, the global count is redone.
static void recalc_bh_state(void)
{
    int tot = 0;
    int cpu;

    __this_cpu_inc(bh_accounting.ratelimit);
    if (__this_cpu_read(bh_accounting.ratelimit) - 1 < 4096)
        return;
    __this_cpu_write(bh_accounting.ratelimit, 0);
    for_each_online_cpu(cpu) tot += per_cpu(bh_accounting, cpu).nr;
    buffer_heads_over_limit = (tot > (long)max_buffer_heads);
}

struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
    auto *ret = static_cast<struct buffer_head *>(kmem_cache_zalloc(bh_cachep, gfp_flags));
    if (ret) {
        INIT_LIST_HEAD(&ret->b_assoc_buffers);
        spin_lock_init(&ret->b_uptodate_lock);
        preempt_disable();
        __this_cpu_inc(bh_accounting.nr);
        recalc_bh_state();
        preempt_enable();
    }
    return ret;
}

void free_buffer_head(struct buffer_head *bh)
{
    BUG_ON(!list_empty(&bh->b_assoc_buffers));
    kmem_cache_free(bh_cachep, bh);
    preempt_disable();
    __this_cpu_dec(bh_accounting.nr);
    recalc_bh_state();
    preempt_enable();
}

void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset)
{
    bh->b_folio = folio;
    BUG_ON(offset >= folio_size(folio));
    if (PageHighMem(&folio->page))
        bh->b_data = reinterpret_cast<char *>(offset);
    else
        bh->b_data = static_cast<char *>(folio_address(folio)) + offset;
}

struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, bool retry)
{
    struct buffer_head *bh, *head = nullptr;
    gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
    if (retry)
        gfp |= __GFP_NOFAIL;

    // Built from the end backwards, so the chain ascends by offset.
    long offset = (long)folio_size(folio);
    while ((offset -= (long)size) >= 0) {
        bh = alloc_buffer_head(gfp);
        if (!bh)
            goto no_grow;
        bh->b_this_page = head;
        bh->b_blocknr = (sector_t)-1;
        head = bh;
        bh->b_size = size;
        folio_set_bh(bh, folio, (unsigned long)offset);
    }
    return head;
no_grow:
    while (head) {
        bh = head;
        head = head->b_this_page;
        free_buffer_head(bh);
    }
    return nullptr;
}

struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry)
{
    return folio_alloc_buffers(page_folio(page), size, retry);
}

static void folio_attach_buffers(struct folio *folio, struct buffer_head *head)
{
    folio_get(folio);
    folio->private_ = head;
    SetPagePrivate(&folio->page);
}

static void folio_detach_buffers(struct folio *folio)
{
    ClearPagePrivate(&folio->page);
    folio->private_ = nullptr;
    folio_put(folio);
}

struct buffer_head *folio_create_empty_buffers(struct folio *folio, unsigned long blocksize,
                                               unsigned long b_state)
{
    struct buffer_head *bh, *head, *tail;

    head = folio_alloc_buffers(folio, blocksize, true);
    bh = head;
    do {
        bh->b_state |= b_state;
        tail = bh;
        bh = bh->b_this_page;
    } while (bh);
    tail->b_this_page = head;

    spin_lock(&folio->mapping->i_private_lock);
    if (PageUptodate(&folio->page) || PageDirty(&folio->page)) {
        bh = head;
        do {
            if (PageDirty(&folio->page))
                set_buffer_dirty(bh);
            if (PageUptodate(&folio->page))
                set_buffer_uptodate(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    folio_attach_buffers(folio, head);
    spin_unlock(&folio->mapping->i_private_lock);
    return head;
}

void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
    folio_create_empty_buffers(page_folio(page), blocksize, b_state);
}

struct buffer_head *folio_create_buffers(struct folio *folio, struct inode *inode, unsigned int b_state)
{
    BUG_ON(!PageLocked(&folio->page));
    struct buffer_head *bh = folio_buffers(folio);
    if (!bh)
        bh = folio_create_empty_buffers(folio, 1ul << inode->i_blkbits, b_state);
    return bh;
}

// ---- device blocks ----

static sector_t blkdev_max_block(struct block_device *bdev, unsigned int size)
{
    sector_t retval = ~((sector_t)0);
    loff_t sz = i_size_read(bdev->bd_inode);
    if (sz) {
        unsigned int sizebits = ilog2(size);
        retval = (sector_t)(sz >> sizebits);
    }
    return retval;
}

static sector_t folio_init_buffers(struct folio *folio, struct block_device *bdev, sector_t block, int size)
{
    struct buffer_head *head = folio_buffers(folio);
    struct buffer_head *bh = head;
    bool uptodate = PageUptodate(&folio->page);
    sector_t end_block = blkdev_max_block(bdev, (unsigned)size);

    do {
        if (!buffer_mapped(bh)) {
            bh->b_end_io = nullptr;
            bh->b_private = nullptr;
            bh->b_bdev = bdev;
            bh->b_blocknr = block;
            if (uptodate)
                set_buffer_uptodate(bh);
            if (block < end_block)
                set_buffer_mapped(bh);
        }
        block++;
        bh = bh->b_this_page;
    } while (bh != head);
    return end_block;
}

static struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block)
{
    struct inode *bd_inode = bdev->bd_inode;
    struct address_space *bd_mapping = bd_inode->i_mapping;
    struct buffer_head *ret = nullptr, *bh, *head;
    pgoff_t index = (pgoff_t)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
    bool all_mapped = true;

    struct folio *folio = __filemap_get_folio(bd_mapping, index, FGF_ACCESSED, 0);
    if (IS_ERR_OR_NULL(folio))
        return nullptr;
    spin_lock(&bd_mapping->i_private_lock);
    head = folio_buffers(folio);
    if (!head)
        goto out_unlock;
    bh = head;
    do {
        if (!buffer_mapped(bh))
            all_mapped = false;
        else if (bh->b_blocknr == block) {
            ret = bh;
            get_bh(bh);
            goto out_unlock;
        }
        bh = bh->b_this_page;
    } while (bh != head);

    // Every buffer mapped, none of them the block: the device's block
    // size changed under a user.
    if (all_mapped) {
        static DEFINE_RATELIMIT_STATE(last_warned, HZ, 1);
        if (__ratelimit(&last_warned))
            printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, b_state=0x%08lx, b_size=%zu, "
                   "device %pg blocksize: %d\n",
                   (unsigned long long)block, (unsigned long long)head->b_blocknr, head->b_state, head->b_size,
                   bdev, 1 << bd_inode->i_blkbits);
    }
out_unlock:
    spin_unlock(&bd_mapping->i_private_lock);
    folio_put(folio);
    return ret;
}

static void bh_lru_install(struct buffer_head *bh)
{
    struct buffer_head *evictee = bh;
    unsigned long flags;

    local_irq_save(flags);
    struct bh_lru *b = this_cpu_ptr(&bh_lrus);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        struct buffer_head *tmp = b->bhs[i];
        b->bhs[i] = evictee;
        evictee = tmp;
        // Its own old slot reached: nothing leaves the cache.
        if (evictee == bh) {
            local_irq_restore(flags);
            return;
        }
    }
    get_bh(bh);
    local_irq_restore(flags);
    brelse(evictee);
}

static struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *ret = nullptr;
    unsigned long flags;

    local_irq_save(flags);
    struct bh_lru *b = this_cpu_ptr(&bh_lrus);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        struct buffer_head *bh = b->bhs[i];
        if (bh && bh->b_blocknr == block && bh->b_bdev == bdev && bh->b_size == size) {
            // Move to the front.
            while (i) {
                b->bhs[i] = b->bhs[i - 1];
                i--;
            }
            b->bhs[0] = bh;
            get_bh(bh);
            ret = bh;
            break;
        }
    }
    local_irq_restore(flags);
    return ret;
}

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
    if (bh) {
        touch_buffer(bh);
        return bh;
    }
    bh = __find_get_block_slow(bdev, block);
    if (bh)
        bh_lru_install(bh);
    return bh;
}

// 1: the folio now holds buffers for the block; 0: retry; -ENXIO: past the
// end of the device.
static int grow_dev_folio(struct block_device *bdev, sector_t block, pgoff_t index, int size, int sizebits,
                          gfp_t gfp)
{
    struct inode *inode = bdev->bd_inode;
    struct buffer_head *bh;
    sector_t end_block = 0;

    gfp_t mgfp = mapping_gfp_mask(inode->i_mapping) & ~__GFP_FS;
    struct folio *folio = __filemap_get_folio(inode->i_mapping, index, FGF_LOCK | FGF_ACCESSED | FGF_CREATE,
                                              mgfp | gfp | __GFP_NOFAIL);
    if (IS_ERR_OR_NULL(folio))
        return 0;

    bh = folio_buffers(folio);
    if (bh) {
        if (bh->b_size == (size_t)size) {
            end_block = folio_init_buffers(folio, bdev, (sector_t)index << sizebits, size);
            goto unlock;
        }
        if (!try_to_free_buffers(folio)) {
            folio_unlock(folio);
            folio_put(folio);
            return 0;
        }
    }

    bh = folio_alloc_buffers(folio, (unsigned long)size, true);
    // Attached under the lock so that a lookup sees no buffers or all.
    spin_lock(&inode->i_mapping->i_private_lock);
    {
        struct buffer_head *tail = bh;
        while (tail->b_this_page)
            tail = tail->b_this_page;
        tail->b_this_page = bh;
    }
    folio_attach_buffers(folio, bh);
    end_block = folio_init_buffers(folio, bdev, (sector_t)index << sizebits, size);
    spin_unlock(&inode->i_mapping->i_private_lock);
unlock:
    folio_unlock(folio);
    folio_put(folio);
    return block < end_block ? 1 : -ENXIO;
}

static int grow_buffers(struct block_device *bdev, sector_t block, int size, gfp_t gfp)
{
    int sizebits = PAGE_SHIFT - ilog2((unsigned)size);
    sector_t index = block >> sizebits;

    if (index != (pgoff_t)index) {
        printk(KERN_ERR "%s: requested out-of-range block %llu for device %pg\n", "grow_buffers",
               (unsigned long long)block, bdev);
        return -EIO;
    }
    return grow_dev_folio(bdev, block, (pgoff_t)index, size, sizebits, gfp);
}

static struct buffer_head *__getblk_slow(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
    unsigned int lbs = bdev_logical_block_size(bdev);
    if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE) {
        printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
        printk(KERN_ERR "logical block size: %d\n", lbs);
        dump_stack();
        return nullptr;
    }
    for (;;) {
        struct buffer_head *bh = __find_get_block(bdev, block, size);
        if (bh)
            return bh;
        int ret = grow_buffers(bdev, block, (int)size, gfp);
        if (ret < 0)
            return nullptr;
    }
}

struct buffer_head *__getblk_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
    struct buffer_head *bh = __find_get_block(bdev, block, size);
    if (!bh)
        bh = __getblk_slow(bdev, block, size, gfp);
    return bh;
}

static struct buffer_head *__bread_slow(struct buffer_head *bh)
{
    lock_buffer(bh);
    if (buffer_uptodate(bh)) {
        unlock_buffer(bh);
        return bh;
    }
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(REQ_OP_READ, bh);
    wait_on_buffer(bh);
    if (buffer_uptodate(bh))
        return bh;
    brelse(bh);
    return nullptr;
}

struct buffer_head *__bread_gfp(struct block_device *bdev, sector_t block, unsigned size, gfp_t gfp)
{
    struct buffer_head *bh = __getblk_gfp(bdev, block, size, gfp);
    if (bh && !buffer_uptodate(bh))
        bh = __bread_slow(bh);
    return bh;
}

void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
    struct buffer_head *bh = __getblk_gfp(bdev, block, size, __GFP_MOVABLE);
    if (!bh)
        return;
    if (!buffer_uptodate(bh) && trylock_buffer(bh)) {
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
        } else {
            get_bh(bh);
            bh->b_end_io = end_buffer_read_sync;
            submit_bh(REQ_OP_READ | REQ_RAHEAD, bh);
        }
    }
    brelse(bh);
}

int bh_uptodate_or_lock(struct buffer_head *bh)
{
    if (!buffer_uptodate(bh)) {
        lock_buffer(bh);
        if (!buffer_uptodate(bh))
            return 0;
        unlock_buffer(bh);
    }
    return 1;
}

int __bh_read(struct buffer_head *bh, blk_opf_t op_flags, bool wait)
{
    BUG_ON(!buffer_locked(bh));
    get_bh(bh);
    bh->b_end_io = end_buffer_read_sync;
    submit_bh(REQ_OP_READ | op_flags, bh);
    if (wait) {
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            return -EIO;
    }
    return 0;
}

void __bh_read_batch(int nr, struct buffer_head *bhs[], blk_opf_t op_flags, bool force_lock)
{
    for (int i = 0; i < nr; i++) {
        struct buffer_head *bh = bhs[i];
        if (buffer_uptodate(bh))
            continue;
        if (force_lock)
            lock_buffer(bh);
        else if (!trylock_buffer(bh))
            continue;
        if (buffer_uptodate(bh)) {
            unlock_buffer(bh);
            continue;
        }
        get_bh(bh);
        bh->b_end_io = end_buffer_read_sync;
        submit_bh(REQ_OP_READ | op_flags, bh);
    }
}

// ---- submission and completion ----

static void end_bio_bh_io_sync(struct bio *bio)
{
    auto *bh = static_cast<struct buffer_head *>(bio->bi_private);
    if (bio_flagged(bio, BIO_QUIET))
        set_bit(BH_Quiet, &bh->b_state);
    bh->b_end_io(bh, !bio->bi_status);
    bio_put(bio);
}

void submit_bh_wbc(blk_opf_t opf, struct buffer_head *bh, struct writeback_control *wbc)
{
    BUG_ON(!buffer_locked(bh));
    BUG_ON(!buffer_mapped(bh));
    BUG_ON(!bh->b_end_io);
    BUG_ON(buffer_delay(bh));
    BUG_ON(buffer_unwritten(bh));

    // A rewrite clears an old write error.
    if (test_set_buffer_req(bh) && op_is_write(opf))
        clear_buffer_write_io_error(bh);
    if (buffer_meta(bh))
        opf |= REQ_META;
    if (buffer_prio(bh))
        opf |= REQ_PRIO;

    struct bio *bio = bio_alloc(bh->b_bdev, 1, opf, GFP_NOIO);
    bio->bi_iter.bi_sector = bh->b_blocknr * (bh->b_size >> 9);
    bio_add_folio_nofail(bio, bh->b_folio, bh->b_size, bh_offset(bh));
    bio->bi_end_io = end_bio_bh_io_sync;
    bio->bi_private = bh;
    submit_bio(bio);
}

void submit_bh(blk_opf_t opf, struct buffer_head *bh) { submit_bh_wbc(opf, bh, nullptr); }

static void buffer_io_error(struct buffer_head *bh, const char *msg)
{
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (!test_bit(BH_Quiet, &bh->b_state) && __ratelimit(&rs))
        printk(KERN_ERR "Buffer I/O error on dev %pg, logical block %llu%s\n", bh->b_bdev,
               (unsigned long long)bh->b_blocknr, msg);
}

static void __end_buffer_read_notouch(struct buffer_head *bh, int uptodate)
{
    if (uptodate)
        set_buffer_uptodate(bh);
    else
        clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

void end_buffer_read_sync(struct buffer_head *bh, int uptodate)
{
    __end_buffer_read_notouch(bh, uptodate);
    put_bh(bh);
}

void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost sync page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
    }
    unlock_buffer(bh);
    put_bh(bh);
}

static void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
    struct folio *folio = bh->b_folio;
    struct buffer_head *first, *tmp;
    unsigned long flags;
    bool folio_uptodate = true;

    BUG_ON(!buffer_async_read(bh));
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh, ", async page read");
        SetPageError(&folio->page);
    }

    // The last buffer of the folio to complete finishes the folio.
    first = folio_buffers(folio);
    spin_lock_irqsave(&first->b_uptodate_lock, flags);
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            folio_uptodate = false;
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
            return;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    spin_unlock_irqrestore(&first->b_uptodate_lock, flags);

    if (folio_uptodate)
        folio_mark_uptodate(folio);
    folio_unlock(folio);
}

static void end_buffer_async_read_io(struct buffer_head *bh, int uptodate) { end_buffer_async_read(bh, uptodate); }

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
    struct folio *folio = bh->b_folio;
    struct buffer_head *first, *tmp;
    unsigned long flags;

    BUG_ON(!buffer_async_write(bh));
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_io_error(bh, ", lost async page write");
        mark_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(&folio->page);
    }

    first = folio_buffers(folio);
    spin_lock_irqsave(&first->b_uptodate_lock, flags);
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    tmp = bh->b_this_page;
    while (tmp != bh) {
        if (buffer_async_write(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
            return;
        }
        tmp = tmp->b_this_page;
    }
    spin_unlock_irqrestore(&first->b_uptodate_lock, flags);
    folio_end_writeback(folio);
}

static void mark_buffer_async_read(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_read_io;
    set_buffer_async_read(bh);
}

void mark_buffer_async_write(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_write;
    set_buffer_async_write(bh);
}

void mark_buffer_write_io_error(struct buffer_head *bh)
{
    set_buffer_write_io_error(bh);
    if (bh->b_folio && bh->b_folio->mapping)
        mapping_set_error(bh->b_folio->mapping, -EIO);
    if (bh->b_assoc_map)
        mapping_set_error(bh->b_assoc_map, -EIO);
}

// ---- locking and references ----

void __lock_buffer(struct buffer_head *bh) { wait_on_bit_lock(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE); }

void unlock_buffer(struct buffer_head *bh)
{
    clear_bit_unlock(BH_Lock, &bh->b_state);
    smp_mb__after_atomic();
    wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(struct buffer_head *bh) { wait_on_bit_io(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE); }

void __brelse(struct buffer_head *bh)
{
    if (atomic_read(&bh->b_count)) {
        put_bh(bh);
        return;
    }
    printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
    dump_stack();
}

static void __remove_assoc_queue(struct buffer_head *bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    bh->b_assoc_map = nullptr;
}

void __bforget(struct buffer_head *bh)
{
    clear_buffer_dirty(bh);
    if (bh->b_assoc_map) {
        struct address_space *buffer_mapping = bh->b_folio->mapping;
        spin_lock(&buffer_mapping->i_private_lock);
        list_del_init(&bh->b_assoc_buffers);
        bh->b_assoc_map = nullptr;
        spin_unlock(&buffer_mapping->i_private_lock);
    }
    __brelse(bh);
}

void touch_buffer(struct buffer_head *bh) { folio_mark_accessed(bh->b_folio); }

// ---- dirtying ----

void mark_buffer_dirty(struct buffer_head *bh)
{
    // A buffer that was never read or filled holds garbage: writing it
    // out would put that garbage on the disk, so it is refused.
    if (WARN_ON_ONCE(!buffer_uptodate(bh)))
        return;
    if (buffer_dirty(bh)) {
        smp_mb();
        if (buffer_dirty(bh))
            return;
    }
    if (!test_set_buffer_dirty(bh)) {
        struct folio *folio = bh->b_folio;
        struct address_space *mapping = folio->mapping;
        if (mapping) {
            if (filemap_dirty_folio(mapping, folio))
                __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
        } else {
            SetPageDirty(&folio->page);
        }
    }
}

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
    struct address_space *mapping = inode->i_mapping;
    struct address_space *buffer_mapping = bh->b_folio->mapping;

    mark_buffer_dirty(bh);
    if (!mapping->i_private_data) {
        mapping->i_private_data = buffer_mapping;
    } else {
        BUG_ON(mapping->i_private_data != buffer_mapping);
    }
    if (!bh->b_assoc_map) {
        spin_lock(&buffer_mapping->i_private_lock);
        list_move_tail(&bh->b_assoc_buffers, &mapping->i_private_list);
        bh->b_assoc_map = mapping;
        spin_unlock(&buffer_mapping->i_private_lock);
    }
}

void write_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags)
{
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(REQ_OP_WRITE | op_flags, bh);
}

int __sync_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags)
{
    WARN_ON(atomic_read(&bh->b_count) < 1);
    lock_buffer(bh);
    if (test_clear_buffer_dirty(bh)) {
        // An unmapped dirty buffer has nowhere to go.
        if (!buffer_mapped(bh)) {
            unlock_buffer(bh);
            return -EIO;
        }
        get_bh(bh);
        bh->b_end_io = end_buffer_write_sync;
        submit_bh(REQ_OP_WRITE | op_flags, bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            return -EIO;
    } else {
        unlock_buffer(bh);
    }
    return 0;
}

int sync_dirty_buffer(struct buffer_head *bh) { return __sync_dirty_buffer(bh, REQ_SYNC); }

// ---- fsync for simple buffer-based files ----

int generic_buffers_fsync_noflush(struct file *file, loff_t start, loff_t end, bool datasync)
{
    struct inode *inode = file->f_mapping->host;
    int err = file_write_and_wait_range(file, start, end);
    if (err)
        return err;

    int ret = sync_mapping_buffers(inode->i_mapping);
    // Only what a data sync needs: an inode dirty for its times alone can
    // wait for a full sync.
    if ((inode->i_state & I_DIRTY_ALL) && (!datasync || (inode->i_state & I_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(inode, 1);
        if (!ret)
            ret = err;
    }
    err = file_check_and_advance_wb_err(file);
    if (!ret)
        ret = err;
    return ret;
}

int generic_buffers_fsync(struct file *file, loff_t start, loff_t end, bool datasync)
{
    int ret = generic_buffers_fsync_noflush(file, start, end, datasync);
    if (!ret)
        ret = blkdev_issue_flush(file->f_mapping->host->i_sb->s_bdev);
    return ret;
}

// ---- associated buffers ----

bool inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.i_private_list); }

int sync_mapping_buffers(struct address_space *mapping)
{
    struct address_space *buffer_mapping = static_cast<struct address_space *>(mapping->i_private_data);
    int err = 0;

    if (!buffer_mapping || list_empty(&mapping->i_private_list))
        return 0;
    spin_lock(&buffer_mapping->i_private_lock);
    while (!list_empty(&mapping->i_private_list)) {
        struct buffer_head *bh = list_first_entry(&mapping->i_private_list, struct buffer_head, b_assoc_buffers);
        __remove_assoc_queue(bh);
        get_bh(bh);
        spin_unlock(&buffer_mapping->i_private_lock);
        if (buffer_dirty(bh))
            write_dirty_buffer(bh, REQ_SYNC);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(&buffer_mapping->i_private_lock);
    }
    spin_unlock(&buffer_mapping->i_private_lock);
    return err;
}

void invalidate_inode_buffers(struct inode *inode)
{
    if (!inode_has_buffers(inode))
        return;
    struct address_space *mapping = &inode->i_data;
    struct address_space *buffer_mapping = static_cast<struct address_space *>(mapping->i_private_data);
    spin_lock(&buffer_mapping->i_private_lock);
    while (!list_empty(&mapping->i_private_list))
        __remove_assoc_queue(list_first_entry(&mapping->i_private_list, struct buffer_head, b_assoc_buffers));
    spin_unlock(&buffer_mapping->i_private_lock);
}

int remove_inode_buffers(struct inode *inode)
{
    int ret = 1;
    if (!inode_has_buffers(inode))
        return ret;
    struct address_space *mapping = &inode->i_data;
    struct address_space *buffer_mapping = static_cast<struct address_space *>(mapping->i_private_data);
    spin_lock(&buffer_mapping->i_private_lock);
    while (!list_empty(&mapping->i_private_list)) {
        struct buffer_head *bh = list_first_entry(&mapping->i_private_list, struct buffer_head, b_assoc_buffers);
        if (buffer_dirty(bh)) {
            ret = 0;
            break;
        }
        __remove_assoc_queue(bh);
    }
    spin_unlock(&buffer_mapping->i_private_lock);
    return ret;
}

// ---- release ----

static bool buffer_busy(struct buffer_head *bh)
{
    return atomic_read(&bh->b_count) | (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock)));
}

static bool drop_buffers(struct folio *folio, struct buffer_head **buffers_to_free)
{
    struct buffer_head *head = folio_buffers(folio);
    struct buffer_head *bh = head;
    do {
        if (buffer_busy(bh))
            return false;
        bh = bh->b_this_page;
    } while (bh != head);
    do {
        struct buffer_head *next = bh->b_this_page;
        if (bh->b_assoc_map)
            __remove_assoc_queue(bh);
        bh = next;
    } while (bh != head);
    *buffers_to_free = head;
    folio_detach_buffers(folio);
    return true;
}

bool try_to_free_buffers(struct folio *folio)
{
    struct address_space *const mapping = folio->mapping;
    struct buffer_head *buffers_to_free = nullptr;
    bool ret;

    BUG_ON(!PageLocked(&folio->page));
    if (PageWriteback(&folio->page))
        return false;
    if (!mapping) {
        ret = drop_buffers(folio, &buffers_to_free);
        goto out;
    }
    spin_lock(&mapping->i_private_lock);
    ret = drop_buffers(folio, &buffers_to_free);
    // Clean buffers on a dirty folio: the folio is clean too.
    if (ret)
        folio_clear_dirty_for_io(folio);
    spin_unlock(&mapping->i_private_lock);
out:
    if (buffers_to_free) {
        struct buffer_head *bh = buffers_to_free;
        do {
            struct buffer_head *next = bh->b_this_page;
            free_buffer_head(bh);
            bh = next;
        } while (bh != buffers_to_free);
    }
    return ret;
}

void buffer_check_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!PageLocked(&folio->page));
    if (!folio_buffers(folio))
        return;
    if (PageWriteback(&folio->page))
        *writeback = true;
    struct buffer_head *head = folio_buffers(folio), *bh = head;
    do {
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
        bh = bh->b_this_page;
    } while (bh != head);
}

// ---- per-CPU caches ----

static void __invalidate_bh_lrus(struct bh_lru *b)
{
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        brelse(b->bhs[i]);
        b->bhs[i] = nullptr;
    }
}

static void invalidate_bh_lru(void *arg)
{
    preempt_disable();
    __invalidate_bh_lrus(this_cpu_ptr(&bh_lrus));
    preempt_enable();
}

static bool has_bh_in_lru(int cpu, void *dummy)
{
    struct bh_lru *b = per_cpu_ptr(&bh_lrus, cpu);
    for (int i = 0; i < BH_LRU_SIZE; i++)
        if (b->bhs[i])
            return true;
    return false;
}

void invalidate_bh_lrus(void) { on_each_cpu_cond_mask(has_bh_in_lru, invalidate_bh_lru, nullptr, true, cpu_online_mask); }

void invalidate_bh_lrus_cpu(void)
{
    unsigned long flags;
    local_irq_save(flags);
    __invalidate_bh_lrus(this_cpu_ptr(&bh_lrus));
    local_irq_restore(flags);
}

static int buffer_exit_cpu_dead(unsigned int cpu)
{
    struct bh_lru *b = &per_cpu(bh_lrus, cpu);
    for (int i = 0; i < BH_LRU_SIZE; i++) {
        brelse(b->bhs[i]);
        b->bhs[i] = nullptr;
    }
    this_cpu_add(bh_accounting.nr, per_cpu(bh_accounting, cpu).nr);
    per_cpu(bh_accounting, cpu).nr = 0;
    return 0;
}

void __init buffer_init(void)
{
    bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
                                  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
    // Ten per cent of the memory usable for buffers, as buffer heads.
    unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
    max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
    int ret = cpuhp_setup_state_nocalls(CPUHP_FS_BUFF_DEAD, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead);
    WARN_ON(ret < 0);
}

// ---- folio reads through buffers ----

int block_read_full_folio(struct folio *folio, get_block_t *get_block)
{
    struct inode *inode = folio->mapping->host;
    struct buffer_head *bh, *head, *arr[PAGE_SIZE / 512];
    size_t blocksize = 1u << inode->i_blkbits;
    int nr = 0, i = 0;
    bool fully_mapped = true;
    bool page_error = false;
    loff_t limit = i_size_read(inode);

    head = folio_create_buffers(folio, inode, 0);
    unsigned int bbits = inode->i_blkbits;
    sector_t iblock = (sector_t)folio->index << (PAGE_SHIFT - bbits);
    sector_t lblock = (sector_t)((limit + blocksize - 1) >> bbits);
    bh = head;

    do {
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(inode, iblock, bh, 0);
                if (err)
                    page_error = true;
            }
            if (!buffer_mapped(bh)) {
                folio_zero_range(folio, (size_t)i * blocksize, blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            // get_block may have read the block in synchronously.
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);

    if (fully_mapped)
        SetPageMappedToDisk(&folio->page);

    if (!nr) {
        // Every block was a hole or already valid.
        if (!page_error)
            folio_mark_uptodate(folio);
        folio_unlock(folio);
        return 0;
    }

    for (i = 0; i < nr; i++) {
        bh = arr[i];
        lock_buffer(bh);
        mark_buffer_async_read(bh);
    }
    // Submitted only once all are marked, so that an early completion does
    // not end the folio while others are still being set up.
    for (i = 0; i < nr; i++) {
        bh = arr[i];
        if (buffer_uptodate(bh))
            end_buffer_async_read(bh, 1);
        else
            submit_bh(REQ_OP_READ, bh);
    }
    return 0;
}

bool block_dirty_folio(struct address_space *mapping, struct folio *folio)
{
    bool newly_dirty;

    spin_lock(&mapping->i_private_lock);
    struct buffer_head *head = folio_buffers(folio);
    if (head) {
        struct buffer_head *bh = head;
        do {
            set_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    newly_dirty = filemap_dirty_folio(mapping, folio);
    spin_unlock(&mapping->i_private_lock);
    if (newly_dirty)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return newly_dirty;
}

static void discard_buffer(struct buffer_head *bh)
{
    lock_buffer(bh);
    clear_buffer_dirty(bh);
    bh->b_bdev = nullptr;
    bh->b_state &= ~((1ul << BH_Mapped) | (1ul << BH_Req) | (1ul << BH_New) | (1ul << BH_Delay) |
                     (1ul << BH_Unwritten));
    clear_buffer_uptodate(bh);
    unlock_buffer(bh);
}

void block_invalidate_folio(struct folio *folio, size_t offset, size_t length)
{
    size_t curr_off = 0;
    size_t stop = length + offset;

    BUG_ON(!PageLocked(&folio->page));
    BUG_ON(stop > folio_size(folio) || stop < length);

    struct buffer_head *head = folio_buffers(folio);
    if (!head)
        return;
    struct buffer_head *bh = head;
    do {
        size_t next_off = curr_off + bh->b_size;
        struct buffer_head *next = bh->b_this_page;
        if (next_off > stop)
            goto out;
        // Buffers wholly inside the range lose their contents.
        if (offset <= curr_off)
            discard_buffer(bh);
        curr_off = next_off;
        bh = next;
    } while (bh != head);
out:
    // The whole folio invalidated: its buffers can go.
    if (length == folio_size(folio))
        try_to_free_buffers(folio);
}
