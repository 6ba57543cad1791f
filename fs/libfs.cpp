// Simple file systems whose tree lives in the dentry cache: look-up,
// listing with a cursor, link counting for link, unlink, rmdir and rename,
// filling a superblock from a table, pinned internal mounts, pseudo file
// systems, anonymous inodes, empty directories and recursive removal.
#include <norix/libfs.h>
#include <norix/fs_context.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/cred.h>
#include <norix/pagemap.h>
#include "internal.h"

// A child's d_lock nests inside its parent's.
static constexpr int CHILD_LOCK_NESTED = 1;

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    memset(buf, 0, sizeof(*buf));
    buf->f_type = (long)dentry->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

int always_delete_dentry(const struct dentry *dentry) { return 1; }

const struct dentry_operations simple_dentry_operations = {
    .d_delete = always_delete_dentry,
};

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > NAME_MAX)
        return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
    if (!dentry->d_sb->s_d_op)
        d_set_d_op(dentry, &simple_dentry_operations);
    // Every existing name is already cached: reaching here means there is
    // no such name.
    d_add(dentry, nullptr);
    return nullptr;
}

int dcache_dir_open(struct inode *inode, struct file *file)
{
    file->private_data = d_alloc_cursor(file->f_path.dentry);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
    dput((struct dentry *)file->private_data);
    return 0;
}

// The count-th positive child after start (a list element of the
// directory's children), with a reference; last is dropped. Yields the
// processor on request, keeping its place with the cursor.
static struct dentry *scan_positives(struct dentry *cursor, struct list_head *p, loff_t count, struct dentry *last)
{
    struct dentry *dentry = cursor->d_parent, *found = nullptr;

    spin_lock(&dentry->d_lock);
    while ((p = p->next) != &dentry->d_subdirs) {
        struct dentry *d = list_entry(p, struct dentry, d_child);
        if (d->d_flags & DCACHE_DENTRY_CURSOR)
            continue;
        if (simple_positive(d) && !--count) {
            spin_lock_nested(&d->d_lock, CHILD_LOCK_NESTED);
            if (simple_positive(d))
                found = dget_dlock(d);
            spin_unlock(&d->d_lock);
            if (likely(found))
                break;
            count = 1;
        }
        if (need_resched()) {
            list_move(&cursor->d_child, p);
            p = &cursor->d_child;
            spin_unlock(&dentry->d_lock);
            schedule();
            spin_lock(&dentry->d_lock);
        }
    }
    spin_unlock(&dentry->d_lock);
    dput(last);
    return found;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
    struct dentry *dentry = file->f_path.dentry;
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
    if (offset != file->f_pos) {
        struct dentry *cursor = (struct dentry *)file->private_data;
        struct dentry *to = nullptr;

        inode_lock_shared(dentry->d_inode);
        if (offset > 2)
            to = scan_positives(cursor, &dentry->d_subdirs, offset - 2, nullptr);
        spin_lock(&dentry->d_lock);
        if (to)
            list_move(&cursor->d_child, &to->d_child);
        else
            list_del_init(&cursor->d_child);
        spin_unlock(&dentry->d_lock);
        dput(to);
        file->f_pos = offset;
        inode_unlock_shared(dentry->d_inode);
    }
    return offset;
}

bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        spin_lock(&dentry->d_lock);
        unsigned long ino = d_inode(dentry->d_parent)->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct dentry *cursor = (struct dentry *)file->private_data;
    struct list_head *anchor = &dentry->d_subdirs;
    struct dentry *next = nullptr;
    struct list_head *p;

    if (!dir_emit_dots(file, ctx))
        return 0;

    if (ctx->pos == 2)
        p = anchor;
    else if (!list_empty(&cursor->d_child))
        p = &cursor->d_child;
    else
        return 0;

    while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
        if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len, d_inode(next)->i_ino,
                      fs_umode_to_dtype(d_inode(next)->i_mode)))
            break;
        ctx->pos++;
        p = &next->d_child;
    }
    spin_lock(&dentry->d_lock);
    if (next)
        list_move_tail(&cursor->d_child, &next->d_child);
    else
        list_del_init(&cursor->d_child);
    spin_unlock(&dentry->d_lock);
    dput(next);
    return 0;
}

ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EISDIR; }

const struct file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

int simple_open(struct inode *inode, struct file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync) { return 0; }

const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    return inode->i_link;
}

void kfree_link(void *p) { kfree(p); }

const struct inode_operations simple_symlink_inode_operations = {
    .get_link = simple_get_link,
};

// ---- Names and links ----

int simple_empty(struct dentry *dentry)
{
    struct dentry *child;
    int ret = 0;

    spin_lock(&dentry->d_lock);
    list_for_each_entry(child, &dentry->d_subdirs, d_child) {
        spin_lock_nested(&child->d_lock, CHILD_LOCK_NESTED);
        if (simple_positive(child)) {
            spin_unlock(&child->d_lock);
            goto out;
        }
        spin_unlock(&child->d_lock);
    }
    ret = 1;
out:
    spin_unlock(&dentry->d_lock);
    return ret;
}

static void set_dir_times(struct inode *dir, struct timespec64 t)
{
    dir->i_mtime = t;
    inode_set_ctime_to_ts(dir, t);
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = d_inode(old_dentry);
    set_dir_times(dir, inode_set_ctime_current(inode));
    inc_nlink(inode);
    ihold(inode);
    dget(dentry); // the tree's own reference
    d_instantiate(dentry, inode);
    return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);
    set_dir_times(dir, inode_set_ctime_current(inode));
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(d_inode(dentry));
    simple_unlink(dir, dentry);
    drop_nlink(dir);
    return 0;
}

void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                             struct dentry *new_dentry)
{
    struct inode *newino = d_inode(new_dentry);

    set_dir_times(old_dir, inode_set_ctime_current(old_dir));
    if (new_dir != old_dir)
        set_dir_times(new_dir, inode_set_ctime_current(new_dir));
    inode_set_ctime_current(d_inode(old_dentry));
    if (newino)
        inode_set_ctime_current(newino);
}

int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                           struct dentry *new_dentry)
{
    bool old_is_dir = d_is_dir(old_dentry);
    bool new_is_dir = d_is_dir(new_dentry);

    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags)
{
    bool they_are_dirs = d_is_dir(old_dentry);

    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (d_really_is_positive(new_dentry)) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(d_inode(new_dentry));
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

struct timespec64 simple_inode_init_ts(struct inode *inode)
{
    struct timespec64 ts = inode_set_ctime_current(inode);
    inode->i_atime = ts;
    inode->i_mtime = ts;
    return ts;
}

int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = d_inode(dentry);
    int error = setattr_prepare(idmap, dentry, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & ATTR_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(idmap, inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

// ---- Superblocks from a table ----

const struct super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
    struct inode *inode;
    struct dentry *root;
    struct dentry *dentry;
    int i;

    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    // The root is inode 1: table rows start at 2.
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    simple_inode_init_ts(inode);
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    for (i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", __func__,
                   s->s_type->name);
        dentry = d_alloc_name(root, files->name);
        if (!dentry)
            goto out;
        inode = new_inode(s);
        if (!inode) {
            dput(dentry);
            goto out;
        }
        inode->i_mode = (umode_t)(S_IFREG | files->mode);
        simple_inode_init_ts(inode);
        inode->i_fop = files->ops;
        inode->i_ino = (unsigned long)i;
        d_add(dentry, inode);
    }
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

// ---- Pinned internal mounts ----

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (unlikely(!*mount)) {
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(mnt))
            return (int)PTR_ERR(mnt);
        spin_lock(&pin_fs_lock);
        if (!*mount)
            *mount = mnt;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
    return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt;
    spin_lock(&pin_fs_lock);
    mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

// ---- Pseudo file systems ----

static int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
    struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)fc->fs_private;
    struct inode *root;

    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = ctx->magic;
    s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
    s->s_xattr = ctx->xattr;
    s->s_time_gran = 1;
    root = new_inode(s);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    simple_inode_init_ts(root);
    s->s_root = d_make_root(root);
    if (!s->s_root)
        return -ENOMEM;
    s->s_d_op = ctx->dops;
    return 0;
}

static int pseudo_fs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations pseudo_fs_context_ops = {
    .free = pseudo_fs_free,
    .get_tree = pseudo_fs_get_tree,
};

struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
    struct pseudo_fs_context *ctx = (struct pseudo_fs_context *)kzalloc(sizeof(struct pseudo_fs_context),
                                                                        GFP_KERNEL);
    if (likely(ctx)) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
        fc->sb_flags |= SB_NOUSER;
        fc->global = true;
    }
    return ctx;
}

// ---- Anonymous inodes ----

static bool anon_set_page_dirty(struct address_space *mapping, struct folio *folio) { return noop_dirty_folio(mapping, folio); }

static const struct address_space_operations anon_aops = {
    .dirty_folio = anon_set_page_dirty,
};

struct inode *alloc_anon_inode(struct super_block *s)
{
    struct inode *inode = new_inode_pseudo(s);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    inode->i_ino = get_next_ino();
    inode->i_mapping->a_ops = &anon_aops;
    // Dirty from the start, so that marking it dirty never queues it.
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_cred()->fsgid;
    inode->i_flags |= S_PRIVATE;
    simple_inode_init_ts(inode);
    return inode;
}

// ---- Empty directories ----

static struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return (struct dentry *)ERR_PTR(-ENOENT);
}

static int empty_dir_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr) { return -EPERM; }

static ssize_t empty_dir_listxattr(struct dentry *dentry, char *list, size_t size) { return -EOPNOTSUPP; }

const struct inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .listxattr = empty_dir_listxattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
    return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
    dir_emit_dots(file, ctx);
    return 0;
}

const struct file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
    set_nlink(inode, 2);
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    inode->i_rdev = 0;
    inode->i_size = 0;
    inode->i_blkbits = PAGE_SHIFT;
    inode->i_blocks = 0;
    inode->i_op = &empty_dir_inode_operations;
    inode->i_opflags &= ~IOP_XATTR;
    inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
    return (inode->i_fop == &empty_dir_operations) && (inode->i_op == &empty_dir_inode_operations);
}

// ---- Recursive removal ----

// The next positive child after prev (the first when prev is null), with
// a reference; prev is dropped.
static struct dentry *find_next_child(struct dentry *parent, struct dentry *prev)
{
    struct dentry *child = nullptr;
    struct list_head *p;

    spin_lock(&parent->d_lock);
    p = prev ? &prev->d_child : &parent->d_subdirs;
    while ((p = p->next) != &parent->d_subdirs) {
        struct dentry *d = list_entry(p, struct dentry, d_child);
        if (d->d_flags & DCACHE_DENTRY_CURSOR)
            continue;
        if (simple_positive(d)) {
            spin_lock_nested(&d->d_lock, CHILD_LOCK_NESTED);
            if (simple_positive(d))
                child = dget_dlock(d);
            spin_unlock(&d->d_lock);
            if (likely(child))
                break;
        }
    }
    spin_unlock(&parent->d_lock);
    dput(prev);
    return child;
}

void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *))
{
    struct dentry *thiz = dget(dentry);
    while (true) {
        struct dentry *victim = nullptr, *child;
        struct inode *inode = thiz->d_inode;

        inode_lock(inode);
        if (d_is_dir(thiz))
            inode->i_flags |= S_DEAD;
        while ((child = find_next_child(thiz, victim)) == nullptr) {
            // Nothing left below: kill thiz and move up.
            inode_set_ctime_current(inode);
            clear_nlink(inode);
            inode_unlock(inode);
            victim = thiz;
            thiz = victim->d_parent;
            inode = thiz->d_inode;
            inode_lock(inode);
            if (simple_positive(victim)) {
                d_invalidate(victim);
                if (callback)
                    callback(victim);
                dput(victim); // the tree's reference
            }
            if (victim == dentry) {
                set_dir_times(inode, inode_set_ctime_current(inode));
                if (d_is_dir(dentry))
                    drop_nlink(inode);
                inode_unlock(inode);
                dput(dentry);
                return;
            }
        }
        inode_unlock(inode);
        thiz = child;
    }
}
