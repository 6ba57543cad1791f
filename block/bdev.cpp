// Block devices: each disk and partition is a block_device sharing one
// allocation with an inode of the internal "bdev" file system, whose page
// cache is the device's buffer cache. Opening, closing, exclusive claims,
// the soft block size and buffer-cache maintenance.
#include <norix/blkdev.h>
#include <norix/buffer_head.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/libfs.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/swap.h>
#include <norix/slab.h>
#include <norix/percpu.h>
#include <norix/wait_bit.h>
#include <norix/ratelimit.h>
#include <norix/log2.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/stat.h>
#include <norix/bug.h>
#include "disk_internal.h"


struct bdev_inode {
    struct block_device bdev;
    struct inode vfs_inode;
};

static inline struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }
struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

static struct kmem_cache *bdev_cachep;
static struct super_block *blockdev_superblock;
static DEFINE_MUTEX(bdev_lock);
// The whole disk's bd_holder while only its partitions are claimed.
static char bdev_claim_sentinel;
#define BDEV_PART_CLAIM ((void *)&bdev_claim_sentinel)

static struct inode *bdev_alloc_inode(struct super_block *sb)
{
    auto *ei = static_cast<struct bdev_inode *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    memset(&ei->bdev, 0, sizeof(ei->bdev));
    return &ei->vfs_inode;
}

static void bdev_free_inode(struct inode *inode)
{
    struct block_device *bdev = I_BDEV(inode);

    free_percpu(bdev->bd_stats);
    kfree(bdev->bd_meta_info);
    // A whole disk's device carries the disk's memory.
    if (!bdev_is_partition(bdev))
        kfree(bdev->bd_disk);
    if (MAJOR(bdev->bd_dev) == BLOCK_EXT_MAJOR)
        blk_free_ext_minor(MINOR(bdev->bd_dev));
    kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

static void init_once(void *data)
{
    auto *ei = static_cast<struct bdev_inode *>(data);
    inode_init_once(&ei->vfs_inode);
}

static void bdev_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    invalidate_inode_buffers(inode);
    clear_inode(inode);
}

static const struct super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .free_inode = bdev_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

static int bd_init_fs_context(struct fs_context *fc)
{
    struct pseudo_fs_context *ctx = init_pseudo(fc, BDEVFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &bdev_sops;
    return 0;
}

static struct file_system_type bd_type = {
    .name = "bdev",
    .init_fs_context = bd_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = LIST_HEAD_INIT(bd_type.fs_supers),
};

void __init bdev_cache_init(void)
{
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT |
                                        SLAB_PANIC,
                                    init_once);
    if (register_filesystem(&bd_type))
        panic("Cannot register bdev pseudo-fs");
    struct vfsmount *bd_mnt = kern_mount(&bd_type);
    if (IS_ERR(bd_mnt))
        panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = bd_mnt->mnt_sb;
}

struct block_device *bdev_alloc(struct gendisk *disk, u8 partno)
{
    struct inode *inode = new_inode(blockdev_superblock);
    if (!inode)
        return nullptr;
    inode->i_mode = S_IFBLK;
    inode->i_rdev = 0;
    inode->i_data.a_ops = &def_blk_aops;
    mapping_set_gfp_mask(&inode->i_data, GFP_USER);

    struct block_device *bdev = I_BDEV(inode);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    spin_lock_init(&bdev->bd_size_lock);
    mutex_init(&bdev->bd_holder_lock);
    bdev->bd_partno = partno;
    bdev->bd_inode = inode;
    bdev->bd_queue = disk->queue;
    if (partno)
        bdev->bd_has_submit_bio = disk->part0->bd_has_submit_bio;
    bdev->bd_stats = alloc_percpu(struct disk_stats);
    if (!bdev->bd_stats) {
        iput(inode);
        return nullptr;
    }
    bdev->bd_disk = disk;
    // Dirty pages of the device's cache are written back through its disk.
    inode->i_bdi = disk->bdi;
    return bdev;
}

void bdev_set_nr_sectors(struct block_device *bdev, sector_t sectors)
{
    spin_lock(&bdev->bd_size_lock);
    i_size_write(bdev->bd_inode, (loff_t)sectors << SECTOR_SHIFT);
    bdev->bd_nr_sectors = sectors;
    spin_unlock(&bdev->bd_size_lock);
}

void bdev_add(struct block_device *bdev, dev_t dev)
{
    if (bdev->bd_queue && test_bit(QUEUE_FLAG_STABLE_WRITES, &bdev->bd_queue->queue_flags))
        bdev->bd_inode->i_mapping->flags |= 1ul << AS_STABLE_WRITES;
    bdev->bd_dev = dev;
    bdev->bd_inode->i_rdev = dev;
    bdev->bd_inode->i_ino = dev;
    insert_inode_hash(bdev->bd_inode);
}

long nr_blockdev_pages(void)
{
    long ret = 0;
    spin_lock(&blockdev_superblock->s_inode_list_lock);
    struct inode *inode;
    list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list)
        ret += inode->i_mapping->nrpages;
    spin_unlock(&blockdev_superblock->s_inode_list_lock);
    return ret;
}

bool disk_live(struct gendisk *disk) { return !inode_unhashed(disk->part0->bd_inode); }

// ---- buffer-cache maintenance ----

void kill_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping_empty(mapping))
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages) {
        invalidate_bh_lrus();
        lru_add_drain_all();
        invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
    }
}

int sync_blockdev_nowait(struct block_device *bdev)
{
    if (!bdev)
        return 0;
    return filemap_flush(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev)
{
    if (!bdev)
        return 0;
    return filemap_write_and_wait_range(bdev->bd_inode->i_mapping, 0, LLONG_MAX);
}

int sync_blockdev_range(struct block_device *bdev, loff_t lstart, loff_t lend)
{
    return filemap_write_and_wait_range(bdev->bd_inode->i_mapping, lstart, lend);
}

int truncate_bdev_range(struct block_device *bdev, blk_mode_t mode, loff_t lstart, loff_t lend)
{
    // Without an exclusive open, claim the device for the moment so that
    // no one else's exclusive user sees its cache vanish.
    if (!(mode & BLK_MODE_EXCL)) {
        int err = bd_prepare_to_claim(bdev, (void *)truncate_bdev_range, nullptr);
        if (err)
            return invalidate_inode_pages2_range(bdev->bd_inode->i_mapping, lstart >> PAGE_SHIFT,
                                                 lend >> PAGE_SHIFT);
    }
    truncate_inode_pages_range(bdev->bd_inode->i_mapping, lstart, lend);
    if (!(mode & BLK_MODE_EXCL))
        bd_abort_claiming(bdev, (void *)truncate_bdev_range);
    return 0;
}

static void set_init_blocksize(struct block_device *bdev)
{
    unsigned int bsize = bdev_logical_block_size(bdev);
    loff_t size = i_size_read(bdev->bd_inode);

    while (bsize < PAGE_SIZE) {
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    bdev->bd_inode->i_blkbits = (u8)ilog2(bsize);
}

int set_blocksize(struct block_device *bdev, int size)
{
    if (size > (int)PAGE_SIZE || size < 512 || !is_power_of_2(size))
        return -EINVAL;
    if (size < (int)bdev_logical_block_size(bdev))
        return -EINVAL;
    if (bdev->bd_inode->i_blkbits != ilog2(size)) {
        sync_blockdev(bdev);
        bdev->bd_inode->i_blkbits = (u8)ilog2(size);
        kill_bdev(bdev);
    }
    return 0;
}

int sb_set_blocksize(struct super_block *sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = size;
    sb->s_blocksize_bits = ilog2(size);
    return sb->s_blocksize;
}

int sb_min_blocksize(struct super_block *sb, int size)
{
    int minsize = (int)bdev_logical_block_size(sb->s_bdev);
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

// ---- exclusive claims ----

static bool bd_may_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
    struct block_device *whole = bdev_whole(bdev);

    lockdep_assert_held(&bdev_lock);
    if (bdev->bd_holder) {
        // The same holder may claim again, with the same operations.
        if (bdev->bd_holder == holder) {
            if (WARN_ON_ONCE(bdev->bd_holder_ops != hops))
                return false;
            return true;
        }
        return false;
    }
    // A partition cannot be claimed while the whole disk has a real holder.
    if (whole != bdev && whole->bd_holder && whole->bd_holder != BDEV_PART_CLAIM)
        return false;
    return true;
}

int bd_prepare_to_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
    struct block_device *whole = bdev_whole(bdev);

    if (WARN_ON_ONCE(!holder))
        return -EINVAL;
retry:
    mutex_lock(&bdev_lock);
    if (!bd_may_claim(bdev, holder, hops)) {
        mutex_unlock(&bdev_lock);
        return -EBUSY;
    }
    // Someone else is between prepare and finish: wait for them.
    if (whole->bd_claiming) {
        wait_queue_head_t *wq = bit_waitqueue(&whole->bd_claiming, 0);
        DEFINE_WAIT(wait);
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        mutex_unlock(&bdev_lock);
        schedule();
        finish_wait(wq, &wait);
        goto retry;
    }
    whole->bd_claiming = holder;
    mutex_unlock(&bdev_lock);
    return 0;
}

static void bd_clear_claiming(struct block_device *whole, void *holder)
{
    lockdep_assert_held(&bdev_lock);
    BUG_ON(whole->bd_claiming != holder);
    whole->bd_claiming = nullptr;
    wake_up_bit(&whole->bd_claiming, 0);
}

static void bd_finish_claiming(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops)
{
    struct block_device *whole = bdev_whole(bdev);

    mutex_lock(&bdev_lock);
    BUG_ON(!bd_may_claim(bdev, holder, hops));
    whole->bd_holders++;
    whole->bd_holder = BDEV_PART_CLAIM;
    bdev->bd_holders++;
    mutex_lock(&bdev->bd_holder_lock);
    bdev->bd_holder = holder;
    bdev->bd_holder_ops = hops;
    mutex_unlock(&bdev->bd_holder_lock);
    bd_clear_claiming(whole, holder);
    mutex_unlock(&bdev_lock);
}

void bd_abort_claiming(struct block_device *bdev, void *holder)
{
    mutex_lock(&bdev_lock);
    bd_clear_claiming(bdev_whole(bdev), holder);
    mutex_unlock(&bdev_lock);
}

static void bd_end_claim(struct block_device *bdev, void *holder)
{
    struct block_device *whole = bdev_whole(bdev);
    bool unblock = false;

    mutex_lock(&bdev_lock);
    WARN_ON_ONCE(bdev->bd_holder != holder);
    WARN_ON_ONCE(--bdev->bd_holders < 0);
    WARN_ON_ONCE(--whole->bd_holders < 0);
    if (!bdev->bd_holders) {
        mutex_lock(&bdev->bd_holder_lock);
        bdev->bd_holder = nullptr;
        bdev->bd_holder_ops = nullptr;
        mutex_unlock(&bdev->bd_holder_lock);
        if (bdev->bd_write_holder)
            unblock = true;
    }
    if (!whole->bd_holders)
        whole->bd_holder = nullptr;
    mutex_unlock(&bdev_lock);

    if (unblock) {
        disk_unblock_events(bdev->bd_disk);
        bdev->bd_write_holder = false;
    }
}

// ---- open and close ----

static void blkdev_flush_mapping(struct block_device *bdev)
{
    WARN_ON_ONCE(bdev->bd_holders);
    sync_blockdev(bdev);
    kill_bdev(bdev);
    // Write the inode out while it is dirty; failures are only reported.
    struct inode *inode = bdev->bd_inode;
    while (inode->i_state & I_DIRTY) {
        int ret = write_inode_now(inode, true);
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (ret && __ratelimit(&rs))
            pr_warn("VFS: Dirty inode writeback failed for block device %pg (err=%d).\n", bdev, ret);
    }
}

static int blkdev_get_whole(struct block_device *bdev, blk_mode_t mode)
{
    struct gendisk *disk = bdev->bd_disk;
    int ret;

    if (disk->fops->open) {
        ret = disk->fops->open(disk, mode);
        if (ret) {
            // A removed medium leaves no partitions behind.
            if (ret == -ENOMEDIUM && test_bit(DISK_NEED_PART_SCAN, &disk->state))
                bdev_disk_changed(disk, true);
            return ret;
        }
    }
    if (!atomic_read(&bdev->bd_openers))
        set_init_blocksize(bdev);
    if (test_bit(DISK_NEED_PART_SCAN, &disk->state))
        bdev_disk_changed(disk, false);
    atomic_inc(&bdev->bd_openers);
    return 0;
}

static void blkdev_put_whole(struct block_device *bdev)
{
    if (atomic_dec_and_test(&bdev->bd_openers))
        blkdev_flush_mapping(bdev);
    if (bdev->bd_disk->fops->release)
        bdev->bd_disk->fops->release(bdev->bd_disk);
}

static int blkdev_get_part(struct block_device *part, blk_mode_t mode)
{
    struct gendisk *disk = part->bd_disk;
    int ret = blkdev_get_whole(bdev_whole(part), mode);
    if (ret)
        return ret;
    if (!bdev_nr_sectors(part)) {
        blkdev_put_whole(bdev_whole(part));
        return -ENXIO;
    }
    if (!atomic_read(&part->bd_openers)) {
        disk->open_partitions++;
        set_init_blocksize(part);
    }
    atomic_inc(&part->bd_openers);
    return 0;
}

static void blkdev_put_part(struct block_device *part)
{
    struct block_device *whole = bdev_whole(part);
    if (atomic_dec_and_test(&part->bd_openers)) {
        blkdev_flush_mapping(part);
        whole->bd_disk->open_partitions--;
    }
    blkdev_put_whole(whole);
}

struct block_device *blkdev_get_no_open(dev_t dev)
{
    struct inode *inode = ilookup(blockdev_superblock, dev);
    if (!inode) {
        blk_request_module(dev);
        inode = ilookup(blockdev_superblock, dev);
        static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
        if (inode && __ratelimit(&rs))
            pr_warn("block device autoloading is deprecated and will be removed.\n");
        if (!inode)
            return nullptr;
    }
    // The device may already be on its way out: take a reference only
    // while its count is not zero.
    struct block_device *bdev = I_BDEV(inode);
    if (!kobject_get_unless_zero(&bdev->bd_device.kobj))
        bdev = nullptr;
    iput(inode);
    return bdev;
}

void blkdev_put_no_open(struct block_device *bdev) { put_device(&bdev->bd_device); }

static struct block_device *blkdev_open_checked(dev_t dev, blk_mode_t mode, void *holder,
                                                const struct blk_holder_ops *hops)
{
    bool unblock_events = true;
    int ret;

    struct block_device *bdev = blkdev_get_no_open(dev);
    if (!bdev)
        return static_cast<struct block_device *>(ERR_PTR(-ENXIO));
    struct gendisk *disk = bdev->bd_disk;

    if (holder) {
        mode |= BLK_MODE_EXCL;
        ret = bd_prepare_to_claim(bdev, holder, hops);
        if (ret)
            goto put_blkdev;
    } else if (WARN_ON_ONCE(mode & BLK_MODE_EXCL)) {
        ret = -EIO;
        goto put_blkdev;
    }

    disk_block_events(disk);
    mutex_lock(&disk->open_mutex);
    ret = -ENXIO;
    if (!disk_live(disk))
        goto abort_claiming;
    if (bdev_is_partition(bdev))
        ret = blkdev_get_part(bdev, mode);
    else
        ret = blkdev_get_whole(bdev, mode);
    if (ret)
        goto abort_claiming;
    if (holder) {
        bd_finish_claiming(bdev, holder, hops);
        // Exclusive writers may keep media-event polling blocked until
        // their claim ends.
        if ((mode & BLK_MODE_WRITE) && !bdev->bd_write_holder &&
            (disk->event_flags & DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE)) {
            bdev->bd_write_holder = true;
            unblock_events = false;
        }
    }
    mutex_unlock(&disk->open_mutex);
    if (unblock_events)
        disk_unblock_events(disk);
    return bdev;

abort_claiming:
    if (holder)
        bd_abort_claiming(bdev, holder);
    mutex_unlock(&disk->open_mutex);
    disk_unblock_events(disk);
put_blkdev:
    blkdev_put_no_open(bdev);
    return static_cast<struct block_device *>(ERR_PTR(ret));
}

struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
    // There are no device cgroups: every block device may be opened.
    return blkdev_open_checked(dev, mode, holder, hops);
}

struct bdev_handle *bdev_open_by_dev(dev_t dev, blk_mode_t mode, void *holder, const struct blk_holder_ops *hops)
{
    auto *handle = static_cast<struct bdev_handle *>(kmalloc(sizeof(struct bdev_handle), GFP_KERNEL));
    if (!handle)
        return static_cast<struct bdev_handle *>(ERR_PTR(-ENOMEM));
    struct block_device *bdev = blkdev_get_by_dev(dev, mode, holder, hops);
    if (IS_ERR(bdev)) {
        kfree(handle);
        return static_cast<struct bdev_handle *>(ERR_CAST(bdev));
    }
    handle->bdev = bdev;
    handle->holder = holder;
    return handle;
}

struct block_device *blkdev_get_by_path(const char *path, blk_mode_t mode, void *holder,
                                        const struct blk_holder_ops *hops)
{
    dev_t dev;
    int error = lookup_bdev(path, &dev);
    if (error)
        return static_cast<struct block_device *>(ERR_PTR(error));
    struct block_device *bdev = blkdev_get_by_dev(dev, mode, holder, hops);
    if (!IS_ERR(bdev) && (mode & BLK_MODE_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, holder);
        return static_cast<struct block_device *>(ERR_PTR(-EACCES));
    }
    return bdev;
}

struct bdev_handle *bdev_open_by_path(const char *path, blk_mode_t mode, void *holder,
                                      const struct blk_holder_ops *hops)
{
    dev_t dev;
    int error = lookup_bdev(path, &dev);
    if (error)
        return static_cast<struct bdev_handle *>(ERR_PTR(error));
    struct bdev_handle *handle = bdev_open_by_dev(dev, mode, holder, hops);
    if (!IS_ERR(handle) && (mode & BLK_MODE_WRITE) && bdev_read_only(handle->bdev)) {
        bdev_release(handle);
        return static_cast<struct bdev_handle *>(ERR_PTR(-EACCES));
    }
    return handle;
}

void blkdev_put(struct block_device *bdev, void *holder)
{
    struct gendisk *disk = bdev->bd_disk;

    // Likely the last close: sync before taking the mutex so that a long
    // write-back does not hold it.
    if (atomic_read(&bdev->bd_openers) == 1)
        sync_blockdev(bdev);

    mutex_lock(&disk->open_mutex);
    if (holder)
        bd_end_claim(bdev, holder);
    disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
    if (bdev_is_partition(bdev))
        blkdev_put_part(bdev);
    else
        blkdev_put_whole(bdev);
    mutex_unlock(&disk->open_mutex);
    blkdev_put_no_open(bdev);
}

void bdev_release(struct bdev_handle *handle)
{
    blkdev_put(handle->bdev, handle->holder);
    kfree(handle);
}

int lookup_bdev(const char *pathname, dev_t *dev)
{
    struct path path;

    if (!pathname || !*pathname)
        return -EINVAL;
    int error = kern_path(pathname, LOOKUP_FOLLOW, &path);
    if (error)
        return error;
    struct inode *inode = d_backing_inode(path.dentry);
    error = -ENOTBLK;
    if (!S_ISBLK(inode->i_mode))
        goto out_path_put;
    error = -EACCES;
    if (!may_open_dev(&path))
        goto out_path_put;
    *dev = inode->i_rdev;
    error = 0;
out_path_put:
    path_put(&path);
    return error;
}

bool bdev_read_only(struct block_device *bdev) { return bdev->bd_read_only || get_disk_ro(bdev->bd_disk); }

void bdev_mark_dead(struct block_device *bdev, bool surprise)
{
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->mark_dead)
        bdev->bd_holder_ops->mark_dead(bdev, surprise);
    else
        sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_holder_lock);
    invalidate_bdev(bdev);
}

void sync_bdevs(bool wait)
{
    struct inode *inode, *old_inode = nullptr;

    spin_lock(&blockdev_superblock->s_inode_list_lock);
    list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list) {
        struct address_space *mapping = inode->i_mapping;
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&blockdev_superblock->s_inode_list_lock);
        // The previous inode's reference is dropped only now, outside the
        // list lock: iput can sleep.
        iput(old_inode);
        old_inode = inode;
        struct block_device *bdev = I_BDEV(inode);

        mutex_lock(&bdev->bd_disk->open_mutex);
        if (atomic_read(&bdev->bd_openers)) {
            if (wait)
                filemap_fdatawait_keep_errors(inode->i_mapping);
            else
                filemap_fdatawrite(inode->i_mapping);
        }
        mutex_unlock(&bdev->bd_disk->open_mutex);
        spin_lock(&blockdev_superblock->s_inode_list_lock);
    }
    spin_unlock(&blockdev_superblock->s_inode_list_lock);
    iput(old_inode);
}

struct active_super_search {
    struct block_device *bdev;
    struct super_block *found;
};

static void match_active_super(struct super_block *sb, void *arg)
{
    auto *search = static_cast<struct active_super_search *>(arg);
    if (!search->found && sb->s_bdev == search->bdev && atomic_inc_not_zero(&sb->s_active))
        search->found = sb;
}

// The mounted file system on the device, with an active reference.
static struct super_block *get_active_super(struct block_device *bdev)
{
    struct active_super_search search = {bdev, nullptr};
    iterate_supers(match_active_super, &search);
    return search.found;
}

int freeze_bdev(struct block_device *bdev)
{
    int error = 0;

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1)
        goto done;
    {
        struct super_block *sb = get_active_super(bdev);
        if (sb) {
            if (sb->s_op->freeze_super)
                error = sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
            else
                error = freeze_super(sb, FREEZE_HOLDER_USERSPACE);
            deactivate_super(sb);
            if (error) {
                bdev->bd_fsfreeze_count--;
                goto done;
            }
            bdev->bd_fsfreeze_sb = sb;
        }
    }
    sync_blockdev(bdev);
done:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

int thaw_bdev(struct block_device *bdev)
{
    int error = -EINVAL;

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        goto out;
    error = 0;
    if (--bdev->bd_fsfreeze_count > 0)
        goto out;
    {
        struct super_block *sb = bdev->bd_fsfreeze_sb;
        if (!sb)
            goto out;
        if (sb->s_op->thaw_super)
            error = sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
        else
            error = thaw_super(sb, FREEZE_HOLDER_USERSPACE);
        if (error)
            bdev->bd_fsfreeze_count++;
        else
            bdev->bd_fsfreeze_sb = nullptr;
    }
out:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

void bdev_statx_dioalign(struct inode *inode, struct kstat *stat)
{
    struct block_device *bdev = blkdev_get_no_open(inode->i_rdev);
    if (!bdev)
        return;
    stat->dio_mem_align = bdev->bd_queue ? queue_dma_alignment(bdev->bd_queue) + 1 : 512;
    stat->dio_offset_align = bdev_logical_block_size(bdev);
    stat->result_mask |= STATX_DIOALIGN;
    blkdev_put_no_open(bdev);
}
