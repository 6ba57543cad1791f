// Directories whose children keep stable listing positions: each child's
// offset is its index in the directory's own index, so positions survive
// the removal of other entries and cursors stay valid while entries are
// added.
#include <norix/libfs.h>
#include "internal.h"
#include <norix/rcupdate.h>

// The end of the listing was reached: nothing more until a seek or a
// restart at position 2.
#define OFFSET_DIR_EOD ((void *)(long)-ENOENT)

static inline u32 dentry2offset(struct dentry *dentry) { return (u32)(unsigned long)dentry->d_fsdata; }
static inline void offset_set(struct dentry *dentry, u32 offset) { dentry->d_fsdata = (void *)(unsigned long)offset; }

void simple_offset_init(struct offset_ctx *octx)
{
    xa_init_flags(&octx->xa, XA_FLAGS_ALLOC1);
    octx->next_offset = 2;
}

int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry)
{
    static const struct xa_limit limit = XA_LIMIT(2, U32_MAX);
    u32 offset;
    int ret;

    if (dentry2offset(dentry) != 0)
        return -EBUSY;
    ret = xa_alloc_cyclic(&octx->xa, &offset, dentry, limit, &octx->next_offset, GFP_KERNEL);
    if (ret < 0)
        return ret;
    offset_set(dentry, offset);
    return 0;
}

void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry)
{
    u32 offset = dentry2offset(dentry);
    if (offset == 0)
        return;
    xa_erase(&octx->xa, offset);
    offset_set(dentry, 0);
}

int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                                  struct dentry *new_dentry)
{
    struct offset_ctx *old_ctx = old_dir->i_op->get_offset_ctx(old_dir);
    struct offset_ctx *new_ctx = new_dir->i_op->get_offset_ctx(new_dir);
    u32 old_index = dentry2offset(old_dentry);
    u32 new_index = dentry2offset(new_dentry);
    int ret;

    simple_offset_remove(old_ctx, old_dentry);
    simple_offset_remove(new_ctx, new_dentry);

    ret = simple_offset_add(new_ctx, old_dentry);
    if (ret)
        goto out_restore;
    ret = simple_offset_add(old_ctx, new_dentry);
    if (ret) {
        simple_offset_remove(new_ctx, old_dentry);
        goto out_restore;
    }
    ret = simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (ret) {
        simple_offset_remove(new_ctx, old_dentry);
        simple_offset_remove(old_ctx, new_dentry);
        goto out_restore;
    }
    return 0;

out_restore:
    offset_set(old_dentry, old_index);
    xa_store(&old_ctx->xa, old_index, old_dentry, GFP_KERNEL);
    offset_set(new_dentry, new_index);
    xa_store(&new_ctx->xa, new_index, new_dentry, GFP_KERNEL);
    return ret;
}

void simple_offset_destroy(struct offset_ctx *octx) { xa_destroy(&octx->xa); }

static loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence)
{
    switch (whence) {
    case 1: // from the current position
        offset += file->f_pos;
        fallthrough;
    case 0:
        if (offset >= 0)
            break;
        fallthrough;
    default:
        return -EINVAL;
    }
    file->private_data = nullptr;
    return vfs_setpos(file, offset, U32_MAX);
}

// The entry at or after *index, with a reference; null at the end, or
// when that entry is no longer positive (it is being removed).
static struct dentry *offset_find_next(struct offset_ctx *octx, unsigned long *index)
{
    struct dentry *child, *found = nullptr;

    rcu_read_lock();
    child = (struct dentry *)xa_find(&octx->xa, index, U32_MAX, XA_PRESENT);
    if (!child)
        goto out;
    spin_lock(&child->d_lock);
    if (simple_positive(child))
        found = dget_dlock(child);
    spin_unlock(&child->d_lock);
out:
    rcu_read_unlock();
    return found;
}

static bool offset_dir_emit(struct dir_context *ctx, struct dentry *dentry)
{
    u32 offset = dentry2offset(dentry);
    struct inode *inode = d_inode(dentry);
    return ctx->actor(ctx, (const char *)dentry->d_name.name, (int)dentry->d_name.len, offset, inode->i_ino,
                      fs_umode_to_dtype(inode->i_mode));
}

static void *offset_iterate_dir(struct inode *inode, struct dir_context *ctx)
{
    struct offset_ctx *octx = inode->i_op->get_offset_ctx(inode);
    unsigned long index = (unsigned long)ctx->pos;
    struct dentry *dentry;

    while (true) {
        dentry = offset_find_next(octx, &index);
        if (!dentry)
            return OFFSET_DIR_EOD;
        if (!offset_dir_emit(ctx, dentry)) {
            dput(dentry);
            break;
        }
        dput(dentry);
        ctx->pos = (loff_t)index + 1;
        index++;
    }
    return nullptr;
}

static int offset_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dir = file->f_path.dentry;

    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dir)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(dir->d_parent)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    if (ctx->pos == 2)
        file->private_data = nullptr;
    else if (file->private_data == OFFSET_DIR_EOD)
        return 0;
    file->private_data = offset_iterate_dir(d_inode(dir), ctx);
    return 0;
}

const struct file_operations simple_offset_dir_operations = {
    .llseek = offset_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = offset_readdir,
    .fsync = noop_fsync,
};
