// Extended attributes: name resolution to the super block's handlers, the
// per-namespace permission rules, and the twelve system calls.
#include <norix/xattr.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/mount.h>
#include <norix/dcache.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/mnt_idmapping.h>
#include <norix/posix_acl.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>

static bool starts_with(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// What follows the handler's prefix (or its full name), or NULL when the
// handler does not serve this name.
static const char *strcmp_prefix(const char *a, const char *a_prefix)
{
    while (*a_prefix && *a == *a_prefix) {
        a++;
        a_prefix++;
    }
    return *a_prefix ? nullptr : a;
}

static const struct xattr_handler *xattr_resolve_name(struct inode *inode, const char **name)
{
    if (!(inode->i_opflags & IOP_XATTR))
        return static_cast<const struct xattr_handler *>(ERR_PTR(is_bad_inode(inode) ? -EIO : -EOPNOTSUPP));
    const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
    for (const struct xattr_handler *handler; handlers && (handler = *handlers); handlers++) {
        const char *n = strcmp_prefix(*name, xattr_prefix(handler));
        if (!n)
            continue;
        if (handler->prefix) {
            if (!*n)
                return static_cast<const struct xattr_handler *>(ERR_PTR(-EINVAL)); // a prefix alone names nothing
        } else if (*n) {
            continue; // a full-name handler whose name only begins the one asked for
        }
        *name = n;
        return handler;
    }
    return static_cast<const struct xattr_handler *>(ERR_PTR(-EOPNOTSUPP));
}

const char *xattr_full_name(const struct xattr_handler *handler, const char *name)
{
    return name - strlen(xattr_prefix(handler));
}

int xattr_supports_user_prefix(struct inode *inode)
{
    if (!(inode->i_opflags & IOP_XATTR))
        return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
    const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
    for (const struct xattr_handler *handler; handlers && (handler = *handlers); handlers++)
        if (!strncmp(xattr_prefix(handler), XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN))
            return 0;
    return -EOPNOTSUPP;
}

int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode)
{
    if (IS_IMMUTABLE(inode) || IS_APPEND(inode) || inode_has_unmapped_id(idmap, inode))
        return -EPERM;
    return 0;
}

int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask)
{
    if (mask & MAY_WRITE) {
        int ret = may_write_xattr(idmap, inode);
        if (ret)
            return ret;
    }
    // security. and system. names are the file system's to judge.
    if (starts_with(name, XATTR_SECURITY_PREFIX) || starts_with(name, XATTR_SYSTEM_PREFIX))
        return 0;
    // A reader without the right cannot tell these from missing ones.
    if (starts_with(name, XATTR_TRUSTED_PREFIX)) {
        if (!capable(CAP_SYS_ADMIN))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (starts_with(name, XATTR_USER_PREFIX)) {
        if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
            !inode_owner_or_capable(idmap, inode))
            return -EPERM;
    }
    return inode_permission(idmap, inode, mask);
}

static bool is_posix_acl_xattr(const char *name)
{
    return !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT);
}

// Writes of security. names other than the capability need CAP_SYS_ADMIN
// over the super block; the capability itself is checked where it is set.
static int security_inode_setxattr(struct dentry *dentry, const char *name)
{
    if (!starts_with(name, XATTR_SECURITY_PREFIX) || !strcmp(name, XATTR_NAME_CAPS))
        return 0;
    return ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->get)
        return -EOPNOTSUPP;
    return handler->get(handler, dentry, inode, name, value, size);
}

ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size)
{
    struct inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, MAY_READ);
    if (error)
        return error;
    return __vfs_getxattr(dentry, inode, name, value, size);
}

ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, char **xattr_value,
                           size_t xattr_size, gfp_t flags)
{
    struct inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, MAY_READ);
    if (error)
        return error;
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->get)
        return -EOPNOTSUPP;
    error = handler->get(handler, dentry, inode, name, nullptr, 0);
    if (error < 0)
        return error;
    char *value = *xattr_value;
    if (!value || (size_t)error > xattr_size) {
        value = static_cast<char *>(krealloc(*xattr_value, (size_t)error + 1, flags));
        if (!value)
            return -ENOMEM;
        memset(value, 0, (size_t)error + 1);
    }
    error = handler->get(handler, dentry, inode, name, value, (size_t)error);
    *xattr_value = value;
    return error;
}

int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
                   const void *value, size_t size, int flags)
{
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->set)
        return -EOPNOTSUPP;
    if (size == 0)
        value = ""; // an empty value is stored, not a removal
    return handler->set(handler, idmap, dentry, inode, name, value, size, flags);
}

int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
                          size_t size, int flags)
{
    struct inode *inode = d_inode(dentry);
    if (starts_with(name, XATTR_SECURITY_PREFIX))
        inode->i_flags &= ~S_NOSEC;
    if (!(inode->i_opflags & IOP_XATTR))
        return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
    int error = __vfs_setxattr(idmap, dentry, inode, name, value, size, flags);
    return error == -EAGAIN ? -EOPNOTSUPP : error;
}

// There are no delegations to break here: nothing hands them out.
static int __vfs_setxattr_locked(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
                                 size_t size, int flags)
{
    struct inode *inode = d_inode(dentry);
    int error = xattr_permission(idmap, inode, name, MAY_WRITE);
    if (!error)
        error = security_inode_setxattr(dentry, name);
    if (!error)
        error = __vfs_setxattr_noperm(idmap, dentry, name, value, size, flags);
    return error;
}

int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size,
                 int flags)
{
    struct inode *inode = d_inode(dentry);
    inode_lock(inode);
    int error = __vfs_setxattr_locked(idmap, dentry, name, value, size, flags);
    inode_unlock(inode);
    return error;
}

int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
    struct inode *inode = d_inode(dentry);
    if (is_posix_acl_xattr(name))
        return -EOPNOTSUPP;
    const struct xattr_handler *handler = xattr_resolve_name(inode, &name);
    if (IS_ERR(handler))
        return PTR_ERR(handler);
    if (!handler->set)
        return -EOPNOTSUPP;
    return handler->set(handler, idmap, dentry, inode, name, nullptr, 0, XATTR_REPLACE);
}

int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
    struct inode *inode = d_inode(dentry);
    inode_lock(inode);
    int error = xattr_permission(idmap, inode, name, MAY_WRITE);
    if (!error)
        error = security_inode_setxattr(dentry, name);
    if (!error)
        error = __vfs_removexattr(idmap, dentry, name);
    inode_unlock(inode);
    return error;
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
    struct inode *inode = d_inode(dentry);
    if (inode->i_op->listxattr)
        return inode->i_op->listxattr(dentry, list, size);
    return 0;
}

int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name)
{
    size_t len = strlen(name) + 1;
    if (*buffer) {
        if (*remaining_size < (ssize_t)len)
            return -ERANGE;
        memcpy(*buffer, name, len);
        *buffer += len;
    }
    *remaining_size -= (ssize_t)len;
    return 0;
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
    const struct xattr_handler *const *handlers = dentry->d_sb->s_xattr;
    ssize_t remaining = (ssize_t)buffer_size;
    for (const struct xattr_handler *handler; handlers && (handler = *handlers); handlers++) {
        if (!handler->name || (handler->list && !handler->list(dentry)))
            continue;
        int err = xattr_list_one(&buffer, &remaining, handler->name);
        if (err)
            return err;
    }
    return (ssize_t)buffer_size - remaining;
}

const struct xattr_handler nop_posix_acl_access = {
    .name = XATTR_NAME_POSIX_ACL_ACCESS,
    .list = posix_acl_xattr_list,
};

const struct xattr_handler nop_posix_acl_default = {
    .name = XATTR_NAME_POSIX_ACL_DEFAULT,
    .list = posix_acl_xattr_list,
};

// An ACL attribute's value is the ACL in the caller's view of the ids.
static ssize_t do_get_acl(struct dentry *dentry, const char *name, void *value, size_t size)
{
    struct inode *inode = d_inode(dentry);
    const int type = !strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT;
    if (!IS_POSIXACL(inode))
        return -EOPNOTSUPP;
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return -ENODATA;
    struct posix_acl *acl = get_inode_acl(inode, type);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    if (!acl)
        return -ENODATA;
    int error = posix_acl_to_xattr(current_user_ns(), acl, value, size);
    posix_acl_release(acl);
    return error;
}

// ---- System calls ----

struct xattr_name {
    char name[XATTR_NAME_MAX + 1];
};

static int import_xattr_name(struct xattr_name *kname, const char *name)
{
    long error = strncpy_from_user(kname->name, name, sizeof(kname->name));
    if (error == 0 || error == (long)sizeof(kname->name))
        return -ERANGE;
    return error < 0 ? (int)error : 0;
}

static long setxattr(struct mnt_idmap *idmap, struct dentry *d, const char *name, const void *value, size_t size,
                     int flags)
{
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    struct xattr_name kname;
    int error = import_xattr_name(&kname, name);
    if (error)
        return error;
    if (size > XATTR_SIZE_MAX)
        return -E2BIG;
    void *kvalue = nullptr;
    if (size) {
        kvalue = kvmalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, value, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
    }
    // No file system here stores ACLs through attributes yet.
    if (is_posix_acl_xattr(kname.name))
        error = -EOPNOTSUPP;
    else
        error = vfs_setxattr(idmap, d, kname.name, kvalue, size, flags);
    kvfree(kvalue);
    return error;
}

static long path_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags,
                          unsigned int lookup_flags)
{
    struct path path;
    long error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = setxattr(mnt_idmap(path.mnt), path.dentry, name, value, size, flags);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags)
{
    return path_setxattr(pathname, name, value, size, flags, LOOKUP_FOLLOW);
}

long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags)
{
    return path_setxattr(pathname, name, value, size, flags, 0);
}

long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    struct fd f = fdget((unsigned int)fd);
    if (!fd_file(f))
        return -EBADF;
    long error = mnt_want_write_file(fd_file(f));
    if (!error) {
        error = setxattr(mnt_idmap(fd_file(f)->f_path.mnt), fd_file(f)->f_path.dentry, name, value, size, flags);
        mnt_drop_write_file(fd_file(f));
    }
    fdput(f);
    return error;
}

static ssize_t getxattr(struct mnt_idmap *idmap, struct dentry *d, const char *name, void *value, size_t size)
{
    struct xattr_name kname;
    int error = import_xattr_name(&kname, name);
    if (error)
        return error;
    void *kvalue = nullptr;
    const size_t asked = size;
    if (size) {
        if (size > XATTR_SIZE_MAX)
            size = XATTR_SIZE_MAX;
        kvalue = kvzalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
    }
    ssize_t ret;
    if (is_posix_acl_xattr(kname.name)) {
        ret = xattr_permission(idmap, d_inode(d), kname.name, MAY_READ);
        if (!ret)
            ret = do_get_acl(d, kname.name, kvalue, size);
    } else {
        ret = vfs_getxattr(idmap, d, kname.name, kvalue, size);
    }
    if (ret > 0 && size && copy_to_user(value, kvalue, (size_t)ret))
        ret = -EFAULT;
    else if (ret == -ERANGE && asked >= XATTR_SIZE_MAX)
        ret = -E2BIG; // no buffer the caller could pass would do
    kvfree(kvalue);
    return ret;
}

static ssize_t path_getxattr(const char *pathname, const char *name, void *value, size_t size,
                             unsigned int lookup_flags)
{
    struct path path;
    ssize_t error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = getxattr(mnt_idmap(path.mnt), path.dentry, name, value, size);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_getxattr(const char *pathname, const char *name, void *value, size_t size)
{
    return path_getxattr(pathname, name, value, size, LOOKUP_FOLLOW);
}

long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size)
{
    return path_getxattr(pathname, name, value, size, 0);
}

long sys_fgetxattr(int fd, const char *name, void *value, size_t size)
{
    struct fd f = fdget((unsigned int)fd);
    if (!fd_file(f))
        return -EBADF;
    ssize_t error = getxattr(mnt_idmap(fd_file(f)->f_path.mnt), fd_file(f)->f_path.dentry, name, value, size);
    fdput(f);
    return error;
}

static ssize_t listxattr(struct dentry *d, char *list, size_t size)
{
    char *klist = nullptr;
    const size_t asked = size;
    if (size) {
        if (size > XATTR_LIST_MAX)
            size = XATTR_LIST_MAX;
        klist = static_cast<char *>(kvmalloc(size, GFP_KERNEL));
        if (!klist)
            return -ENOMEM;
    }
    ssize_t error = vfs_listxattr(d, klist, size);
    if (error > 0 && size && copy_to_user(list, klist, (size_t)error))
        error = -EFAULT;
    else if (error == -ERANGE && asked >= XATTR_LIST_MAX)
        error = -E2BIG;
    kvfree(klist);
    return error;
}

static ssize_t path_listxattr(const char *pathname, char *list, size_t size, unsigned int lookup_flags)
{
    struct path path;
    ssize_t error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = listxattr(path.dentry, list, size);
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_listxattr(const char *pathname, char *list, size_t size)
{
    return path_listxattr(pathname, list, size, LOOKUP_FOLLOW);
}

long sys_llistxattr(const char *pathname, char *list, size_t size) { return path_listxattr(pathname, list, size, 0); }

long sys_flistxattr(int fd, char *list, size_t size)
{
    struct fd f = fdget((unsigned int)fd);
    if (!fd_file(f))
        return -EBADF;
    ssize_t error = listxattr(fd_file(f)->f_path.dentry, list, size);
    fdput(f);
    return error;
}

static long removexattr(struct mnt_idmap *idmap, struct dentry *d, const char *name)
{
    struct xattr_name kname;
    int error = import_xattr_name(&kname, name);
    if (error)
        return error;
    if (is_posix_acl_xattr(kname.name))
        return -EOPNOTSUPP;
    return vfs_removexattr(idmap, d, kname.name);
}

static long path_removexattr(const char *pathname, const char *name, unsigned int lookup_flags)
{
    struct path path;
    long error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    error = mnt_want_write(path.mnt);
    if (!error) {
        error = removexattr(mnt_idmap(path.mnt), path.dentry, name);
        mnt_drop_write(path.mnt);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_removexattr(const char *pathname, const char *name) { return path_removexattr(pathname, name, LOOKUP_FOLLOW); }

long sys_lremovexattr(const char *pathname, const char *name) { return path_removexattr(pathname, name, 0); }

long sys_fremovexattr(int fd, const char *name)
{
    struct fd f = fdget((unsigned int)fd);
    if (!fd_file(f))
        return -EBADF;
    long error = mnt_want_write_file(fd_file(f));
    if (!error) {
        error = removexattr(mnt_idmap(fd_file(f)->f_path.mnt), fd_file(f)->f_path.dentry, name);
        mnt_drop_write_file(fd_file(f));
    }
    fdput(f);
    return error;
}
