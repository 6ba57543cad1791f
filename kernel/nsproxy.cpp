// The set of namespaces a task uses: shared with the parent unless a new
// one is asked for. The mount namespace is the only kind that can be new
// yet; the PID namespace for children is always the parent's.
#include <norix/nsproxy.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/pid_namespace.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/errno.h>
#include "../fs/mount.h"

static constexpr unsigned long CLONE_NEWNS_ALL = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER |
                                                 CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP | CLONE_NEWTIME;

static void free_nsproxy(struct nsproxy *ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    put_pid_ns(ns->pid_ns_for_children);
    kfree(ns);
}

static inline void put_nsproxy(struct nsproxy *ns)
{
    if (refcount_dec_and_test(&ns->count))
        free_nsproxy(ns);
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    struct user_namespace *user_ns = current_user_ns();
    struct nsproxy *new_ns;

    if (likely(!(flags & CLONE_NEWNS_ALL))) {
        refcount_inc(&old_ns->count);
        return 0;
    }
    // The other kinds do not exist yet.
    if (flags & CLONE_NEWNS_ALL & ~(unsigned long)CLONE_NEWNS)
        return -EINVAL;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;

    new_ns = (struct nsproxy *)kzalloc(sizeof(*new_ns), GFP_KERNEL);
    if (!new_ns)
        return -ENOMEM;
    refcount_set(&new_ns->count, 1);
    new_ns->mnt_ns = copy_mnt_ns(flags, old_ns->mnt_ns, user_ns, tsk->fs);
    if (IS_ERR(new_ns->mnt_ns)) {
        int err = (int)PTR_ERR(new_ns->mnt_ns);
        kfree(new_ns);
        return err;
    }
    new_ns->pid_ns_for_children = get_pid_ns(old_ns->pid_ns_for_children);
    tsk->nsproxy = new_ns;
    return 0;
}

void exit_task_namespaces(struct task_struct *p)
{
    struct nsproxy *ns;

    task_lock(p);
    ns = p->nsproxy;
    p->nsproxy = nullptr;
    task_unlock(p);
    if (ns)
        put_nsproxy(ns);
}
