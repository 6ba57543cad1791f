// Namespace sets: built anew on clone, unshare and setns, shared by every
// task that asked for nothing new, dropped at exit.
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/proc_ns.h>
#include <norix/utsname.h>
#include <norix/pid_namespace.h>
#include <norix/pid.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/ptrace.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/fs_struct.h>
#include <norix/file.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/errno.h>
#include "../fs/mount.h"

static struct kmem_cache *nsproxy_cachep;


// The IPC, PID, cgroup and network kinds have no private instances in
// this kernel: asking for a new one is refused.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs);

static struct pid_namespace *copy_pid_ns(unsigned long flags, struct pid_namespace *old_ns)
{
    if (flags & CLONE_NEWPID)
        return (struct pid_namespace *)ERR_PTR(-EINVAL);
    return get_pid_ns(old_ns);
}

static int copy_unsupported_ns(unsigned long flags)
{
    return (flags & (CLONE_NEWIPC | CLONE_NEWCGROUP)) ? -EINVAL : 0;
}

static struct nsproxy *create_nsproxy(void)
{
    struct nsproxy *nsproxy = (struct nsproxy *)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL);
    if (nsproxy)
        refcount_set(&nsproxy->count, 1);
    return nsproxy;
}

struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct user_namespace *user_ns,
                                      struct fs_struct *new_fs)
{
    struct nsproxy *new_nsp;
    int err;

    if (flags & CLONE_NEWTIME)
        return (struct nsproxy *)ERR_PTR(-EINVAL);
    new_nsp = create_nsproxy();
    if (!new_nsp)
        return (struct nsproxy *)ERR_PTR(-ENOMEM);

    new_nsp->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
    if (IS_ERR(new_nsp->mnt_ns)) {
        err = PTR_ERR(new_nsp->mnt_ns);
        goto out_ns;
    }
    new_nsp->uts_ns = copy_utsname(flags, user_ns, tsk->nsproxy->uts_ns);
    if (IS_ERR(new_nsp->uts_ns)) {
        err = PTR_ERR(new_nsp->uts_ns);
        goto out_uts;
    }
    err = copy_unsupported_ns(flags & CLONE_NEWIPC);
    if (err)
        goto out_ipc;
    new_nsp->ipc_ns = tsk->nsproxy->ipc_ns;
    new_nsp->pid_ns_for_children = copy_pid_ns(flags, tsk->nsproxy->pid_ns_for_children);
    if (IS_ERR(new_nsp->pid_ns_for_children)) {
        err = PTR_ERR(new_nsp->pid_ns_for_children);
        goto out_pid;
    }
    err = copy_unsupported_ns(flags & CLONE_NEWCGROUP);
    if (err)
        goto out_cgroup;
    new_nsp->cgroup_ns = tsk->nsproxy->cgroup_ns;
    new_nsp->net_ns = copy_net_ns(flags, user_ns, tsk->nsproxy->net_ns);
    if (IS_ERR(new_nsp->net_ns)) {
        err = PTR_ERR(new_nsp->net_ns);
        goto out_net;
    }
    return new_nsp;

out_net:
out_cgroup:
    put_pid_ns(new_nsp->pid_ns_for_children);
out_pid:
out_ipc:
    put_uts_ns(new_nsp->uts_ns);
out_uts:
    if (new_nsp->mnt_ns)
        put_mnt_ns(new_nsp->mnt_ns);
out_ns:
    kmem_cache_free(nsproxy_cachep, new_nsp);
    return (struct nsproxy *)ERR_PTR(err);
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    struct user_namespace *user_ns = tsk->cred->user_ns; // the child's new credentials

    // The time namespace for children always equals the current one here.
    if (!(flags & CLONE_NS_FLAGS_ALL)) {
        get_nsproxy(old_ns);
        return 0;
    }
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // A new IPC namespace cannot share the semaphore undo list of the old.
    if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
        return -EINVAL;

    struct nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
    if (IS_ERR(new_ns))
        return PTR_ERR(new_ns);
    tsk->nsproxy = new_ns;
    return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    if (ns->uts_ns)
        put_uts_ns(ns->uts_ns);
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
    if (ns->net_ns)
        put_net(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs)
{
    if (!(unshare_flags & CLONE_NS_FLAGS_ALL))
        return 0;
    struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    *new_nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
    if (IS_ERR(*new_nsp)) {
        int err = PTR_ERR(*new_nsp);
        *new_nsp = nullptr;
        return err;
    }
    return 0;
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
    task_lock(p);
    struct nsproxy *ns = p->nsproxy;
    p->nsproxy = new_ns;
    task_unlock(p);
    if (ns)
        put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

// Only a differing time namespace for children would need a new set.
int exec_task_namespaces(void) { return 0; }

// ---- setns ----

static int check_setns_flags(unsigned long flags)
{
    if (!flags || (flags & ~(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID |
                             CLONE_NEWCGROUP | CLONE_NEWUSER)))
        return -EINVAL;
    return 0;
}

static void put_nsset(struct nsset *nsset)
{
    unsigned int flags = nsset->flags;
    if ((flags & CLONE_NEWUSER) && nsset->cred)
        put_cred(nsset->cred);
    // Mount entered together with others works on a private copy.
    if ((flags & CLONE_NEWNS) && (flags & ~CLONE_NEWNS) && nsset->fs)
        free_fs_struct(nsset->fs);
    if (nsset->nsproxy)
        free_nsproxy(nsset->nsproxy);
}

static int prepare_nsset(unsigned int flags, struct nsset *nsset)
{
    struct task_struct *me = current;

    nsset->nsproxy = create_new_namespaces(0, me, current_user_ns(), me->fs);
    if (IS_ERR(nsset->nsproxy)) {
        int err = PTR_ERR(nsset->nsproxy);
        nsset->nsproxy = nullptr;
        return err;
    }
    nsset->flags = flags;
    nsset->cred = (flags & CLONE_NEWUSER) ? prepare_creds() : current_cred();
    if (!nsset->cred)
        goto out;
    // Only the mount namespace: the caller's own fs record changes.
    if (flags == CLONE_NEWNS) {
        nsset->fs = me->fs;
    } else if (flags & CLONE_NEWNS) {
        nsset->fs = copy_fs_struct(me->fs);
        if (!nsset->fs)
            goto out;
    }
    return 0;

out:
    put_nsset(nsset);
    nsset->nsproxy = nullptr;
    return -ENOMEM;
}

static inline int validate_ns(struct nsset *nsset, struct ns_common *ns) { return ns->ops->install(nsset, ns); }

// Enters the namespaces of the process behind a pidfd, in a fixed order.
static int validate_nsset(struct nsset *nsset, struct pid *pid)
{
    int ret = 0;
    unsigned flags = nsset->flags;
    struct user_namespace *user_ns = nullptr;
    struct pid_namespace *pid_ns = nullptr;
    struct nsproxy *nsp;
    struct task_struct *tsk;

    tsk = get_pid_task(pid, PIDTYPE_PID);
    if (!tsk)
        return -ESRCH;
    if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS)) {
        put_task_struct(tsk);
        return -EPERM;
    }
    task_lock(tsk);
    nsp = tsk->nsproxy;
    if (nsp)
        get_nsproxy(nsp);
    task_unlock(tsk);
    if (!nsp) {
        put_task_struct(tsk);
        return -ESRCH;
    }
    if (flags & CLONE_NEWPID) {
        pid_ns = task_active_pid_ns(tsk);
        if (!pid_ns) {
            put_task_struct(tsk);
            put_nsproxy(nsp);
            return -ESRCH;
        }
        get_pid_ns(pid_ns);
    }
    if (flags & CLONE_NEWUSER)
        user_ns = get_user_ns(__task_cred(tsk)->user_ns);
    put_task_struct(tsk);

    if (flags & CLONE_NEWUSER) {
        ret = validate_ns(nsset, &user_ns->ns);
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWNS) {
        ret = validate_ns(nsset, &nsp->mnt_ns->ns);
        if (ret)
            goto out;
    }
    if (flags & CLONE_NEWUTS) {
        ret = validate_ns(nsset, &nsp->uts_ns->ns);
        if (ret)
            goto out;
    }
    // The IPC, PID, cgroup and network kinds have a single instance here:
    // entering the one the target shares with the caller changes nothing,
    // and re-entering one's own namespace needs the same capability.
    if (flags & (CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWCGROUP | CLONE_NEWNET)) {
        if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN))
            ret = -EPERM;
    }

out:
    if (pid_ns)
        put_pid_ns(pid_ns);
    put_nsproxy(nsp);
    put_user_ns(user_ns);
    return ret;
}

static void commit_nsset(struct nsset *nsset)
{
    unsigned flags = nsset->flags;
    struct task_struct *me = current;

    if (flags & CLONE_NEWUSER) {
        commit_creds((struct cred *)nsset->cred);
        nsset->cred = nullptr;
    }
    // Mount entered with others: the private copy's root and cwd become ours.
    if ((flags & CLONE_NEWNS) && (flags & ~CLONE_NEWNS)) {
        set_fs_root(me->fs, &nsset->fs->root);
        set_fs_pwd(me->fs, &nsset->fs->pwd);
    }
    switch_task_namespaces(me, nsset->nsproxy);
    nsset->nsproxy = nullptr;
}

// The pid of a pidfd, or an error pointer when the file is none.
struct pid *pidfd_pid(const struct file *file);

long sys_setns(int fd, int flags)
{
    struct nsset nsset = {};
    struct ns_common *ns = nullptr;
    struct pid *pid = nullptr;
    int err = 0;

    struct file *file = fget(fd);
    if (!file)
        return -EBADF;

    if (proc_ns_file(file)) {
        ns = get_proc_ns(file_inode(file));
        if (flags && ns->ops->type != flags)
            err = -EINVAL;
        flags = ns->ops->type;
    } else if (!IS_ERR(pid = pidfd_pid(file))) {
        err = check_setns_flags(flags);
    } else {
        err = -EINVAL;
    }
    if (err)
        goto out;

    err = prepare_nsset(flags, &nsset);
    if (err)
        goto out;
    if (ns)
        err = validate_ns(&nsset, ns);
    else
        err = validate_nsset(&nsset, pid);
    if (!err)
        commit_nsset(&nsset);
    put_nsset(&nsset);
out:
    fput(file);
    return err;
}

void __init nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}
