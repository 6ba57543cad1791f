#pragma once
// POSIX access control lists: the in-memory object, its validation and
// permission algorithm, the per-inode cache and the extended-attribute
// encoding.
#include <norix/types.h>
#include <norix/refcount.h>
#include <norix/rcupdate.h>
#include <norix/uidgid.h>
#include <norix/fs.h>

#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

#ifndef ACL_TYPE_ACCESS
#define ACL_TYPE_ACCESS 0x8000
#endif
#define ACL_TYPE_DEFAULT 0x4000

#define ACL_DONT_CACHE ((struct posix_acl *)-3)

// The extended-attribute encoding.
#define POSIX_ACL_XATTR_VERSION 0x0002
#define ACL_UNDEFINED_ID (-1)
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"

struct posix_acl_xattr_header {
    __le32 a_version;
};
struct posix_acl_xattr_entry {
    __le16 e_tag;
    __le16 e_perm;
    __le32 e_id;
};

struct posix_acl_entry {
    short e_tag;
    unsigned short e_perm;
    union {
        kuid_t e_uid;
        kgid_t e_gid;
    };
};

struct posix_acl {
    refcount_t a_refcount;
    struct rcu_head a_rcu;
    unsigned int a_count;
    struct posix_acl_entry a_entries[];
};

#define FOREACH_ACL_ENTRY(pa, acl, pe) for (pa = (acl)->a_entries, pe = pa + (acl)->a_count; pa < pe; pa++)

struct user_namespace;
struct mnt_idmap;
struct dentry;

void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
void posix_acl_release(struct posix_acl *acl);
static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
    if (acl)
        refcount_inc(&acl->a_refcount);
    return acl;
}
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode);
int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl);

struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_inode_acl(struct inode *inode, int type);
static inline bool is_uncached_acl(struct posix_acl *acl) { return (unsigned long)acl & 1; }

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);
bool posix_acl_xattr_list(struct dentry *dentry);
