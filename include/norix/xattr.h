#pragma once
// Extended attributes: the handlers a file system registers for its name
// prefixes, and the generic layer between the system calls and them.
#include <norix/types.h>
#include <norix/fs.h>

#define XATTR_CREATE 0x1  // fail with -EEXIST if the attribute exists
#define XATTR_REPLACE 0x2 // fail with -ENODATA if it does not

#define XATTR_NAME_MAX 255
#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_NAME_CAPS "security.capability"

struct mnt_idmap;

struct xattr_handler {
    const char *name;   // a full name handled exactly, or NULL
    const char *prefix; // a prefix handled, or NULL
    int flags;          // passed to the handler as it is
    bool (*list)(struct dentry *dentry); // NULL: always listed
    int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
               void *buffer, size_t size);
    int (*set)(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
               struct inode *inode, const char *name, const void *buffer, size_t size, int flags);
};

// The name a handler was asked for, rebuilt from the suffix it was given.
const char *xattr_full_name(const struct xattr_handler *handler, const char *name);
static inline const char *xattr_prefix(const struct xattr_handler *handler)
{
    return handler->prefix ? handler->prefix : handler->name;
}
static inline bool xattr_handler_can_list(const struct xattr_handler *handler, struct dentry *dentry)
{
    return handler && (!handler->list || handler->list(dentry));
}

int xattr_permission(struct mnt_idmap *idmap, struct inode *inode, const char *name, int mask);
int may_write_xattr(struct mnt_idmap *idmap, struct inode *inode);
int xattr_supports_user_prefix(struct inode *inode);

ssize_t __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
ssize_t vfs_getxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size);
ssize_t vfs_getxattr_alloc(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, char **xattr_value,
                           size_t size, gfp_t flags);
int __vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode, const char *name,
                   const void *value, size_t size, int flags);
int __vfs_setxattr_noperm(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
                          size_t size, int flags);
int vfs_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size,
                 int flags);
int __vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int vfs_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);
// Appends one name with its NUL; counts down *remaining also without a buffer.
int xattr_list_one(char **buffer, ssize_t *remaining_size, const char *name);

// The POSIX ACL names: listed through these, read through the ACL layer.
extern const struct xattr_handler nop_posix_acl_access;
extern const struct xattr_handler nop_posix_acl_default;
