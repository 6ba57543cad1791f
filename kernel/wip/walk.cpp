// Placeholders for calls the path walk and open make into work that has
// not landed yet. Each is weak: the real definition replaces it.
#include <norix/cred.h>
#include <norix/sched.h>

// proc (groups): the fsgid or a supplementary group, searched linearly.
__attribute__((weak)) bool in_group_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    if (gid_eq(grp, cred->fsgid))
        return true;
    const struct group_info *gi = cred->group_info;
    for (int i = 0; gi && i < gi->ngroups; i++)
        if (gid_eq(gi->gid[i], grp))
            return true;
    return false;
}

#include <norix/mnt_idmapping.h>
#include <norix/user_namespace.h>
#include <norix/capability.h>
#include <norix/err.h>
#include "../../fs/namei_internal.h"

// proc (capabilities): the capability in the caller's namespace, over an
// inode whose owner and group that namespace maps.
__attribute__((weak)) bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap)
{
    struct user_namespace *ns = current_user_ns();
    return ns_capable(ns, cap) && kuid_has_mapping(ns, vfsuid_into_kuid(i_uid_into_vfsuid(idmap, inode))) &&
           kgid_has_mapping(ns, vfsgid_into_kgid(i_gid_into_vfsgid(idmap, inode)));
}

// cgroups (the device controller is not built): every device is allowed.
__attribute__((weak)) int devcgroup_check_permission(short type, u32 major, u32 minor, short access) { return 0; }

// mount (namespaces): climb from path1's mount to path2's, then compare
// dentries.
__attribute__((weak)) bool path_is_under(const struct path *path1, const struct path *path2)
{
    struct mount *mnt = real_mount(path1->mnt);
    struct dentry *dentry = path1->dentry;
    bool res;

    read_seqlock_excl(&mount_lock);
    while (&mnt->mnt != path2->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    res = &mnt->mnt == path2->mnt && is_subdir(dentry, path2->dentry);
    read_sequnlock_excl(&mount_lock);
    return res;
}

// File capabilities (the capability attribute is not built): no file
// carries one.
__attribute__((weak)) int security_inode_need_killpriv(struct dentry *dentry) { return 0; }
__attribute__((weak)) int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry) { return 0; }
// Leases (not built): nothing to break.
__attribute__((weak)) int try_break_deleg(struct inode *inode, struct inode **delegated_inode) { return 0; }
// Notification (not built): no watcher to tell.
__attribute__((weak)) void fsnotify_change(struct dentry *dentry, unsigned int mask) {}
__attribute__((weak)) void fsnotify_create(struct inode *dir, struct dentry *dentry) {}

#include <norix/pagemap.h>
#include <norix/slab.h>


