// Translating owners between a file system's user namespace and what a
// mount with an ID mapping shows.
#include <norix/mnt_idmapping.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/slab.h>
#include <norix/err.h>

struct mnt_idmap nop_mnt_idmap = { .owner = &init_user_ns, .count = REFCOUNT_INIT(1) };

static bool initial_idmapping(const struct user_namespace *ns) { return ns == &init_user_ns; }

// No translation for this file system: the mount has no mapping of its own
// or shares the file system's namespace.
static bool no_idmapping(const struct mnt_idmap *idmap, const struct user_namespace *fs_userns)
{
    return initial_idmapping(idmap->owner) || idmap->owner == fs_userns;
}

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid)
{
    if (idmap == &nop_mnt_idmap || no_idmapping(idmap, fs_userns))
        return VFSUIDT_INIT(kuid);
    u32 uid = initial_idmapping(fs_userns) ? __kuid_val(kuid) : from_kuid(fs_userns, kuid);
    if (uid == (u32)-1)
        return INVALID_VFSUID;
    return VFSUIDT_INIT(make_kuid(idmap->owner, uid));
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid)
{
    if (idmap == &nop_mnt_idmap || no_idmapping(idmap, fs_userns))
        return VFSGIDT_INIT(kgid);
    u32 gid = initial_idmapping(fs_userns) ? __kgid_val(kgid) : from_kgid(fs_userns, kgid);
    if (gid == (u32)-1)
        return INVALID_VFSGID;
    return VFSGIDT_INIT(make_kgid(idmap->owner, gid));
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
    if (idmap == &nop_mnt_idmap || no_idmapping(idmap, fs_userns))
        return vfsuid_into_kuid(vfsuid);
    u32 uid = from_kuid(idmap->owner, vfsuid_into_kuid(vfsuid));
    if (uid == (u32)-1)
        return INVALID_UID;
    if (initial_idmapping(fs_userns))
        return KUIDT_INIT(uid);
    return make_kuid(fs_userns, uid);
}

kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid)
{
    if (idmap == &nop_mnt_idmap || no_idmapping(idmap, fs_userns))
        return vfsgid_into_kgid(vfsgid);
    u32 gid = from_kgid(idmap->owner, vfsgid_into_kgid(vfsgid));
    if (gid == (u32)-1)
        return INVALID_GID;
    if (initial_idmapping(fs_userns))
        return KGIDT_INIT(gid);
    return make_kgid(fs_userns, gid);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid_into_kgid(vfsgid)); }

bool check_fsmapping(const struct mnt_idmap *idmap, const struct super_block *sb)
{
    return idmap->owner != sb->s_user_ns;
}

vfsuid_t mapped_fsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns)
{
    return VFSUIDT_INIT(from_vfsuid(idmap, fs_userns, VFSUIDT_INIT(current_fsuid())));
}

vfsgid_t mapped_fsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns)
{
    return VFSGIDT_INIT(from_vfsgid(idmap, fs_userns, VFSGIDT_INIT(current_fsgid())));
}

bool fsuidgid_has_mapping(struct super_block *sb, struct mnt_idmap *idmap)
{
    struct user_namespace *fs_userns = sb->s_user_ns;
    kuid_t kuid = from_vfsuid(idmap, fs_userns, VFSUIDT_INIT(current_fsuid()));
    if (!uid_valid(kuid) || !kuid_has_mapping(fs_userns, kuid))
        return false;
    kgid_t kgid = from_vfsgid(idmap, fs_userns, VFSGIDT_INIT(current_fsgid()));
    return gid_valid(kgid) && kgid_has_mapping(fs_userns, kgid);
}

struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns)
{
    auto *idmap = static_cast<struct mnt_idmap *>(kzalloc(sizeof(struct mnt_idmap), GFP_KERNEL_ACCOUNT));
    if (!idmap)
        return (struct mnt_idmap *)ERR_PTR(-ENOMEM);
    idmap->owner = get_user_ns(mnt_userns);
    refcount_set(&idmap->count, 1);
    return idmap;
}

struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap)
{
    if (idmap != &nop_mnt_idmap)
        refcount_inc(&idmap->count);
    return idmap;
}

void mnt_idmap_put(struct mnt_idmap *idmap)
{
    if (idmap == &nop_mnt_idmap || !refcount_dec_and_test(&idmap->count))
        return;
    put_user_ns(idmap->owner);
    kfree(idmap);
}

// A new inode's owner: the caller's ids as the file system stores them.
void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode)
{
    inode->i_uid = vfsuid_into_kuid(mapped_fsuid(idmap, i_user_ns(inode)));
    if (dir && (dir->i_mode & S_ISGID)) {
        // A set-group-ID directory passes its group on.
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = vfsgid_into_kgid(mapped_fsgid(idmap, i_user_ns(inode)));
    }
    inode->i_mode = mode;
}
