// Placeholders for calls the namespace code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/proc_ns.h>
#include <norix/idr.h>
#include <norix/pid.h>
#include <norix/file.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/sched/task.h>
#include "../../fs/mount.h"

// mounts (mount namespaces): every set shares the one mount namespace.
__attribute__((weak)) struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
                                                        struct user_namespace *user_ns, struct fs_struct *new_fs)
{
    if (flags & CLONE_NEWNS)
        return (struct mnt_namespace *)ERR_PTR(-EINVAL);
    if (ns)
        get_mnt_ns(ns);
    return ns;
}

// proc (inode numbers): namespace file numbers from a plain IDA.
static DEFINE_IDA(ns_inum_ida);
#define NS_INUM_BASE 0xf0000000U
__attribute__((weak)) int proc_alloc_inum(unsigned int *inum)
{
    int i = ida_alloc_max(&ns_inum_ida, 0x0effffffU, GFP_KERNEL);
    if (i < 0)
        return i;
    *inum = NS_INUM_BASE + i;
    return 0;
}
__attribute__((weak)) void proc_free_inum(unsigned int inum) { ida_free(&ns_inum_ida, inum - NS_INUM_BASE); }

// mounts (namespace reachability): nothing is taken for a chroot.
__attribute__((weak)) bool current_chrooted(void) { return false; }
