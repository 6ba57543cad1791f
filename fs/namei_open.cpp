// Opening by name: walk to the last component, look it up or create it,
// apply the final checks, truncate if asked, and hand back an opened file.
// Also the unnamed temporary file and the creation calls other code makes.
#include "namei_internal.h"
#include <norix/fs_struct.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/err.h>
#include <norix/bug.h>

umode_t vfs_prepare_mode(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode, umode_t mask_perms,
                         umode_t type)
{
    mode = mode_strip_sgid(idmap, dir, mode);
    // With ACLs the file system applies the default ACL or the umask.
    if (!IS_POSIXACL(dir))
        mode &= ~current_umask();
    mode &= mask_perms & ~S_IFMT;
    mode |= type & S_IFMT;
    return mode;
}

int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
    int error = may_create(idmap, dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode = vfs_prepare_mode(idmap, dir, mode, S_IALLUGO, S_IFREG);
    error = dir->i_op->create(idmap, dir, dentry, mode, want_excl);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg)
{
    struct inode *dir = dentry->d_parent->d_inode;
    int error = may_create(&nop_mnt_idmap, dir, dentry);
    if (error)
        return error;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    error = f(dentry, mode, arg);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

// A marker for "the file system has not set the file's dentry".
static struct dentry *const DENTRY_NOT_SET = (struct dentry *)-1;

static struct dentry *atomic_open(struct nameidata *nd, struct dentry *dentry, struct file *file, int open_flag,
                                  umode_t mode)
{
    struct inode *dir = nd->path.dentry->d_inode;
    int error;

    if (nd->flags & LOOKUP_DIRECTORY)
        open_flag |= O_DIRECTORY;

    file->f_path.dentry = DENTRY_NOT_SET;
    file->f_path.mnt = nd->path.mnt;
    error = dir->i_op->atomic_open(dir, dentry, file, open_to_namei_flags(open_flag), mode);
    d_lookup_done(dentry);
    if (!error) {
        if (file->f_mode & FMODE_OPENED) {
            if (unlikely(dentry != file->f_path.dentry)) {
                dput(dentry);
                dentry = dget(file->f_path.dentry);
            }
        } else if (WARN_ON(file->f_path.dentry == DENTRY_NOT_SET)) {
            error = -EIO;
        } else {
            if (file->f_path.dentry) {
                dput(dentry);
                dentry = file->f_path.dentry;
            }
            if (unlikely(d_is_negative(dentry)))
                error = -ENOENT;
        }
    }
    if (error) {
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(error);
    }
    return dentry;
}

// The parent's i_rwsem is held: exclusively with O_CREAT, shared otherwise.
static struct dentry *lookup_open(struct nameidata *nd, struct file *file, const struct open_flags *op,
                                  bool got_write)
{
    struct mnt_idmap *idmap;
    struct dentry *dir = nd->path.dentry;
    struct inode *dir_inode = dir->d_inode;
    int open_flag = op->open_flag;
    struct dentry *dentry;
    int error, create_error = 0;
    umode_t mode = op->mode;
    DECLARE_WAIT_QUEUE_HEAD(wq);

    if (unlikely(IS_DEADDIR(dir_inode)))
        return (struct dentry *)ERR_PTR(-ENOENT);

    file->f_mode &= ~FMODE_CREATED;
    dentry = d_lookup(dir, &nd->last);
    for (;;) {
        if (!dentry) {
            dentry = d_alloc_parallel(dir, &nd->last, &wq);
            if (IS_ERR(dentry))
                return dentry;
        }
        if (d_in_lookup(dentry))
            break;

        error = d_revalidate(dentry, nd->flags);
        if (likely(error > 0))
            break;
        if (error)
            goto out_dput;
        d_invalidate(dentry);
        dput(dentry);
        dentry = nullptr;
    }
    if (dentry->d_inode) {
        // Cached positive dentry: the open of an existing file goes on.
        return dentry;
    }

    if (!got_write)
        open_flag &= ~O_TRUNC;

    // Creation checks are reported only when the name does not exist:
    // otherwise may_open decides.
    idmap = mnt_idmap(nd->path.mnt);
    if (open_flag & O_CREAT) {
        if (open_flag & O_EXCL)
            open_flag &= ~O_TRUNC;
        mode = vfs_prepare_mode(idmap, dir->d_inode, mode, mode, mode);
        if (likely(got_write))
            create_error = may_o_create(idmap, &nd->path, dentry, mode);
        else
            create_error = -EROFS;
    }
    if (create_error)
        open_flag &= ~O_CREAT;
    if (dir_inode->i_op->atomic_open) {
        dentry = atomic_open(nd, dentry, file, open_flag, mode);
        if (unlikely(create_error) && dentry == ERR_PTR(-ENOENT))
            dentry = (struct dentry *)ERR_PTR(create_error);
        return dentry;
    }

    if (d_in_lookup(dentry)) {
        struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
        d_lookup_done(dentry);
        if (unlikely(res)) {
            if (IS_ERR(res)) {
                error = PTR_ERR(res);
                goto out_dput;
            }
            dput(dentry);
            dentry = res;
        }
    }

    // Negative dentry, just create the file.
    if (!dentry->d_inode && (open_flag & O_CREAT)) {
        file->f_mode |= FMODE_CREATED;
        if (!dir_inode->i_op->create) {
            error = -EACCES;
            goto out_dput;
        }
        error = dir_inode->i_op->create(idmap, dir_inode, dentry, mode, open_flag & O_EXCL);
        if (error)
            goto out_dput;
    }
    if (unlikely(create_error) && !dentry->d_inode) {
        error = create_error;
        goto out_dput;
    }
    return dentry;

out_dput:
    dput(dentry);
    return (struct dentry *)ERR_PTR(error);
}

// Pop a symlink whose body is finished.
static inline void pop_finished_link(struct nameidata *nd)
{
    if (nd->depth)
        put_link(nd);
}

static const char *open_last_lookups(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
    struct dentry *dir = nd->path.dentry;
    int open_flag = op->open_flag;
    bool got_write = false;
    struct dentry *dentry;
    const char *res;

    nd->flags |= op->intent;

    if (nd->last_type != LAST_NORM) {
        pop_finished_link(nd);
        return handle_dots(nd, nd->last_type);
    }

    if (!(open_flag & O_CREAT)) {
        if (nd->last.name[nd->last.len])
            nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        // We _can_ be in RCU mode here.
        dentry = lookup_fast(nd);
        if (IS_ERR(dentry))
            return (const char *)dentry;
        if (likely(dentry))
            goto finish_lookup;

        BUG_ON(nd->flags & LOOKUP_RCU);
    } else {
        // Create side of things: in reference mode from here on.
        if (nd->flags & LOOKUP_RCU) {
            if (!try_to_unlazy(nd))
                return (const char *)ERR_PTR(-ECHILD);
        }
        // Trailing slashes?
        if (unlikely(nd->last.name[nd->last.len]))
            return (const char *)ERR_PTR(-EISDIR);
    }

    if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
        got_write = !mnt_want_write(nd->path.mnt);
        // A failure is reported by lookup_open only if it matters.
    }
    if (open_flag & O_CREAT)
        inode_lock(dir->d_inode);
    else
        inode_lock_shared(dir->d_inode);
    dentry = lookup_open(nd, file, op, got_write);
    if (!IS_ERR(dentry) && (file->f_mode & FMODE_CREATED))
        fsnotify_create(dir->d_inode, dentry);
    if (open_flag & O_CREAT)
        inode_unlock(dir->d_inode);
    else
        inode_unlock_shared(dir->d_inode);

    if (got_write)
        mnt_drop_write(nd->path.mnt);

    if (IS_ERR(dentry))
        return (const char *)dentry;

    if (file->f_mode & (FMODE_OPENED | FMODE_CREATED)) {
        dput(nd->path.dentry);
        nd->path.dentry = dentry;
        return nullptr;
    }

finish_lookup:
    pop_finished_link(nd);
    res = step_into(nd, WALK_TRAILING, dentry);
    if (unlikely(res))
        nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
    return res;
}

static int handle_truncate(struct mnt_idmap *idmap, struct file *filp)
{
    const struct path *path = &filp->f_path;
    struct inode *inode = path->dentry->d_inode;
    int error = get_write_access(inode);
    if (error)
        return error;
    error = do_truncate(idmap, path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    put_write_access(inode);
    return error;
}

static int do_open(struct nameidata *nd, struct file *file, const struct open_flags *op)
{
    struct mnt_idmap *idmap;
    int open_flag = op->open_flag;
    bool do_truncate;
    int acc_mode;
    int error;

    if (!(file->f_mode & (FMODE_OPENED | FMODE_CREATED))) {
        error = complete_walk(nd);
        if (error)
            return error;
    }
    idmap = mnt_idmap(nd->path.mnt);
    if (open_flag & O_CREAT) {
        if ((open_flag & O_EXCL) && !(file->f_mode & FMODE_CREATED))
            return -EEXIST;
        if (d_is_dir(nd->path.dentry))
            return -EISDIR;
        error = may_create_in_sticky(idmap, nd, d_backing_inode(nd->path.dentry));
        if (unlikely(error))
            return error;
    }
    if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        return -ENOTDIR;

    do_truncate = false;
    acc_mode = op->acc_mode;
    if (file->f_mode & FMODE_CREATED) {
        // Don't check for write permission, don't truncate.
        open_flag &= ~O_TRUNC;
        acc_mode = 0;
    } else if (d_is_reg(nd->path.dentry) && (open_flag & O_TRUNC)) {
        error = mnt_want_write(nd->path.mnt);
        if (error)
            return error;
        do_truncate = true;
    }
    error = may_open(idmap, &nd->path, acc_mode, open_flag);
    if (!error && !(file->f_mode & FMODE_OPENED))
        error = vfs_open(&nd->path, file);
    if (!error && do_truncate)
        error = handle_truncate(idmap, file);
    if (unlikely(error > 0)) {
        WARN_ON(1);
        error = -EINVAL;
    }
    if (do_truncate)
        mnt_drop_write(nd->path.mnt);
    return error;
}

int vfs_tmpfile(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file, umode_t mode)
{
    struct dentry *child;
    struct inode *dir = d_inode(parentpath->dentry);
    struct inode *inode;
    int error;
    int open_flag = file->f_flags;

    // We want to add an entry, so we need write and search permission.
    error = inode_permission(idmap, dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (!dir->i_op->tmpfile)
        return -EOPNOTSUPP;
    child = d_alloc(parentpath->dentry, &slash_name);
    if (unlikely(!child))
        return -ENOMEM;
    file->f_path.mnt = parentpath->mnt;
    file->f_path.dentry = child;
    mode = vfs_prepare_mode(idmap, dir, mode, mode, mode);
    error = dir->i_op->tmpfile(idmap, dir, file, mode);
    dput(child);
    if (error)
        return error;
    // Don't check for other permissions, the inode was just created.
    error = may_open(idmap, &file->f_path, 0, file->f_flags);
    if (error)
        return error;
    inode = file_inode(file);
    if (!(open_flag & O_EXCL)) {
        spin_lock(&inode->i_lock);
        inode->i_state |= I_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    return 0;
}

struct file *kernel_tmpfile_open(struct mnt_idmap *idmap, const struct path *parentpath, umode_t mode,
                                 int open_flag, const struct cred *cred)
{
    struct file *file = alloc_empty_file_noaccount(open_flag, cred);
    if (IS_ERR(file))
        return file;
    int error = vfs_tmpfile(idmap, parentpath, file, mode);
    if (error) {
        fput(file);
        file = (struct file *)ERR_PTR(error);
    }
    return file;
}

static int do_tmpfile(struct nameidata *nd, unsigned flags, const struct open_flags *op, struct file *file)
{
    struct path path;
    int error = path_lookupat(nd, flags | LOOKUP_DIRECTORY, &path);

    if (unlikely(error))
        return error;
    error = mnt_want_write(path.mnt);
    if (unlikely(error))
        goto out;
    error = vfs_tmpfile(mnt_idmap(path.mnt), &path, file, op->mode);
    mnt_drop_write(path.mnt);
out:
    path_put(&path);
    return error;
}

static int do_o_path(struct nameidata *nd, unsigned flags, struct file *file)
{
    struct path path;
    int error = path_lookupat(nd, flags, &path);
    if (!error) {
        error = vfs_open(&path, file);
        path_put(&path);
    }
    return error;
}

static struct file *path_openat(struct nameidata *nd, const struct open_flags *op, unsigned flags)
{
    struct file *file;
    int error;

    file = alloc_empty_file(op->open_flag, current_cred());
    if (IS_ERR(file))
        return file;

    if (unlikely(file->f_flags & __O_TMPFILE)) {
        error = do_tmpfile(nd, flags, op, file);
    } else if (unlikely(file->f_flags & O_PATH)) {
        error = do_o_path(nd, flags, file);
    } else {
        const char *s = path_init(nd, flags);
        while (!(error = link_path_walk(s, nd)) && (s = open_last_lookups(nd, file, op)) != nullptr)
            ;
        if (!error)
            error = do_open(nd, file, op);
        terminate_walk(nd);
    }
    if (likely(!error)) {
        if (likely(file->f_mode & FMODE_OPENED))
            return file;
        WARN_ON(1);
        error = -EINVAL;
    }
    fput(file);
    if (error == -EOPENSTALE) {
        if (flags & LOOKUP_RCU)
            error = -ECHILD;
        else
            error = -ESTALE;
    }
    return (struct file *)ERR_PTR(error);
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
    struct nameidata nd;
    int flags = op->lookup_flags;
    struct file *filp;

    set_nameidata(&nd, dfd, pathname, nullptr);
    filp = path_openat(&nd, op, flags | LOOKUP_RCU);
    if (unlikely(filp == ERR_PTR(-ECHILD)))
        filp = path_openat(&nd, op, flags);
    if (unlikely(filp == ERR_PTR(-ESTALE)))
        filp = path_openat(&nd, op, flags | LOOKUP_REVAL);
    restore_nameidata();
    return filp;
}

struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op)
{
    struct nameidata nd;
    struct file *file;
    struct filename *filename;
    int flags = op->lookup_flags;

    if (d_is_symlink(root->dentry) && op->intent & LOOKUP_OPEN)
        return (struct file *)ERR_PTR(-ELOOP);

    filename = getname_kernel(name);
    if (IS_ERR(filename))
        return (struct file *)filename;

    set_nameidata(&nd, -1, filename, root);
    file = path_openat(&nd, op, flags | LOOKUP_RCU);
    if (unlikely(file == ERR_PTR(-ECHILD)))
        file = path_openat(&nd, op, flags);
    if (unlikely(file == ERR_PTR(-ESTALE)))
        file = path_openat(&nd, op, flags | LOOKUP_REVAL);
    restore_nameidata();
    putname(filename);
    return file;
}
