// File handles: encoding a file into a handle, decoding a handle back to a
// dentry, and reconnecting a decoded dentry that the file system could
// only give as a detached root to the tree, so that it is usable as a path.
#include <norix/exportfs.h>
#include <norix/dcache.h>
#include <norix/namei.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/file.h>
#include <norix/stat.h>
#include <norix/cred.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/bug.h>

#define dprintk(fmt, ...) pr_debug(fmt, ##__VA_ARGS__)

int vfs_dentry_acceptable(void *, struct dentry *) { return 1; }

// The dentry itself or another alias of its inode that the caller accepts,
// referenced; NULL when none is.
static struct dentry *find_acceptable_alias(struct dentry *result, exportfs_acceptable_t acceptable, void *context)
{
    if (acceptable(context, result))
        return result;

    struct inode *inode = result->d_inode;
    struct dentry *dentry, *toput = nullptr;
    spin_lock(&inode->i_lock);
    hlist_for_each_entry(dentry, &inode->i_dentry, d_u.d_alias) {
        dget(dentry);
        spin_unlock(&inode->i_lock);
        if (toput)
            dput(toput);
        if (dentry != result && acceptable(context, dentry)) {
            dput(result);
            return dentry;
        }
        spin_lock(&inode->i_lock);
        toput = dentry;
    }
    spin_unlock(&inode->i_lock);
    if (toput)
        dput(toput);
    return nullptr;
}

// Whether the dentry now hangs from a root that is not a detached one.
static bool dentry_connected(struct dentry *dentry)
{
    dget(dentry);
    while (dentry->d_flags & DCACHE_DISCONNECTED) {
        struct dentry *parent = dget_parent(dentry);
        dput(dentry);
        if (dentry == parent) {
            dput(parent);
            return false;
        }
        dentry = parent;
    }
    dput(dentry);
    return true;
}

static void clear_disconnected(struct dentry *dentry)
{
    dget(dentry);
    while (dentry->d_flags & DCACHE_DISCONNECTED) {
        struct dentry *parent = dget_parent(dentry);
        WARN_ON_ONCE(IS_ROOT(dentry));
        spin_lock(&dentry->d_lock);
        dentry->d_flags &= ~DCACHE_DISCONNECTED;
        spin_unlock(&dentry->d_lock);
        dput(dentry);
        dentry = parent;
    }
    dput(dentry);
}

struct getdents_callback {
    struct dir_context ctx;
    char *name;     // NAME_MAX + 1 bytes
    u64 ino;        // the inode number sought
    int found;
    int sequence;   // entries seen
};

static bool filldir_one(struct dir_context *ctx, const char *name, int len, loff_t, u64 ino, unsigned)
{
    auto *buf = container_of(ctx, struct getdents_callback, ctx);
    buf->sequence++;
    if (buf->ino == ino && len <= NAME_MAX) {
        memcpy(buf->name, name, (size_t)len);
        buf->name[len] = '\0';
        buf->found = 1;
        return false;
    }
    return true;
}

// Finds child's name in the directory by listing it with the caller's
// credentials.
static int get_name(const struct path *path, char *name, struct dentry *child)
{
    struct inode *dir = path->dentry->d_inode;
    if (!dir || !S_ISDIR(dir->i_mode))
        return -ENOTDIR;
    if (!dir->i_fop)
        return -EINVAL;

    struct kstat stat;
    struct path child_path = { .mnt = path->mnt, .dentry = child };
    int error = vfs_getattr_nosec(&child_path, &stat, STATX_INO, AT_STATX_SYNC_AS_STAT);
    if (error)
        return error;

    struct getdents_callback buffer = {};
    buffer.ctx.actor = filldir_one;
    buffer.name = name;
    buffer.ino = stat.ino;

    struct file *file = dentry_open(path, O_RDONLY, current_cred());
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    error = -EINVAL;
    if (!file->f_op->iterate_shared)
        goto out_close;

    for (;;) {
        int old_seq = buffer.sequence;
        error = iterate_dir(file, &buffer.ctx);
        if (buffer.found) {
            error = 0;
            break;
        }
        if (error < 0)
            break;
        error = -ENOENT;
        if (old_seq == buffer.sequence)
            break;
    }
out_close:
    fput(file);
    return error;
}

static int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
    const struct export_operations *nop = dir->d_sb->s_export_op;
    struct path path = { .mnt = mnt, .dentry = dir };
    if (nop->get_name)
        return nop->get_name(dir, name, child);
    return get_name(&path, name, child);
}

// One step up: attaches dentry under its parent. The parent (referenced),
// NULL when a concurrent rename or removal already connected it, or an
// error.
static struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
    struct dentry *parent, *tmp;
    int err;

    parent = (struct dentry *)ERR_PTR(-EACCES);
    inode_lock(dentry->d_inode);
    if (mnt->mnt_sb->s_export_op->get_parent)
        parent = mnt->mnt_sb->s_export_op->get_parent(dentry);
    inode_unlock(dentry->d_inode);

    if (IS_ERR(parent)) {
        dprintk("get_parent of %lu failed, err %ld\n", dentry->d_inode->i_ino, PTR_ERR(parent));
        return parent;
    }

    dprintk("%s: find name of %lu in %lu\n", "reconnect_one", dentry->d_inode->i_ino, parent->d_inode->i_ino);
    err = exportfs_get_name(mnt, parent, nbuf, dentry);
    if (err == -ENOENT)
        goto out_reconnected;
    if (err)
        goto out_err;
    dprintk("%s: found name: %s\n", "reconnect_one", nbuf);
    tmp = lookup_one_unlocked(mnt_idmap(mnt), nbuf, parent, (int)strlen(nbuf));
    if (IS_ERR(tmp)) {
        dprintk("lookup failed: %ld\n", PTR_ERR(tmp));
        err = (int)PTR_ERR(tmp);
        goto out_err;
    }
    if (tmp != dentry) {
        // The entry moved meanwhile.
        dput(tmp);
        goto out_reconnected;
    }
    dput(tmp);
    if (IS_ROOT(dentry)) {
        err = -ESTALE;
        goto out_err;
    }
    return parent;

out_err:
    dput(parent);
    return (struct dentry *)ERR_PTR(err);
out_reconnected:
    dput(parent);
    if (!dentry_connected(dentry))
        return (struct dentry *)ERR_PTR(-ESTALE);
    return nullptr;
}

static int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
    struct dentry *dentry, *parent;

    dentry = dget(target_dir);
    while (dentry->d_flags & DCACHE_DISCONNECTED) {
        BUG_ON(dentry == mnt->mnt_sb->s_root);
        if (IS_ROOT(dentry))
            parent = reconnect_one(mnt, dentry, nbuf);
        else
            parent = dget_parent(dentry);
        if (!parent)
            break;
        dput(dentry);
        if (IS_ERR(parent))
            return (int)PTR_ERR(parent);
        dentry = parent;
    }
    dput(dentry);
    clear_disconnected(target_dir);
    return 0;
}

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent, int flags)
{
    const struct export_operations *nop = inode->i_sb->s_export_op;

    if (nop && !(flags & EXPORT_FH_FID) && !nop->fh_to_dentry)
        return -EOPNOTSUPP;
    if (nop && nop->encode_fh)
        return nop->encode_fh(inode, fid->raw, max_len, parent);

    // The default layouts: number and generation, and the parent's.
    int len = *max_len;
    int type = FILEID_INO32_GEN;
    if (parent && len < 4) {
        *max_len = 4;
        return FILEID_INVALID;
    }
    if (len < 2) {
        *max_len = 2;
        return FILEID_INVALID;
    }
    len = 2;
    fid->i32.ino = (u32)inode->i_ino;
    fid->i32.gen = inode->i_generation;
    if (parent) {
        fid->i32.parent_ino = (u32)parent->i_ino;
        fid->i32.parent_gen = parent->i_generation;
        len = 4;
        type = FILEID_INO32_GEN_PARENT;
    }
    *max_len = len;
    return type;
}

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int flags)
{
    struct dentry *p = nullptr;
    struct inode *inode = dentry->d_inode, *parent = nullptr;

    if ((flags & EXPORT_FH_CONNECTABLE) && !S_ISDIR(inode->i_mode)) {
        // Keeps the parent positive even if the file moves meanwhile.
        p = dget_parent(dentry);
        parent = p->d_inode;
    }
    int error = exportfs_encode_inode_fh(inode, fid, max_len, parent, flags);
    dput(p);
    return error;
}

struct dentry *exportfs_decode_fh_raw(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                      exportfs_acceptable_t acceptable, void *context)
{
    const struct export_operations *nop = mnt->mnt_sb->s_export_op;
    struct dentry *result, *alias;
    char nbuf[NAME_MAX + 1];
    int err;

    if (!nop || !nop->fh_to_dentry)
        return (struct dentry *)ERR_PTR(-ESTALE);
    result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
    if (IS_ERR_OR_NULL(result))
        return result;
    if (!acceptable)
        return result;

    if (d_is_dir(result)) {
        if (result->d_flags & DCACHE_DISCONNECTED) {
            err = reconnect_path(mnt, result, nbuf);
            if (err)
                goto err_result;
        }
        if (!acceptable(context, result)) {
            err = -EACCES;
            goto err_result;
        }
        return result;
    }

    // A non-directory: any acceptable alias will do; else find it again
    // through its parent.
    {
        alias = find_acceptable_alias(result, acceptable, context);
        if (alias)
            return alias;

        struct dentry *target_dir;
        err = -ESTALE;
        if (!nop->fh_to_parent)
            goto err_result;
        target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
        if (!target_dir)
            goto err_result;
        err = (int)PTR_ERR(target_dir);
        if (IS_ERR(target_dir))
            goto err_result;

        err = reconnect_path(mnt, target_dir, nbuf);
        if (err) {
            dput(target_dir);
            goto err_result;
        }
        err = exportfs_get_name(mnt, target_dir, nbuf, result);
        if (err) {
            dput(target_dir);
            goto err_result;
        }
        inode_lock(target_dir->d_inode);
        struct dentry *nresult = lookup_one(mnt_idmap(mnt), nbuf, target_dir, (int)strlen(nbuf));
        if (!IS_ERR(nresult)) {
            if (unlikely(nresult->d_inode != result->d_inode)) {
                dput(nresult);
                nresult = (struct dentry *)ERR_PTR(-ESTALE);
            }
        }
        inode_unlock(target_dir->d_inode);
        dput(target_dir);
        if (IS_ERR(nresult)) {
            err = (int)PTR_ERR(nresult);
            goto err_result;
        }
        dput(result);
        result = nresult;

        alias = find_acceptable_alias(result, acceptable, context);
        if (!alias) {
            err = -EACCES;
            goto err_result;
        }
        return alias;
    }

err_result:
    dput(result);
    return (struct dentry *)ERR_PTR(err);
}

struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  exportfs_acceptable_t acceptable, void *context)
{
    struct dentry *ret = exportfs_decode_fh_raw(mnt, fid, fh_len, fileid_type, acceptable, context);
    if (IS_ERR_OR_NULL(ret) && PTR_ERR(ret) != -ENOMEM)
        ret = (struct dentry *)ERR_PTR(-ESTALE);
    return ret;
}
