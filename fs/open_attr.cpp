// Changing an open file's size and allocation, a file's mode and owner,
// and testing access: ftruncate, fallocate, access, chmod and chown with
// their in-kernel cores (truncate by name is in open_attr_size.cpp).
// Each resolves its target, takes mount write access where it modifies,
// and hands the change to notify_change, which checks the caller's rights.
#include "namei_internal.h"
#include <norix/file.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <norix/err.h>
#include <norix/syscalls.h>

static inline bool special_file(umode_t mode)
{
    return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

static inline bool retry_estale(int error, unsigned int flags)
{
    return error == -ESTALE && !(flags & LOOKUP_REVAL);
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    struct file *file = fd_file(f);
    if (!file)
        return -EBADF;

    int error = -EINVAL;
    // A file opened for large offsets may grow past 2 GiB through either form.
    if (file->f_flags & O_LARGEFILE)
        small = 0;
    struct dentry *dentry = file->f_path.dentry;
    struct inode *inode = dentry->d_inode;
    if (!S_ISREG(inode->i_mode) || !(file->f_mode & FMODE_WRITE))
        goto out;
    if (small && length > 0x7fffffff)
        goto out;
    error = -EPERM;
    if (IS_APPEND(file_inode(file)))
        goto out;
    sb_start_write(inode->i_sb);
    error = do_truncate(mnt_idmap(file->f_path.mnt), dentry, length, ATTR_MTIME | ATTR_CTIME, file);
    sb_end_write(inode->i_sb);
out:
    fdput(f);
    return error;
}

long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, (long)length, 1); }
long sys_ftruncate64(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, 0); }

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);

    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_SUPPORTED_MASK)
        return -EOPNOTSUPP;
    // Punching a hole and zeroing a range contradict each other; a hole
    // never changes the size.
    if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
        return -EINVAL;
    if ((mode & FALLOC_FL_UNSHARE_RANGE) && (mode & ~(FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE)))
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    // An append-only file may only gain blocks past its end.
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
        return -EPERM;
    if (IS_IMMUTABLE(inode))
        return -EPERM;
    if (IS_SWAPFILE(inode))
        return -ETXTBSY;
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
        return -ENODEV;
    // Past the largest size, or wrapping.
    if (((offset + len) > inode->i_sb->s_maxbytes) || ((offset + len) < 0))
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;

    bool regular = S_ISREG(inode->i_mode);
    if (regular)
        sb_start_write(inode->i_sb);
    int ret = (int)file->f_op->fallocate(file, mode, offset, len);
    // Reported even when the size stayed: blocks may have changed.
    if (ret == 0)
        fsnotify_modify(file);
    if (regular)
        sb_end_write(inode->i_sb);
    return ret;
}

int ksys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    int error = vfs_fallocate(fd_file(f), mode, offset, len);
    fdput(f);
    return error;
}

long sys_fallocate(int fd, int mode, loff_t offset, loff_t len) { return ksys_fallocate(fd, mode, offset, len); }

// Credentials for testing access with the real ids: the file-system ids
// become the real ones, and the effective capabilities what the real id
// would give. Null when the caller's already match.
static const struct cred *access_override_creds(void)
{
    const struct cred *old_cred = current_cred();
    kuid_t root_uid = make_kuid(old_cred->user_ns, 0);
    bool fixups = !(old_cred->securebits & (1u << SECURE_NO_SETUID_FIXUP));

    if (uid_eq(old_cred->fsuid, old_cred->uid) && gid_eq(old_cred->fsgid, old_cred->gid)) {
        if (!fixups)
            return nullptr;
        if (uid_eq(old_cred->uid, root_uid)) {
            if (old_cred->cap_effective.val == old_cred->cap_permitted.val)
                return nullptr;
        } else if (cap_isclear(old_cred->cap_effective)) {
            return nullptr;
        }
    }

    struct cred *override_cred = prepare_creds();
    if (!override_cred)
        return (const struct cred *)ERR_PTR(-ENOMEM);
    override_cred->fsuid = override_cred->uid;
    override_cred->fsgid = override_cred->gid;
    if (fixups) {
        // Root's real id keeps what it is permitted; anyone else has none.
        if (!uid_eq(override_cred->uid, root_uid))
            override_cred->cap_effective.val = 0;
        else
            override_cred->cap_effective = override_cred->cap_permitted;
    }
    return override_creds(override_cred);
}

long do_faccessat(int dfd, const char *filename, int mode, int flags)
{
    struct path path;
    struct inode *inode;
    int res;
    unsigned int lookup_flags = LOOKUP_FOLLOW;
    const struct cred *old_cred = nullptr;

    // Only the execute, write and read bits (0 tests existence).
    if (mode & ~S_IRWXO)
        return -EINVAL;
    if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    if (flags & AT_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;

    if (!(flags & AT_EACCESS)) {
        old_cred = access_override_creds();
        if (IS_ERR(old_cred))
            return PTR_ERR(old_cred);
    }
    const struct cred *overridden = old_cred ? current_cred() : nullptr;

    for (;;) {
        res = user_path_at(dfd, filename, lookup_flags, &path);
        if (res)
            break;
        inode = d_backing_inode(path.dentry);
        if ((mode & MAY_EXEC) && S_ISREG(inode->i_mode) && path_noexec(&path))
            res = -EACCES;
        else {
            res = inode_permission(mnt_idmap(path.mnt), inode, mode | MAY_ACCESS);
            // Devices, FIFOs and sockets may be written on a read-only mount.
            if (!res && (mode & S_IWOTH) && !special_file(inode->i_mode) && __mnt_is_readonly(path.mnt))
                res = -EROFS;
        }
        path_put(&path);
        if (!retry_estale(res, lookup_flags))
            break;
        lookup_flags |= LOOKUP_REVAL;
    }
    if (old_cred) {
        revert_creds(old_cred);
        put_cred(overridden);
    }
    return res;
}

long sys_faccessat(int dfd, const char *filename, int mode) { return do_faccessat(dfd, filename, mode, 0); }
long sys_faccessat2(int dfd, const char *filename, int mode, int flags)
{
    return do_faccessat(dfd, filename, mode, flags);
}
long sys_access(const char *filename, int mode) { return do_faccessat(AT_FDCWD, filename, mode, 0); }

int chmod_common(const struct path *path, umode_t mode)
{
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    struct iattr newattrs = {};
    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    for (;;) {
        inode_lock(inode);
        newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
        newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
        error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, &delegated_inode);
        inode_unlock(inode);
        if (!delegated_inode)
            break;
        error = break_deleg_wait(&delegated_inode);
        if (error)
            break;
    }
    mnt_drop_write(path->mnt);
    return error;
}

int vfs_fchmod(struct file *file, umode_t mode) { return chmod_common(&file->f_path, mode); }

long sys_fchmod(unsigned int fd, unsigned int mode)
{
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    int err = vfs_fchmod(fd_file(f), (umode_t)mode);
    fdput(f);
    return err;
}

int do_fchmodat(int dfd, const char *filename, umode_t mode, unsigned int flags)
{
    unsigned int lookup_flags;
    int error;

    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    for (;;) {
        struct path path;
        error = user_path_at(dfd, filename, lookup_flags, &path);
        if (error)
            return error;
        error = chmod_common(&path, mode);
        path_put(&path);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

// The mode arrives in a full register; only its low 16 bits count.
long sys_fchmodat2(int dfd, const char *filename, unsigned int mode, unsigned int flags)
{
    return do_fchmodat(dfd, filename, (umode_t)mode, flags);
}
long sys_fchmodat(int dfd, const char *filename, unsigned int mode) { return do_fchmodat(dfd, filename, (umode_t)mode, 0); }
long sys_chmod(const char *filename, unsigned int mode) { return do_fchmodat(AT_FDCWD, filename, (umode_t)mode, 0); }

int chown_common(const struct path *path, uid_t user, gid_t group)
{
    struct mnt_idmap *idmap = mnt_idmap(path->mnt);
    struct inode *inode = path->dentry->d_inode;
    struct inode *delegated_inode = nullptr;
    struct iattr newattrs = {};
    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);
    int error;

    newattrs.ia_vfsuid = INVALID_VFSUID;
    newattrs.ia_vfsgid = INVALID_VFSGID;
    unsigned int valid = ATTR_CTIME;
    if (user != (uid_t)-1) {
        if (!uid_valid(uid))
            return -EINVAL;
        valid |= ATTR_UID;
        newattrs.ia_vfsuid = VFSUIDT_INIT(uid);
    }
    if (group != (gid_t)-1) {
        if (!gid_valid(gid))
            return -EINVAL;
        valid |= ATTR_GID;
        newattrs.ia_vfsgid = VFSGIDT_INIT(gid);
    }
    for (;;) {
        inode_lock(inode);
        newattrs.ia_valid = valid;
        if (!S_ISDIR(inode->i_mode))
            newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV | setattr_should_drop_sgid(idmap, inode);
        error = notify_change(idmap, path->dentry, &newattrs, &delegated_inode);
        inode_unlock(inode);
        if (!delegated_inode)
            break;
        error = break_deleg_wait(&delegated_inode);
        if (error)
            break;
    }
    return error;
}

int do_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag)
{
    int lookup_flags;
    int error;

    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    for (;;) {
        struct path path;
        error = user_path_at(dfd, filename, lookup_flags, &path);
        if (error)
            return error;
        error = mnt_want_write(path.mnt);
        if (!error) {
            error = chown_common(&path, user, group);
            mnt_drop_write(path.mnt);
        }
        path_put(&path);
        if (!retry_estale(error, lookup_flags))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag)
{
    return do_fchownat(dfd, filename, user, group, flag);
}
long sys_chown(const char *filename, uid_t user, gid_t group) { return do_fchownat(AT_FDCWD, filename, user, group, 0); }
long sys_lchown(const char *filename, uid_t user, gid_t group)
{
    return do_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
    int error = mnt_want_write_file(file);
    if (error)
        return error;
    error = chown_common(&file->f_path, user, group);
    mnt_drop_write_file(file);
    return error;
}

int ksys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    int error = vfs_fchown(fd_file(f), user, group);
    fdput(f);
    return error;
}

long sys_fchown(unsigned int fd, uid_t user, gid_t group) { return ksys_fchown(fd, user, group); }
