// Process tracing: the access check, attaching and detaching, the
// tracer/tracee link and its clean-up when the tracer exits, memory peeks
// and pokes, the signal-state requests, and the ptrace system call. The
// traced stop itself is in signal_deliver.cpp; register requests are the
// architecture's (arch_ptrace), which passes the rest to ptrace_request.
#include <norix/ptrace.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/gup.h>
#include <norix/mm.h>
#include <norix/uaccess.h>
#include <norix/wait_bit.h>
#include <norix/syscalls.h>
#include <norix/printk.h>
#include <norix/errno.h>
#include <norix/bug.h>
#include <norix/regset.h>
#include <norix/err.h>
#include <asm/syscall.h>
#include <norix/binfmts.h>
#include <norix/mutex.h>
#include <norix/uio.h>

// ---- Access ----

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    const struct cred *cred = current_cred(), *tcred;
    kuid_t caller_uid;
    kgid_t caller_gid;

    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (same_thread_group(task, current))
        return 0;

    rcu_read_lock();
    if (mode & PTRACE_MODE_FSCREDS) {
        caller_uid = cred->fsuid;
        caller_gid = cred->fsgid;
    } else {
        caller_uid = cred->uid;
        caller_gid = cred->gid;
    }
    tcred = __task_cred(task);
    if (!(uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) && uid_eq(caller_uid, tcred->uid) &&
          gid_eq(caller_gid, tcred->egid) && gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid))) {
        bool ok = (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(current, tcred->user_ns, CAP_SYS_PTRACE)
                                                : ns_capable(tcred->user_ns, CAP_SYS_PTRACE);
        if (!ok) {
            rcu_read_unlock();
            return -EPERM;
        }
    }
    rcu_read_unlock();
    // Pairs with the barrier of commit_creds: a task that became
    // undumpable (set-id exec) is seen so with its new credentials.
    smp_rmb();
    struct mm_struct *mm = task->mm;
    if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ns_capable(mm->user_ns, CAP_SYS_PTRACE))
        return -EPERM;
    return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

// ---- The link ----

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred)
{
    BUG_ON(!list_empty(&child->ptrace_entry));
    list_add(&child->ptrace_entry, &new_parent->ptraced);
    child->parent = new_parent;
    child->ptracer_cred = get_cred(ptracer_cred);
}

static void ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
    __ptrace_link(child, new_parent, current_cred());
}

// tasklist_lock held.
void __ptrace_unlink(struct task_struct *child)
{
    BUG_ON(!child->ptrace);

    clear_bit(TIF_SYSCALL_TRACE, &child->thread_info.flags);
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);
    const struct cred *old_cred = child->ptracer_cred;
    child->ptracer_cred = nullptr;
    put_cred(old_cred);

    spin_lock(&child->sighand->siglock);
    child->ptrace = 0;
    task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
    task_clear_jobctl_trapping(child);

    // A member of a stopping or stopped group stops again as one, with
    // SIGSTOP if it never saw the stop signal.
    if (!(child->flags & PF_EXITING) &&
        (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
        child->jobctl |= JOBCTL_STOP_PENDING;
        if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
            child->jobctl |= SIGSTOP;
    }
    if (child->jobctl & JOBCTL_STOP_PENDING || child->jobctl & JOBCTL_TRACED) {
        child->jobctl &= ~JOBCTL_TRACED;
        signal_wake_up_state(child, __TASK_TRACED);
    }
    spin_unlock(&child->sighand->siglock);
}

static bool ignoring_children(struct sighand_struct *sigh)
{
    spin_lock(&sigh->siglock);
    bool ret = (sigh->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN) ||
               (sigh->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT);
    spin_unlock(&sigh->siglock);
    return ret;
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent);

// tasklist_lock held. Whether p is now dead and must be released.
static bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
    bool dead;

    __ptrace_unlink(p);
    if (p->exit_state != EXIT_ZOMBIE)
        return false;

    dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        if (!same_thread_group(p->real_parent, tracer))
            dead = do_notify_parent(p, p->exit_signal);
        else if (ignoring_children(tracer->sighand)) {
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    if (dead)
        p->exit_state = EXIT_DEAD;
    return dead;
}

void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
    struct task_struct *p, *n;

    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
        if (unlikely(p->ptrace & PT_EXITKILL))
            send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
        if (__ptrace_detach(tracer, p))
            list_add(&p->ptrace_entry, dead);
    }
}

// ---- Attaching ----

static int ptrace_traceme(void)
{
    int ret = -EPERM;

    spin_lock_irq(&tasklist_lock);
    if (!current->ptrace) {
        ret = cap_ptrace_traceme(current->parent);
        if (!ret && !(current->real_parent->flags & PF_EXITING)) {
            current->ptrace = PT_PTRACED;
            ptrace_link(current, current->real_parent);
        }
    }
    spin_unlock_irq(&tasklist_lock);
    return ret;
}

static int check_ptrace_options(unsigned long data)
{
    if (data & ~(unsigned long)PTRACE_O_MASK)
        return -EINVAL;
    if (unlikely(data & PTRACE_O_SUSPEND_SECCOMP))
        return -EPERM; // seccomp is not part of this kernel
    return 0;
}

static int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    unsigned int new_ptrace = PT_PTRACED;
    int retval;

    if (seize) {
        if (addr != 0 || (flags & ~(unsigned long)PTRACE_O_MASK))
            return -EIO;
        retval = check_ptrace_options(flags);
        if (retval)
            return retval;
        new_ptrace = PT_PTRACED | PT_SEIZED | (unsigned int)(flags << PT_OPT_FLAG_SHIFT);
    }

    retval = -EPERM;
    if (unlikely(task->flags & PF_KTHREAD))
        return retval;
    if (same_thread_group(task, current))
        return retval;

    // An exec in progress changes credentials under this mutex: the
    // access check must see either the old image or the new one.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;

    task_lock(task);
    retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
    task_unlock(task);
    if (retval)
        goto unlock_creds;

    spin_lock_irq(&tasklist_lock);
    retval = -EPERM;
    if (unlikely(task->exit_state) || unlikely(task->ptrace)) {
        spin_unlock_irq(&tasklist_lock);
        goto unlock_creds;
    }
    task->ptrace = new_ptrace;
    ptrace_link(task, current);
    // A seized task is not stopped: it traps only when asked.
    if (!seize)
        send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);

    // A stopped tracee moves from the stopped to the traced state through
    // a trap; the tracer waits until it is there.
    spin_lock(&task->sighand->siglock);
    if ((task->jobctl & JOBCTL_STOPPED) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING)) {
        task->jobctl &= ~JOBCTL_STOPPED;
        signal_wake_up_state(task, __TASK_STOPPED);
    }
    spin_unlock(&task->sighand->siglock);
    spin_unlock_irq(&tasklist_lock);
    retval = 0;
unlock_creds:
    mutex_unlock(&task->signal->cred_guard_mutex);
    if (!retval)
        wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, TASK_KILLABLE);
    return retval;
}

static int ptrace_detach(struct task_struct *child, unsigned int data)
{
    if (!valid_signal(data))
        return -EIO;

    spin_lock_irq(&tasklist_lock);
    WARN_ON(!child->ptrace || child->exit_state);
    child->exit_code = data;
    bool dead = __ptrace_detach(current, child);
    spin_unlock_irq(&tasklist_lock);
    if (dead)
        release_task(child);
    return 0;
}

// The tracee must be ours and stopped in a trap; it is frozen there (a
// fatal signal does not wake it) while the request runs.
static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
    int ret = -ESRCH;

    spin_lock_irq(&tasklist_lock);
    if (child->ptrace && child->parent == current) {
        if (ignore_state) {
            ret = 0;
        } else if (!(child->jobctl & JOBCTL_LISTENING)) {
            spin_lock(&child->sighand->siglock);
            if ((child->jobctl & JOBCTL_TRACED) && !__fatal_signal_pending(child)) {
                child->jobctl |= JOBCTL_PTRACE_FROZEN;
                ret = 0;
            }
            spin_unlock(&child->sighand->siglock);
        }
    }
    spin_unlock_irq(&tasklist_lock);

    if (!ret && !ignore_state && WARN_ON_ONCE(!wait_task_inactive(child, __TASK_TRACED | TASK_FROZEN)))
        ret = -ESRCH;
    return ret;
}

static void ptrace_unfreeze_traced(struct task_struct *task)
{
    unsigned long flags;

    if (__lock_task_sighand(task, &flags)) {
        task->jobctl &= ~JOBCTL_PTRACE_FROZEN;
        if (__fatal_signal_pending(task)) {
            task->jobctl &= ~JOBCTL_TRACED;
            wake_up_state(task, __TASK_TRACED);
        }
        unlock_task_sighand(task, &flags);
    }
}

// ---- Requests ----

int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = 0;
    if (tsk->ptrace && current == tsk->parent)
        ret = __access_remote_vm(mm, addr, buf, len, gup_flags);
    mmput(mm);
    return ret;
}

static int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
    unsigned long tmp;
    int copied = ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE);
    if (copied != sizeof(tmp))
        return -EIO;
    return put_user(tmp, (unsigned long *)data);
}

static int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
    int copied = ptrace_access_vm(tsk, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);
    return (copied == sizeof(data)) ? 0 : -EIO;
}

static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
    int ret = check_ptrace_options(data);
    if (ret)
        return ret;
    unsigned int flags = child->ptrace;
    flags &= ~(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
    flags |= (data << PT_OPT_FLAG_SHIFT);
    child->ptrace = flags;
    return 0;
}

static int ptrace_getsiginfo(struct task_struct *child, kernel_siginfo_t *info)
{
    unsigned long flags;
    int error = -ESRCH;

    if (__lock_task_sighand(child, &flags)) {
        error = -EINVAL;
        if (likely(child->last_siginfo != nullptr)) {
            *info = *child->last_siginfo;
            error = 0;
        }
        unlock_task_sighand(child, &flags);
    }
    return error;
}

static int ptrace_setsiginfo(struct task_struct *child, const kernel_siginfo_t *info)
{
    unsigned long flags;
    int error = -ESRCH;

    if (__lock_task_sighand(child, &flags)) {
        error = -EINVAL;
        if (likely(child->last_siginfo != nullptr)) {
            *child->last_siginfo = *info;
            error = 0;
        }
        unlock_task_sighand(child, &flags);
    }
    return error;
}

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    if (request == PTRACE_SYSCALL)
        set_bit(TIF_SYSCALL_TRACE, &child->thread_info.flags);
    else
        clear_bit(TIF_SYSCALL_TRACE, &child->thread_info.flags);
    if (request == PTRACE_SINGLESTEP)
        return -EIO; // no single-step support on this architecture

    spin_lock_irq(&child->sighand->siglock);
    child->exit_code = data;
    child->jobctl &= ~JOBCTL_TRACED;
    wake_up_state(child, __TASK_TRACED);
    spin_unlock_irq(&child->sighand->siglock);
    return 0;
}

// The register set whose core-note type is the request's address.
static const struct user_regset *find_regset(const struct user_regset_view *view, unsigned int type)
{
    for (unsigned int i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type)
            return &view->regsets[i];
    return nullptr;
}

static int ptrace_regset(struct task_struct *task, int req, unsigned int type, struct iovec *kiov)
{
    const struct user_regset_view *view = task_user_regset_view(task);
    const struct user_regset *regset = find_regset(view, type);
    if (!regset || (kiov->iov_len % regset->size) != 0)
        return -EINVAL;
    unsigned int regset_no = (unsigned int)(regset - view->regsets);
    kiov->iov_len = min(kiov->iov_len, (size_t)regset->n * regset->size);
    if (req == PTRACE_GETREGSET)
        return copy_regset_to_user(task, view, regset_no, 0, (unsigned int)kiov->iov_len, kiov->iov_base);
    if (!regset->set)
        return -EOPNOTSUPP;
    if (!access_ok(kiov->iov_base, kiov->iov_len))
        return -EFAULT;
    return regset->set(task, regset, 0, (unsigned int)kiov->iov_len, nullptr, kiov->iov_base);
}

// Queued signals of the tracee, copied out without dequeuing them.
struct ptrace_peeksiginfo_args {
    u64 off;
    u32 flags;
    s32 nr;
};
#define PTRACE_PEEKSIGINFO_SHARED 1

static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
    struct ptrace_peeksiginfo_args arg;
    int ret = 0, i;

    if (copy_from_user(&arg, (const void *)addr, sizeof(arg)))
        return -EFAULT;
    if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;
    // Offsets beyond 32 bits find nothing.
    if (arg.off > 0xffffffffULL)
        return 0;
    struct sigpending *pending =
        (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;

    for (i = 0; i < arg.nr;) {
        kernel_siginfo_t info;
        unsigned long off = (unsigned long)arg.off + i;
        bool found = false;
        struct sigqueue *q;

        spin_lock_irq(&child->sighand->siglock);
        list_for_each_entry(q, &pending->list, list) {
            if (!off--) {
                found = true;
                info = q->info;
                break;
            }
        }
        spin_unlock_irq(&child->sighand->siglock);
        if (!found)
            break;
        if (copy_siginfo_to_user((char *)data + i * SI_MAX_SIZE, &info)) {
            ret = -EFAULT;
            break;
        }
        i++;
        if (signal_pending(current))
            break;
    }
    return i > 0 ? i : ret;
}

// What the tracee stopped in: a system call's entry (number and
// arguments), its exit (the result), or neither.
struct ptrace_syscall_info {
    u8 op;
    u8 pad[3];
    u32 arch;
    u64 instruction_pointer;
    u64 stack_pointer;
    union {
        struct {
            u64 nr;
            u64 args[6];
        } entry;
        struct {
            s64 rval;
            u8 is_error;
        } exit;
        struct {
            u64 nr;
            u64 args[6];
            u32 ret_data;
        } seccomp;
    };
};
static_assert(sizeof(struct ptrace_syscall_info) == 88);

#define PTRACE_SYSCALL_INFO_NONE 0
#define PTRACE_SYSCALL_INFO_ENTRY 1
#define PTRACE_SYSCALL_INFO_EXIT 2
#define PTRACE_SYSCALL_INFO_SECCOMP 3
#define AUDIT_ARCH_ARM 0x40000028
// The message of a system-call stop (arch/arm/kernel/signal.cpp).
#define PTRACE_EVENTMSG_SYSCALL_ENTRY 1
#define PTRACE_EVENTMSG_SYSCALL_EXIT 2

static unsigned long fill_syscall_entry(struct task_struct *child, struct pt_regs *regs,
                                        struct ptrace_syscall_info *info)
{
    unsigned long args[6];
    info->entry.nr = (u64)(s64)syscall_get_nr(child, regs);
    syscall_get_arguments(child, regs, args);
    for (int i = 0; i < 6; i++)
        info->entry.args[i] = args[i];
    return offsetof(struct ptrace_syscall_info, entry.args) + sizeof(info->entry.args);
}

static int ptrace_get_syscall_info(struct task_struct *child, unsigned long user_size, void *datavp)
{
    struct pt_regs *regs = task_pt_regs(child);
    struct ptrace_syscall_info info = {};
    info.op = PTRACE_SYSCALL_INFO_NONE;
    info.arch = AUDIT_ARCH_ARM;
    info.instruction_pointer = regs->ARM_pc;
    info.stack_pointer = user_stack_pointer(regs);
    unsigned long actual_size = offsetof(struct ptrace_syscall_info, entry);

    int si_code = child->last_siginfo ? child->last_siginfo->si_code : 0;
    if (si_code == (SIGTRAP | 0x80)) {
        if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_ENTRY) {
            info.op = PTRACE_SYSCALL_INFO_ENTRY;
            actual_size = fill_syscall_entry(child, regs, &info);
        } else if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_EXIT) {
            info.op = PTRACE_SYSCALL_INFO_EXIT;
            long rval = syscall_get_return_value(child, regs);
            info.exit.rval = rval;
            info.exit.is_error = rval < 0 && rval >= -MAX_ERRNO;
            actual_size = offsetof(struct ptrace_syscall_info, exit.is_error) + 1;
        }
    } else if (si_code == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
        info.op = PTRACE_SYSCALL_INFO_SECCOMP;
        fill_syscall_entry(child, regs, &info);
        info.seccomp.ret_data = (u32)child->ptrace_message;
        actual_size = offsetof(struct ptrace_syscall_info, seccomp.ret_data) + sizeof(info.seccomp.ret_data);
    }
    unsigned long write_size = min(actual_size, user_size);
    return copy_to_user(datavp, &info, write_size) ? -EFAULT : (int)actual_size;
}

struct ptrace_rseq_configuration {
    u64 rseq_abi_pointer;
    u32 rseq_abi_size;
    u32 signature;
    u32 flags;
    u32 pad;
};
static_assert(sizeof(struct ptrace_rseq_configuration) == 24);

// No task registers a restartable-sequence area here, so the record says
// so: no area, no size, no signature.
static long ptrace_get_rseq_configuration(struct task_struct *task, unsigned long size, void *data)
{
    struct ptrace_rseq_configuration conf = {};

    size = min(size, (unsigned long)sizeof(conf));
    if (copy_to_user(data, &conf, size))
        return -EFAULT;
    return sizeof(conf);
}

int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    kernel_siginfo_t siginfo;
    unsigned long flags;
    int ret = -EIO;

    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
        return put_user(child->ptrace_message, (unsigned long *)data);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: {
        struct iovec kiov;
        auto *uiov = (struct iovec *)data;
        if (copy_from_user(&kiov, uiov, sizeof(kiov)))
            return -EFAULT;
        ret = ptrace_regset(child, (int)request, (unsigned int)addr, &kiov);
        if (!ret)
            ret = put_user(kiov.iov_len, &uiov->iov_len);
        return ret;
    }
    case PTRACE_GETSIGINFO:
        ret = ptrace_getsiginfo(child, &siginfo);
        if (!ret)
            ret = copy_siginfo_to_user((void *)data, &siginfo);
        return ret;
    case PTRACE_SETSIGINFO:
        ret = copy_siginfo_from_user(&siginfo, (const void *)data);
        if (!ret)
            ret = ptrace_setsiginfo(child, &siginfo);
        return ret;
    case PTRACE_GETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        const sigset_t *mask = test_bit(TIF_RESTORE_SIGMASK, &child->thread_info.flags) ? &child->saved_sigmask
                                                                                         : &child->blocked;
        return copy_to_user((void *)data, mask, sizeof(*mask)) ? -EFAULT : 0;
    }
    case PTRACE_SETSIGMASK: {
        sigset_t new_set;
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        if (copy_from_user(&new_set, (const void *)data, sizeof(sigset_t)))
            return -EFAULT;
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        spin_lock_irq(&child->sighand->siglock);
        child->blocked = new_set;
        spin_unlock_irq(&child->sighand->siglock);
        clear_bit(TIF_RESTORE_SIGMASK, &child->thread_info.flags);
        return 0;
    }
    case PTRACE_INTERRUPT:
        if (unlikely(!(child->ptrace & PT_SEIZED)) || !__lock_task_sighand(child, &flags))
            return -EIO;
        if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
            signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
        unlock_task_sighand(child, &flags);
        return 0;
    case PTRACE_LISTEN:
        if (unlikely(!(child->ptrace & PT_SEIZED)) || !__lock_task_sighand(child, &flags))
            return -EIO;
        ret = -EIO;
        // Only a stop trap may listen: it then sleeps until an event.
        if (child->last_siginfo && (child->last_siginfo->si_code >> 8) == PTRACE_EVENT_STOP) {
            child->jobctl |= JOBCTL_LISTENING;
            // A notification already pending re-traps at once.
            if (child->jobctl & JOBCTL_TRAP_NOTIFY) {
                child->jobctl &= ~JOBCTL_TRACED;
                signal_wake_up_state(child, __TASK_TRACED);
            }
            ret = 0;
        }
        unlock_task_sighand(child, &flags);
        return ret;
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GET_SYSCALL_INFO:
        return ptrace_get_syscall_info(child, addr, (void *)data);
    case PTRACE_SECCOMP_GET_FILTER:
    case PTRACE_SECCOMP_GET_METADATA:
        // No task here ever has a seccomp filter to show.
        return -EINVAL;
    case PTRACE_GET_RSEQ_CONFIGURATION:
        return ptrace_get_rseq_configuration(child, addr, (void *)data);
    case PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG:
    case PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG:
        return -EINVAL;
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        send_sig_info(SIGKILL, SEND_SIG_NOINFO, child);
        return 0;
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    struct task_struct *child;
    long ret;

    if (request == PTRACE_TRACEME)
        return ptrace_traceme();

    child = find_get_task_by_vpid(pid);
    if (!child)
        return -ESRCH;

    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
        goto out_put;
    }

    ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (ret < 0)
        goto out_put;

    ret = arch_ptrace(child, request, addr, data);
    if (ret || request != PTRACE_DETACH)
        ptrace_unfreeze_traced(child);
out_put:
    put_task_struct(child);
    return ret;
}

// A system-call stop: bit 7 of the signal marks it when the tracer asked.
int ptrace_report_syscall(unsigned long message)
{
    int ptrace = current->ptrace;
    if (!(ptrace & PT_PTRACED))
        return 0;
    int signr = ptrace_notify(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0), message);

    // The tracer's signal is sent now: delivered before the call runs.
    if (signr)
        send_sig(signr, current, 1);
    return fatal_signal_pending(current);
}
