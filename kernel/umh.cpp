// User-mode helpers: a worker of the unbound workqueue starts the program
// as a child process with kernel credentials narrowed by two capability
// sets; the caller waits as long as its wait mode says. Helpers can be
// disabled (shutdown) or held back (suspend), and run only once the initial
// RAM file system is unpacked.
#include <norix/umh.h>
#include <norix/atomic.h>
#include <norix/capability.h>
#include <norix/completion.h>
#include <norix/cred.h>
#include <norix/errno.h>
#include <norix/binfmts.h>
#include <norix/fs_struct.h>
#include <norix/init.h>
#include <norix/initrd.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/rwsem.h>
#include <norix/sched.h>
#include <norix/sched/attr.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/sysctl.h>
#include <norix/wait.h>

static kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
static kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
static DEFINE_SPINLOCK(umh_sysctl_lock);
static DECLARE_RWSEM(umhelper_sem);

// Disabled until the initial RAM file system is being unpacked.
static enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);

static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

static constexpr long RUNNING_HELPERS_TIMEOUT = 5 * HZ;

static void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

// Whoever takes the completion pointer first signals it; if the waiter
// already gave up, the helper side frees the info.
static void umh_complete(struct subprocess_info *sub_info)
{
    struct completion *comp = __atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_ACQ_REL);
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

static void set_sigchld_handler(__sighandler_t handler)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1].sa.sa_handler = handler;
    spin_unlock_irq(&current->sighand->siglock);
}

// The new process: defaults for every signal, a plain umask and nice
// value, narrowed kernel credentials, then the program.
static int call_usermodehelper_exec_async(void *data)
{
    auto *sub_info = static_cast<struct subprocess_info *>(data);
    struct cred *new_cred;
    int retval;

    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    current->fs->umask = 022;
    set_user_nice(current, 0);

    retval = -ENOMEM;
    new_cred = prepare_kernel_cred(current);
    if (!new_cred)
        goto out;

    spin_lock(&umh_sysctl_lock);
    new_cred->cap_bset.val &= usermodehelper_bset.val;
    new_cred->cap_inheritable.val &= usermodehelper_inheritable.val;
    spin_unlock(&umh_sysctl_lock);

    if (sub_info->init) {
        retval = sub_info->init(sub_info, new_cred);
        if (retval) {
            abort_creds(new_cred);
            goto out;
        }
    }
    commit_creds(new_cred);

    wait_for_initramfs();
    retval = kernel_execve(sub_info->path, sub_info->argv, sub_info->envp);
out:
    sub_info->retval = retval;
    // The exit waiter is told once the process has ended.
    if (!(sub_info->wait & UMH_WAIT_EXIT))
        umh_complete(sub_info);
    if (!retval)
        return 0;
    do_exit(0);
}

static void call_usermodehelper_exec_work(struct work_struct *work)
{
    struct subprocess_info *sub_info = container_of(work, struct subprocess_info, work);

    if (sub_info->wait & UMH_WAIT_EXIT) {
        // The worker collects the exit status itself.
        set_sigchld_handler(SIG_DFL);
        pid_t pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, SIGCHLD);
        if (pid < 0) {
            sub_info->retval = pid;
        } else {
            int status = 0;
            kernel_wait(pid, &status);
            sub_info->retval = status;
        }
        set_sigchld_handler(SIG_IGN);
        umh_complete(sub_info);
    } else {
        // A child of kthreadd, which reaps it.
        pid_t pid = user_mode_thread(call_usermodehelper_exec_async, sub_info, CLONE_PARENT | SIGCHLD);
        if (pid < 0) {
            sub_info->retval = pid;
            umh_complete(sub_info);
        }
    }
}

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data)
{
    auto *sub_info = static_cast<struct subprocess_info *>(kzalloc(sizeof(struct subprocess_info), gfp_mask));
    if (!sub_info)
        return nullptr;
    INIT_WORK(&sub_info->work, call_usermodehelper_exec_work);
    sub_info->path = path;
    sub_info->argv = argv;
    sub_info->envp = envp;
    sub_info->cleanup = cleanup;
    sub_info->init = init;
    sub_info->data = data;
    return sub_info;
}

static void helper_lock(void)
{
    atomic_inc(&running_helpers);
    smp_mb__after_atomic();
}

static void helper_unlock(void)
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
    DECLARE_COMPLETION_ONSTACK(done);
    int retval = 0;

    if (!sub_info->path) {
        call_usermodehelper_freeinfo(sub_info);
        return -EINVAL;
    }
    helper_lock();
    if (usermodehelper_disabled) {
        retval = -EBUSY;
        goto out;
    }
    // An empty path runs nothing: a helper switched off by its sysctl.
    if (!sub_info->path[0])
        goto out;

    sub_info->complete = (wait == UMH_WAIT_NONE) ? nullptr : &done;
    sub_info->wait = wait;
    queue_work(system_unbound_wq, &sub_info->work);
    if (wait == UMH_WAIT_NONE)
        goto unlock;

    if (wait & UMH_WAIT_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;
        // Killed: if the helper side has not taken the completion yet,
        // it will free the info.
        if (__atomic_exchange_n(&sub_info->complete, nullptr, __ATOMIC_ACQ_REL))
            goto unlock;
    }
    wait_for_completion(&done);
wait_done:
    retval = sub_info->retval;
out:
    call_usermodehelper_freeinfo(sub_info);
unlock:
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp_mask = (wait == UMH_WAIT_NONE) ? GFP_ATOMIC : GFP_KERNEL;
    struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int __usermodehelper_set_disable_depth(enum umh_disable_depth depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
    return 0;
}

int __usermodehelper_disable(enum umh_disable_depth depth)
{
    if (!depth)
        return -EINVAL;
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);

    // New helpers cannot start now; the running ones get five seconds.
    long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
                                   RUNNING_HELPERS_TIMEOUT);
    if (left)
        return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

int usermodehelper_read_trylock(void)
{
    DEFINE_WAIT(wait);
    int ret = 0;

    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        if (usermodehelper_disabled == UMH_DISABLED)
            ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    DEFINE_WAIT(wait);

    if (timeout < 0)
        return -EINVAL;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

// Both sets only lose bits: a write is intersected into what is there.
static int proc_cap_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned long cap_array[2];
    kernel_cap_t new_cap, *cap;
    int err;

    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;

    cap = static_cast<kernel_cap_t *>(table->data);
    spin_lock(&umh_sysctl_lock);
    cap_array[0] = (u32)cap->val;
    cap_array[1] = cap->val >> 32;
    spin_unlock(&umh_sysctl_lock);

    struct ctl_table t = *table;
    t.data = &cap_array;
    err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;

    new_cap.val = (u32)cap_array[0];
    new_cap.val += (u64)cap_array[1] << 32;
    if (write) {
        spin_lock(&umh_sysctl_lock);
        cap->val &= new_cap.val;
        spin_unlock(&umh_sysctl_lock);
    }
    return 0;
}

static const struct ctl_table usermodehelper_table[] = {
    {
        .procname = "bset",
        .data = &usermodehelper_bset,
        .maxlen = 2 * sizeof(unsigned long),
        .mode = 0600,
        .proc_handler = proc_cap_handler,
    },
    {
        .procname = "inheritable",
        .data = &usermodehelper_inheritable,
        .maxlen = 2 * sizeof(unsigned long),
        .mode = 0600,
        .proc_handler = proc_cap_handler,
    },
};

static int __init init_umh_sysctls(void)
{
    register_sysctl_init("kernel/usermodehelper", usermodehelper_table);
    return 0;
}
early_initcall(init_umh_sysctls);
