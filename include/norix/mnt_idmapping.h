#pragma once
// Owners as seen through a mount. A mount's mapping presents the owners
// its file system stores through a user namespace of the mount's own; the
// identity mapping (nop_mnt_idmap) is every plain mount's.
#include <norix/uidgid.h>
#include <norix/refcount.h>
#include <norix/fs.h>
#include <norix/mount.h>

struct user_namespace;
extern struct user_namespace init_user_ns;

struct mnt_idmap {
    struct user_namespace *owner;
    refcount_t count;
};
extern struct mnt_idmap nop_mnt_idmap;

#define VFSUIDT_INIT(k) (vfsuid_t){ __kuid_val(k) }
#define VFSGIDT_INIT(k) (vfsgid_t){ __kgid_val(k) }
#define INVALID_VFSUID VFSUIDT_INIT(INVALID_UID)
#define INVALID_VFSGID VFSGIDT_INIT(INVALID_GID)
static inline u32 __vfsuid_val(vfsuid_t u) { return u.val; }
static inline u32 __vfsgid_val(vfsgid_t g) { return g.val; }
static inline bool vfsuid_valid(vfsuid_t u) { return u.val != (u32)-1; }
static inline bool vfsgid_valid(vfsgid_t g) { return g.val != (u32)-1; }
static inline bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }
static inline bool vfsgid_eq(vfsgid_t a, vfsgid_t b) { return vfsgid_valid(a) && a.val == b.val; }
static inline bool vfsuid_eq_kuid(vfsuid_t v, kuid_t k) { return vfsuid_valid(v) && v.val == __kuid_val(k); }
static inline bool vfsgid_eq_kgid(vfsgid_t v, kgid_t k) { return vfsgid_valid(v) && v.val == __kgid_val(k); }
static inline kuid_t vfsuid_into_kuid(vfsuid_t v) { return KUIDT_INIT(v.val); }
static inline kgid_t vfsgid_into_kgid(vfsgid_t v) { return KGIDT_INIT(v.val); }

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid);
bool vfsgid_in_group_p(vfsgid_t vfsgid);
bool check_fsmapping(const struct mnt_idmap *idmap, const struct super_block *sb);
struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns);
struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap);
void mnt_idmap_put(struct mnt_idmap *idmap);

static inline struct user_namespace *i_user_ns(const struct inode *inode) { return inode->i_sb->s_user_ns; }
// Plain mounts (the identity mapping) need no call.
static inline vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode)
{
    if (idmap == &nop_mnt_idmap)
        return VFSUIDT_INIT(inode->i_uid);
    return make_vfsuid(idmap, i_user_ns(inode), inode->i_uid);
}
static inline vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode)
{
    if (idmap == &nop_mnt_idmap)
        return VFSGIDT_INIT(inode->i_gid);
    return make_vfsgid(idmap, i_user_ns(inode), inode->i_gid);
}
// Whether the inode's owner and group are visible through the mount.
static inline bool i_uid_needs_update(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t u)
{
    return !vfsuid_eq(i_uid_into_vfsuid(idmap, inode), u);
}
static inline bool vfsuid_has_fsmapping(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t u)
{
    return uid_valid(from_vfsuid(idmap, fs_userns, u));
}
static inline bool vfsgid_has_fsmapping(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t g)
{
    return gid_valid(from_vfsgid(idmap, fs_userns, g));
}
// The owner of an inode as seen through the mount is valid for both ids.
static inline bool inode_has_unmapped_id(struct mnt_idmap *idmap, const struct inode *inode)
{
    return !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)) || !vfsgid_valid(i_gid_into_vfsgid(idmap, inode));
}
// The caller's fsuid/fsgid as a new object's owner on this mount.
vfsuid_t mapped_fsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns);
vfsgid_t mapped_fsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns);
bool fsuidgid_has_mapping(struct super_block *sb, struct mnt_idmap *idmap);
// A mount's mapping is written once, before the mount is attached.
static inline struct mnt_idmap *mnt_idmap(const struct vfsmount *mnt)
{
    return __atomic_load_n(&mnt->mnt_idmap, __ATOMIC_ACQUIRE);
}
