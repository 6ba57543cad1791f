// The process tree's side of an exit: orphans get a new parent (a live
// thread of the same process, the nearest child subreaper, or the
// namespace's init), the parent is told, the task becomes a zombie or is
// reaped at once; and the final removal of a task from the tree, its
// thread group and the identifier hashes. All under tasklist_lock.
#include <norix/proc_fs.h>
#include <norix/tty.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/rculist.h>
#include <norix/percpu.h>
#include <norix/seqlock.h>
#include <norix/wait.h>
#include <norix/bug.h>

DECLARE_PER_CPU(unsigned long, process_counts);

void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
void __ptrace_unlink(struct task_struct *child);

void zap_pid_ns_processes(struct pid_namespace *pid_ns);

// ---- Release ----

static void __unhash_process(struct task_struct *p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_TGID);
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        __this_cpu_dec(process_counts);
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

// Under tasklist_lock: the task leaves its group, its times join the
// group's, and it lets go of the handler table.
static void __exit_signal(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    bool group_dead = thread_group_leader(tsk);
    struct sighand_struct *sighand = tsk->sighand;
    u64 utime, stime;

    spin_lock(&sighand->siglock);
    if (!group_dead) {
        // An exec waits for the other threads to go.
        if (sig->notify_count > 0 && !--sig->notify_count)
            wake_up_process(sig->group_exec_task);
        if (tsk == sig->curr_target)
            sig->curr_target = next_thread(tsk);
    }

    utime = tsk->utime;
    stime = tsk->stime;
    write_seqcount_begin(&sig->stats_lock);
    sig->utime += utime;
    sig->stime += stime;
    sig->gtime += tsk->gtime;
    sig->min_flt += tsk->min_flt;
    sig->maj_flt += tsk->maj_flt;
    sig->nvcsw += tsk->nvcsw;
    sig->nivcsw += tsk->nivcsw;
    sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
    task_io_accounting_add(&sig->ioac, &tsk->ioac);
    sig->nr_threads--;
    // An idle task made for a CPU was never hashed.
    if (likely(tsk->pid))
        __unhash_process(tsk, group_dead);
    write_seqcount_end(&sig->stats_lock);

    flush_sigqueue(&tsk->pending);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_bit(TIF_SIGPENDING, &tsk->thread_info.flags);
    if (group_dead) {
        flush_sigqueue(&sig->shared_pending);
        // The final terminal put only queues the release: safe here.
        struct tty_struct *tty = sig->tty;
        sig->tty = nullptr;
        tty_kref_put(tty);
    }
}

void release_task(struct task_struct *p)
{
    struct task_struct *leader;
    struct pid *thread_pid;
    bool zap_leader;

repeat:
    dec_rlimit_ucounts(task_ucounts(p), UCOUNT_RLIMIT_NPROC, 1);

    spin_lock_irq(&tasklist_lock);
    BUG_ON(!list_empty(&p->ptraced));
    if (unlikely(p->ptrace))
        __ptrace_unlink(p);
    thread_pid = get_pid(p->thread_pid);
    __exit_signal(p);

    // The last thread of a group whose leader is already a zombie: the
    // leader's parent may now be told.
    zap_leader = false;
    leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader)
            leader->exit_state = EXIT_DEAD;
    }
    spin_unlock_irq(&tasklist_lock);

    // Its /proc directories go at once.
    proc_flush_pid(thread_pid);
    put_pid(thread_pid);
    put_task_struct_rcu_user(p);

    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

// ---- Orphaned process groups ----

// Would the group be orphaned without `ignored_task`? It is not while a
// member has a parent in another group of the same session.
static bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
    struct task_struct *p;

    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if ((p == ignored_task) || (p->exit_state && thread_group_empty(p)) ||
            p->real_parent->tgid == 1)
            continue;
        if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
            return false;
    }
    return true;
}

bool is_current_pgrp_orphaned(void)
{
    spin_lock_irq(&tasklist_lock);
    bool retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    spin_unlock_irq(&tasklist_lock);
    return retval;
}

static bool has_stopped_jobs(struct pid *pgrp)
{
    struct task_struct *p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return true;
    }
    return false;
}

// A process group that becomes orphaned with a stopped member gets a
// hang-up and a continue: nobody is left to continue it.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
    struct pid *pgrp = task_pgrp(tsk);
    struct task_struct *ignored_task = tsk;

    if (!parent)
        parent = tsk->real_parent; // exit: our father is in a different pgrp than we are
    else
        ignored_task = nullptr; // reparenting: our children are in a different pgrp

    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
        __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

// ---- Reparenting ----

static struct task_struct *find_alive_thread(struct task_struct *p)
{
    struct task_struct *t;
    for_each_thread(p, t) {
        if (!(t->flags & PF_EXITING))
            return t;
    }
    return nullptr;
}

static struct task_struct *find_child_reaper(struct task_struct *father, struct list_head *dead)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(father);
    struct task_struct *reaper = pid_ns->child_reaper;
    struct task_struct *p, *n;

    if (likely(reaper != father))
        return reaper;

    reaper = find_alive_thread(father);
    if (reaper) {
        pid_ns->child_reaper = reaper;
        return reaper;
    }

    // The namespace's init is gone: empty the namespace.
    spin_unlock_irq(&tasklist_lock);
    list_for_each_entry_safe(p, n, dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
    zap_pid_ns_processes(pid_ns);
    spin_lock_irq(&tasklist_lock);
    return father;
}

static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
{
    struct task_struct *thread, *reaper;

    thread = find_alive_thread(father);
    if (thread)
        return thread;

    if (father->signal->has_child_subreaper) {
        unsigned int ns_level = task_pid(father)->level;
        // The nearest subreaper above, in the same namespace; init and
        // the boot task end the walk.
        for (reaper = father->real_parent; task_pid(reaper)->level == ns_level;
             reaper = reaper->real_parent) {
            if (reaper == &init_task)
                break;
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = find_alive_thread(reaper);
            if (thread)
                return thread;
        }
    }
    return child_reaper;
}

static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
    if (unlikely(p->exit_state == EXIT_DEAD))
        return;

    // Whatever the child asked for, its new parent hears SIGCHLD.
    p->exit_signal = SIGCHLD;

    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_add(&p->ptrace_entry, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead)
{
    struct task_struct *p, *t, *reaper;

    if (unlikely(!list_empty(&father->ptraced)))
        exit_ptrace(father, dead);

    reaper = find_child_reaper(father, dead);
    if (list_empty(&father->children))
        return;

    reaper = find_new_reaper(father, reaper);
    list_for_each_entry(p, &father->children, sibling) {
        for_each_thread(p, t) {
            RCU_INIT_POINTER(t->real_parent, reaper);
            BUG_ON((!t->ptrace) != (rcu_access_pointer(t->parent) == father));
            if (likely(!t->ptrace))
                t->parent = t->real_parent;
            if (t->pdeath_signal)
                group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
        }
        // Within the same process nothing about the child changes.
        if (!same_thread_group(reaper, father))
            reparent_leader(father, p, dead);
    }
    list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(struct task_struct *tsk, bool group_dead)
{
    bool autoreap;
    struct task_struct *p, *n;
    LIST_HEAD(dead);

    spin_lock_irq(&tasklist_lock);
    forget_original_parent(tsk, &dead);

    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);

    tsk->exit_state = EXIT_ZOMBIE;
    if (unlikely(tsk->ptrace)) {
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
                          same_thread_group(tsk->real_parent, tsk->parent)
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        // A leader with live threads stays a zombie until the last goes.
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }

    if (autoreap) {
        tsk->exit_state = EXIT_DEAD;
        list_add(&tsk->ptrace_entry, &dead);
    }

    // An exec waits for the old leader to become a zombie.
    if (unlikely(tsk->signal->notify_count < 0))
        wake_up_process(tsk->signal->group_exec_task);
    spin_unlock_irq(&tasklist_lock);

    list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
}

// Waiters match the child against what they wait for (wait.cpp).
void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}
