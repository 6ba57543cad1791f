// Propagation as far as the tree needs it while no mount can be shared:
// every mount is private, so busy checks look at the mount alone and
// unmounts reach no copies.
#include "mount.h"

static inline bool do_refcount_check(struct mount *mnt, int count) { return mnt_get_count(mnt) > count; }

// Whether anything but refcnt references (and no child) holds the mount.
int propagate_mount_busy(struct mount *mnt, int refcnt)
{
    if (mnt == mnt->mnt_parent)
        return do_refcount_check(mnt, refcnt);
    // Children make it busy: unmounting it would take them too.
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;
    return 0;
}

// Peers would be unlocked here: private mounts have none.
void propagate_mount_unlock(struct mount *mnt) {}

// Copies on peers and slaves would join the list here: there are none.
void propagate_umount(struct list_head *list) {}

void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MS_PRIVATE) {
        CLEAR_MNT_SHARED(mnt);
        mnt->mnt_master = nullptr;
    }
}
