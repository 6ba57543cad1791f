// unshare(2): private copies of what the caller shares with others.
#include <norix/nsproxy.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/mm_types.h>
#include <norix/fs_struct.h>
#include <norix/fdtable.h>
#include <norix/atomic.h>
#include <norix/errno.h>

// True when no other task uses the caller's address space.
static bool current_is_single_threaded(void)
{
    struct mm_struct *mm = current->mm;
    if (!thread_group_empty(current))
        return false;
    return !mm || atomic_read(&mm->mm_users) == 1;
}

static int check_unshare_flags(unsigned long unshare_flags)
{
    if (unshare_flags & ~(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |
                          CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER |
                          CLONE_NEWPID | CLONE_NEWCGROUP | CLONE_NEWTIME))
        return -EINVAL;
    // A thread group, handler table or address space can be unshared only
    // when it is not shared.
    if (unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
        if (!thread_group_empty(current))
            return -EINVAL;
    }
    if (unshare_flags & (CLONE_SIGHAND | CLONE_VM)) {
        if (refcount_read(&current->sighand->count) > 1)
            return -EINVAL;
    }
    if (unshare_flags & CLONE_VM) {
        if (!current_is_single_threaded())
            return -EINVAL;
    }
    return 0;
}

// A private fs record when the caller shares its own.
static int unshare_fs(unsigned long unshare_flags, struct fs_struct **new_fsp)
{
    struct fs_struct *fs = current->fs;
    if (!(unshare_flags & CLONE_FS) || !fs)
        return 0;
    if (fs->users == 1)
        return 0;
    *new_fsp = copy_fs_struct(fs);
    if (!*new_fsp)
        return -ENOMEM;
    return 0;
}

int ksys_unshare(unsigned long unshare_flags)
{
    struct fs_struct *fs, *new_fs = nullptr;
    struct files_struct *new_fd = nullptr;
    struct cred *new_cred = nullptr;
    struct nsproxy *new_nsproxy = nullptr;
    int do_sysvsem = 0;
    int err;

    // A new user namespace needs its own thread group and fs record; a
    // new handler table or address space implies the thread group.
    if (unshare_flags & CLONE_NEWUSER)
        unshare_flags |= CLONE_THREAD | CLONE_FS;
    if (unshare_flags & CLONE_VM)
        unshare_flags |= CLONE_SIGHAND;
    if (unshare_flags & CLONE_SIGHAND)
        unshare_flags |= CLONE_THREAD;
    if (unshare_flags & CLONE_NEWNS)
        unshare_flags |= CLONE_FS;

    err = check_unshare_flags(unshare_flags);
    if (err)
        goto out;
    // A new IPC namespace or an explicit request leaves the undo list.
    if (unshare_flags & (CLONE_NEWIPC | CLONE_SYSVSEM))
        do_sysvsem = 1;
    err = unshare_fs(unshare_flags, &new_fs);
    if (err)
        goto out;
    err = unshare_fd(unshare_flags, ~0U, &new_fd);
    if (err)
        goto out_fs;
    err = unshare_userns(unshare_flags, &new_cred);
    if (err)
        goto out_fd;
    err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_cred, new_fs);
    if (err)
        goto out_cred;

    if (new_cred) {
        err = set_cred_ucounts(new_cred);
        if (err)
            goto out_ns;
    }

    if (new_fs || new_fd || do_sysvsem || new_cred || new_nsproxy) {
        // No System V semaphores exist here: there is no undo list to leave.
        if (new_nsproxy)
            switch_task_namespaces(current, new_nsproxy);

        task_lock(current);
        if (new_fs) {
            fs = current->fs;
            spin_lock(&fs->lock);
            current->fs = new_fs;
            new_fs = --fs->users ? nullptr : fs;
            spin_unlock(&fs->lock);
        }
        if (new_fd) {
            struct files_struct *old = current->files;
            current->files = new_fd;
            new_fd = old;
        }
        task_unlock(current);

        if (new_cred) {
            commit_creds(new_cred);
            new_cred = nullptr;
        }
        new_nsproxy = nullptr;
    }
    // Release what is left over: the replaced file table, the orphaned
    // fs record, unused credentials.
    goto out_cred;

out_ns:
    if (new_nsproxy)
        put_nsproxy(new_nsproxy);
out_cred:
    if (new_cred)
        put_cred(new_cred);
out_fd:
    if (new_fd)
        put_files_struct(new_fd);
out_fs:
    if (new_fs)
        free_fs_struct(new_fs);
out:
    return err;
}

long sys_unshare(unsigned long unshare_flags) { return ksys_unshare(unshare_flags); }
