// Job control: the controlling terminal of a session, its foreground
// process group, the background checks with SIGTTIN and SIGTTOU, and the
// signals of a hangup or a session leader's exit.
// Lock order: tasklist_lock, a process's siglock, the terminal's ctrl.lock;
// the tty lock is taken before tasklist_lock.
#include <norix/tty.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/pid.h>
#include <norix/capability.h>
#include <norix/uaccess.h>
#include "tty.h"

bool is_current_pgrp_orphaned(void);

static bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

int __tty_check_change(struct tty_struct *tty, int sig)
{
    unsigned long flags;
    struct pid *pgrp, *tty_pgrp;
    int ret = 0;

    if (current->signal->tty != tty)
        return 0;

    rcu_read_lock();
    pgrp = task_pgrp(current);

    spin_lock_irqsave(&tty->ctrl.lock, flags);
    tty_pgrp = tty->ctrl.pgrp;
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);

    if (tty_pgrp && pgrp != tty_pgrp) {
        if (is_ignored(sig)) {
            if (sig == SIGTTIN)
                ret = -EIO;
        } else if (is_current_pgrp_orphaned()) {
            ret = -EIO;
        } else {
            kill_pgrp(pgrp, sig, 1);
            set_bit(TIF_SIGPENDING, &current->thread_info.flags);
            ret = -ERESTARTSYS;
        }
    }
    rcu_read_unlock();

    if (!tty_pgrp)
        tty_warn(tty, "sig=%d, tty->pgrp == NULL!\n", sig);
    return ret;
}

int tty_check_change(struct tty_struct *tty) { return __tty_check_change(tty, SIGTTOU); }

void proc_clear_tty(struct task_struct *p)
{
    unsigned long flags;
    struct tty_struct *tty;

    spin_lock_irqsave(&p->sighand->siglock, flags);
    tty = p->signal->tty;
    p->signal->tty = nullptr;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    tty_kref_put(tty);
}

// Called with the caller's siglock held.
static void __proc_set_tty(struct tty_struct *tty)
{
    unsigned long flags;

    spin_lock_irqsave(&tty->ctrl.lock, flags);
    put_pid(tty->ctrl.session);
    put_pid(tty->ctrl.pgrp);
    tty->ctrl.pgrp = get_pid(task_pgrp(current));
    tty->ctrl.session = get_pid(task_session(current));
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    if (current->signal->tty) {
        tty_debug(tty, "current tty %s not NULL!!\n", current->signal->tty->name);
        tty_kref_put(current->signal->tty);
    }
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty = tty_kref_get(tty);
    current->signal->tty_old_pgrp = nullptr;
}

static void proc_set_tty(struct tty_struct *tty)
{
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
}

void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty)
{
    spin_lock_irq(&tasklist_lock);
    spin_lock(&current->sighand->siglock);
    // A write-only open never gives a controlling terminal.
    if (current->signal->leader && !current->signal->tty && tty->ctrl.session == nullptr &&
        (filp->f_mode & FMODE_READ))
        __proc_set_tty(tty);
    spin_unlock(&current->sighand->siglock);
    spin_unlock_irq(&tasklist_lock);
}

struct tty_struct *get_current_tty(void)
{
    struct tty_struct *tty;
    unsigned long flags;

    spin_lock_irqsave(&current->sighand->siglock, flags);
    tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return tty;
}

// Called under tasklist_lock.
void session_clear_tty(struct pid *session)
{
    struct task_struct *p;

    do_each_pid_task(session, PIDTYPE_SID, p) { proc_clear_tty(p); }
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
    struct task_struct *p;
    int refs = 0;
    struct pid *tty_pgrp = nullptr;

    spin_lock_irq(&tasklist_lock);
    if (tty->ctrl.session) {
        do_each_pid_task(tty->ctrl.session, PIDTYPE_SID, p)
        {
            spin_lock(&p->sighand->siglock);
            if (p->signal->tty == tty) {
                p->signal->tty = nullptr;
                // The reference is dropped by the caller.
                refs++;
            }
            if (!p->signal->leader) {
                spin_unlock(&p->sighand->siglock);
                continue;
            }
            send_signal_locked(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
            send_signal_locked(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
            put_pid(p->signal->tty_old_pgrp);
            spin_lock(&tty->ctrl.lock);
            tty_pgrp = get_pid(tty->ctrl.pgrp);
            if (tty->ctrl.pgrp)
                p->signal->tty_old_pgrp = get_pid(tty->ctrl.pgrp);
            spin_unlock(&tty->ctrl.lock);
            spin_unlock(&p->sighand->siglock);
        }
    }
    spin_unlock_irq(&tasklist_lock);

    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

void disassociate_ctty(int on_exit)
{
    struct tty_struct *tty;

    if (!current->signal->leader)
        return;

    tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            struct pid *tty_pgrp = tty_get_pgrp(tty);
            if (tty_pgrp) {
                kill_pgrp(tty_pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(tty_pgrp, SIGCONT, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        struct pid *old_pgrp;

        spin_lock_irq(&current->sighand->siglock);
        old_pgrp = current->signal->tty_old_pgrp;
        current->signal->tty_old_pgrp = nullptr;
        spin_unlock_irq(&current->sighand->siglock);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }

    tty = get_current_tty();
    if (tty) {
        unsigned long flags;

        tty_lock(tty);
        spin_lock_irqsave(&tty->ctrl.lock, flags);
        put_pid(tty->ctrl.session);
        put_pid(tty->ctrl.pgrp);
        tty->ctrl.session = nullptr;
        tty->ctrl.pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl.lock, flags);
        tty_unlock(tty);
        tty_kref_put(tty);
    }

    spin_lock_irq(&current->sighand->siglock);
    put_pid(current->signal->tty_old_pgrp);
    current->signal->tty_old_pgrp = nullptr;
    spin_unlock_irq(&current->sighand->siglock);

    spin_lock_irq(&tasklist_lock);
    session_clear_tty(task_session(current));
    spin_unlock_irq(&tasklist_lock);
}

void no_tty(void)
{
    struct task_struct *tsk = current;

    disassociate_ctty(0);
    proc_clear_tty(tsk);
}

static int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
    int ret = 0;

    tty_lock(tty);
    spin_lock_irq(&tasklist_lock);

    if (current->signal->leader && task_session(current) == tty->ctrl.session)
        goto unlock;

    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }

    if (tty->ctrl.session) {
        // Stealing it from another session needs privilege and a 1.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            session_clear_tty(tty->ctrl.session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }

    if ((file->f_mode & FMODE_READ) == 0 && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }

    spin_unlock_irq(&tasklist_lock);
    proc_set_tty(tty);
    tty_unlock(tty);
    return 0;
unlock:
    spin_unlock_irq(&tasklist_lock);
    tty_unlock(tty);
    return ret;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
    unsigned long flags;
    struct pid *pgrp;

    spin_lock_irqsave(&tty->ctrl.lock, flags);
    pgrp = get_pid(tty->ctrl.pgrp);
    spin_unlock_irqrestore(&tty->ctrl.lock, flags);
    return pgrp;
}

static struct pid *session_of_pgrp(struct pid *pgrp)
{
    struct task_struct *p;
    struct pid *sid = nullptr;

    p = pid_task(pgrp, PIDTYPE_PGID);
    if (p == nullptr)
        p = pid_task(pgrp, PIDTYPE_PID);
    if (p != nullptr)
        sid = task_session(p);
    return sid;
}

static bool is_pty_master(const struct tty_struct *tty)
{
    return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t *p)
{
    struct pid *pid;
    int ret;

    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    pid = tty_get_pgrp(real_tty);
    ret = put_user(pid_vnr(pid), p);
    put_pid(pid);
    return ret;
}

static int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t *p)
{
    struct pid *pgrp;
    pid_t pgrp_nr;
    int retval = tty_check_change(real_tty);

    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;

    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;

    spin_lock_irq(&real_tty->ctrl.lock);
    if (!current->signal->tty || (current->signal->tty != real_tty) ||
        (real_tty->ctrl.session != task_session(current))) {
        retval = -ENOTTY;
        goto out_unlock_ctrl;
    }
    rcu_read_lock();
    pgrp = find_vpid(pgrp_nr);
    retval = -ESRCH;
    if (!pgrp)
        goto out_unlock;
    retval = -EPERM;
    if (session_of_pgrp(pgrp) != task_session(current))
        goto out_unlock;
    retval = 0;
    put_pid(real_tty->ctrl.pgrp);
    real_tty->ctrl.pgrp = get_pid(pgrp);
out_unlock:
    rcu_read_unlock();
out_unlock_ctrl:
    spin_unlock_irq(&real_tty->ctrl.lock);
    return retval;
}

static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t *p)
{
    unsigned long flags;
    pid_t sid;

    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;

    spin_lock_irqsave(&real_tty->ctrl.lock, flags);
    if (!real_tty->ctrl.session) {
        spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
        return -ENOTTY;
    }
    sid = pid_vnr(real_tty->ctrl.session);
    spin_unlock_irqrestore(&real_tty->ctrl.lock, flags);
    return put_user(sid, p);
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
                       unsigned long arg)
{
    pid_t *p = (pid_t *)arg;

    switch (cmd) {
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, file, arg);
    case TIOCGPGRP:
        return tiocgpgrp(is_pty_master(tty) ? nullptr : tty, real_tty, p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, p);
    case TIOCGSID:
        return tiocgsid(is_pty_master(tty) ? nullptr : tty, real_tty, p);
    }
    return -ENOIOCTLCMD;
}
