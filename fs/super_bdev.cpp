// Super blocks on block devices: one per device, opened exclusively with
// the super block as holder, read-only opens without write mode.
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/genhd.h>
#include <norix/blkdev.h>
#include <norix/backing-dev.h>
#include <norix/buffer_head.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/dcache.h>
#include <norix/sprintf.h>
#include "internal.h"

static struct super_block *bdev_super_lock(struct block_device *bdev)
{
    // The holder is the super block: the block layer calls with the holder
    // stable, so it cannot be freed underneath.
    return static_cast<struct super_block *>(bdev->bd_holder);
}

void fs_bdev_mark_dead(struct block_device *bdev, bool surprise)
{
    struct super_block *sb = bdev_super_lock(bdev);
    if (!sb)
        return;
    if (!surprise)
        sync_filesystem(sb);
    shrink_dcache_sb(sb);
    invalidate_inodes(sb);
    if (sb->s_op->shutdown)
        sb->s_op->shutdown(sb);
}

int fs_bdev_sync(struct block_device *bdev)
{
    struct super_block *sb = bdev_super_lock(bdev);
    if (!sb)
        return 0;
    return sync_filesystem(sb);
}

const struct blk_holder_ops fs_holder_ops = {
    .mark_dead = fs_bdev_mark_dead,
    .sync = fs_bdev_sync,
};

static int set_bdev_super(struct super_block *s, void *data)
{
    s->s_dev = *static_cast<dev_t *>(data);
    return 0;
}

static int super_s_dev_set(struct super_block *s, struct fs_context *fc) { return set_bdev_super(s, fc->sget_key); }

static int super_s_dev_test(struct super_block *s, struct fs_context *fc)
{
    return !(s->s_iflags & SB_I_RETIRED) && s->s_dev == *static_cast<dev_t *>(fc->sget_key);
}

struct super_block *sget_dev(struct fs_context *fc, dev_t dev)
{
    fc->sget_key = &dev;
    struct super_block *sb = sget_fc(fc, super_s_dev_test, super_s_dev_set);
    fc->sget_key = nullptr;
    return sb;
}

int setup_bdev_super(struct super_block *sb, int sb_flags, struct fs_context *fc)
{
    blk_mode_t mode = BLK_MODE_READ | ((sb_flags & SB_RDONLY) ? 0 : BLK_MODE_WRITE);
    struct bdev_handle *handle = bdev_open_by_dev(sb->s_dev, mode, sb, &fs_holder_ops);
    if (IS_ERR(handle)) {
        if (fc)
            errorf(fc, "%s: Can't open blockdev", fc->source);
        return (int)PTR_ERR(handle);
    }
    struct block_device *bdev = handle->bdev;

    // A read-write super block on a read-only device would fail its writes.
    if (bdev_read_only(bdev) && !(sb_flags & SB_RDONLY)) {
        bdev_release(handle);
        return -EACCES;
    }

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        if (fc)
            warnf(fc, "%pg: Can't mount, blockdev is frozen", bdev);
        bdev_release(handle);
        return -EBUSY;
    }
    spin_lock(&sb_lock);
    sb->s_bdev_handle = handle;
    sb->s_bdev = bdev;
    if (bdev->bd_disk->bdi) {
        kref_get(&bdev->bd_disk->bdi->refcnt);
        sb->s_bdi = bdev->bd_disk->bdi;
    }
    if (bdev_stable_writes(bdev))
        sb->s_iflags |= SB_I_STABLE_WRITES;
    spin_unlock(&sb_lock);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);

    snprintf(sb->s_id, sizeof(sb->s_id), "%pg", bdev);
    sb_set_blocksize(sb, bdev_logical_block_size(bdev));
    return 0;
}

int get_tree_bdev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
    dev_t dev;
    int error;

    if (!fc->source)
        return invalf(fc, "No source specified");
    error = lookup_bdev(fc->source, &dev);
    if (error) {
        errorf(fc, "%s: Can't lookup blockdev", fc->source);
        return error;
    }

    fc->sb_flags |= SB_NOSEC;
    struct super_block *s = sget_dev(fc, dev);
    if (IS_ERR(s))
        return (int)PTR_ERR(s);

    if (s->s_root) {
        if ((fc->sb_flags ^ s->s_flags) & SB_RDONLY) {
            warnf(fc, "%pg: Can't mount, would change RO state", s->s_bdev);
            deactivate_locked_super(s);
            return -EBUSY;
        }
    } else {
        // Opening the device may wait on its holder; drop s_umount meanwhile.
        up_write(&s->s_umount);
        error = setup_bdev_super(s, (int)fc->sb_flags, fc);
        down_write(&s->s_umount);
        if (!error)
            error = fill_super(s, fc);
        if (error) {
            deactivate_locked_super(s);
            return error;
        }
        s->s_flags |= SB_ACTIVE;
    }

    fc->root = dget(s->s_root);
    return 0;
}

void kill_block_super(struct super_block *sb)
{
    struct backing_dev_info *bdi = sb->s_bdi;
    generic_shutdown_super(sb);
    if (sb->s_bdev) {
        sync_blockdev(sb->s_bdev);
        bdev_release(static_cast<struct bdev_handle *>(sb->s_bdev_handle));
        sb->s_bdev_handle = nullptr;
    }
    if (bdi && bdi != &noop_backing_dev_info)
        bdi_put(bdi);
}
