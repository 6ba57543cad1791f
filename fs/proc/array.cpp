// The process status files read by process tools: stat, status, statm and
// children. Field order, separators and units are an external interface.
#include "internal.h"
#include <norix/tty.h>
#include <norix/kdev_t.h>
#include <norix/cred.h>
#include <norix/mm.h>
#include <norix/ptrace.h>
#include <norix/signal.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/sched/attr.h>
#include <norix/kernel_stat.h>
#include <norix/jiffies.h>
#include <norix/fs_struct.h>
#include <norix/fdtable.h>
#include <norix/user_namespace.h>
#include <norix/pid_namespace.h>
#include <norix/string_helpers.h>
#include <norix/cpumask.h>
#include <norix/kthread.h>
#include <norix/workqueue.h>
#include <norix/err.h>
#include <asm/ptrace.h>

void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
    char tcomm[64] = {};
    if (p->flags & PF_WQ_WORKER)
        wq_worker_comm(tcomm, sizeof(tcomm), p);
    else if (p->flags & PF_KTHREAD)
        get_kthread_comm(tcomm, sizeof(tcomm), p);
    else
        strscpy(tcomm, p->comm, TASK_COMM_LEN);

    if (escape)
        seq_escape_mem(m, tcomm, strnlen(tcomm, sizeof(tcomm)), ESCAPE_SPECIAL, "\n\\");
    else
        seq_printf(m, "%.64s", tcomm);
}

static const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
    "X (dead)",    "Z (zombie)",   "P (parked)",     "I (idle)",
};

static unsigned int task_state_index(struct task_struct *tsk)
{
    unsigned int tsk_state = READ_ONCE(tsk->__state);
    unsigned int state = (tsk_state | (unsigned int)tsk->exit_state) & TASK_REPORT;

    if ((tsk_state & TASK_IDLE) == TASK_IDLE)
        return (tsk_state & TASK_RTLOCK_WAIT) ? 2 : 8;
    if (tsk_state & TASK_RTLOCK_WAIT)
        return 2;
    return state ? (unsigned int)fls(state) : 0;
}

static const char *get_task_state(struct task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set)
{
    seq_puts(m, header);
    int i = _NSIG;
    do {
        int x = 0;
        i -= 4;
        for (int bit = 0; bit < 4; bit++)
            if (sigismember(set, i + bit + 1))
                x |= 1 << bit;
        seq_putc(m, "0123456789abcdef"[x]);
    } while (i >= 4);
    seq_putc(m, '\n');
}

static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *sigign, sigset_t *sigcatch)
{
    struct k_sigaction *k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        if (k->sa.sa_handler == SIG_IGN)
            sigaddset(sigign, i);
        else if (k->sa.sa_handler != SIG_DFL)
            sigaddset(sigcatch, i);
    }
}

static void render_cap_t(struct seq_file *m, const char *header, kernel_cap_t *a)
{
    seq_puts(m, header);
    seq_put_hex_ll(m, "", a->val, 16);
    seq_putc(m, '\n');
}

static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
    struct user_namespace *user_ns = seq_user_ns(m);
    unsigned int max_fds = 0;
    int umask = -1;

    rcu_read_lock();
    pid_t ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
    pid_t tpid = 0;
    if (pid_alive(p) && p->ptrace)
        tpid = task_pid_nr_ns(p->parent, ns);
    const struct cred *cred = get_cred(__task_cred(p));
    rcu_read_unlock();

    task_lock(p);
    if (p->fs)
        umask = p->fs->umask;
    if (p->files)
        max_fds = files_fdtable(p->files)->max_fds;
    task_unlock(p);

    if (umask >= 0)
        seq_printf(m, "Umask:\t%#04o\n", umask);
    seq_puts(m, "State:\t");
    seq_puts(m, get_task_state(p));
    seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)task_tgid_nr_ns(p, ns));
    seq_put_decimal_ull(m, "\nNgid:\t", 0);
    seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
    seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
    seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
    seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, cred->uid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->euid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->suid));
    seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->fsuid));
    seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, cred->gid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->egid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->sgid));
    seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->fsgid));
    seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);

    seq_puts(m, "\nGroups:\t");
    struct group_info *group_info = cred->group_info;
    for (int g = 0; g < group_info->ngroups; g++)
        seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, group_info->gid[g]));
    put_cred(cred);
    seq_putc(m, ' ');

    static const char *const ns_labels[] = { "\nNStgid:", "\nNSpid:", "\nNSpgid:", "\nNSsid:" };
    for (int kind = 0; kind < 4; kind++) {
        seq_puts(m, ns_labels[kind]);
        for (unsigned int g = ns->level; g <= pid->level; g++) {
            struct pid_namespace *level_ns = pid->numbers[g].ns;
            pid_t nr = 0;
            switch (kind) {
            case 0:
                nr = task_tgid_nr_ns(p, level_ns);
                break;
            case 1:
                nr = task_pid_nr_ns(p, level_ns);
                break;
            case 2:
                nr = task_pgrp_nr_ns(p, level_ns);
                break;
            default:
                nr = task_session_nr_ns(p, level_ns);
                break;
            }
            seq_put_decimal_ull(m, "\t", (unsigned long long)nr);
        }
    }
    seq_putc(m, '\n');
    seq_printf(m, "Kthread:\t%c\n", (p->flags & PF_KTHREAD) ? '1' : '0');
}

static unsigned long counter_pos(struct mm_struct *mm, int member)
{
    long v = (long)get_mm_counter(mm, member);
    return v < 0 ? 0 : (unsigned long)v;
}

static void seq_put_kb(struct seq_file *m, const char *label, unsigned long pages)
{
    seq_put_decimal_ull_width(m, label, (unsigned long long)pages << (PAGE_SHIFT - 10), 8);
}

static void task_mem(struct seq_file *m, struct mm_struct *mm)
{
    unsigned long anon = counter_pos(mm, MM_ANONPAGES);
    unsigned long file = counter_pos(mm, MM_FILEPAGES);
    unsigned long shmem = counter_pos(mm, MM_SHMEMPAGES);
    unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
    unsigned long total_rss = anon + file + shmem;
    unsigned long hiwater_rss = total_rss > mm->hiwater_rss ? total_rss : mm->hiwater_rss;
    unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
    unsigned long exec_bytes = mm->exec_vm << PAGE_SHIFT;
    if (text > exec_bytes)
        text = exec_bytes;
    unsigned long lib = exec_bytes - text;
    unsigned long swap = counter_pos(mm, MM_SWAPENTS);
    long ptes = atomic_long_read(&mm->pgtables_bytes);

    seq_put_kb(m, "VmPeak:\t", hiwater_vm);
    seq_put_kb(m, " kB\nVmSize:\t", mm->total_vm);
    seq_put_kb(m, " kB\nVmLck:\t", mm->locked_vm);
    seq_put_kb(m, " kB\nVmPin:\t", (unsigned long)atomic64_read(&mm->pinned_vm));
    seq_put_kb(m, " kB\nVmHWM:\t", hiwater_rss);
    seq_put_kb(m, " kB\nVmRSS:\t", total_rss);
    seq_put_kb(m, " kB\nRssAnon:\t", anon);
    seq_put_kb(m, " kB\nRssFile:\t", file);
    seq_put_kb(m, " kB\nRssShmem:\t", shmem);
    seq_put_kb(m, " kB\nVmData:\t", mm->data_vm);
    seq_put_kb(m, " kB\nVmStk:\t", mm->stack_vm);
    seq_put_decimal_ull_width(m, " kB\nVmExe:\t", text >> 10, 8);
    seq_put_decimal_ull_width(m, " kB\nVmLib:\t", lib >> 10, 8);
    seq_put_decimal_ull_width(m, " kB\nVmPTE:\t", (unsigned long long)(ptes < 0 ? 0 : ptes) >> 10, 8);
    seq_put_kb(m, " kB\nVmSwap:\t", swap);
    seq_puts(m, " kB\n");
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
    unsigned long flags;
    sigset_t pending, shpending, blocked, ignored, caught;
    int num_threads = 0;
    unsigned int qsize = 0;
    unsigned long qlim = 0;

    sigemptyset(&pending);
    sigemptyset(&shpending);
    sigemptyset(&blocked);
    sigemptyset(&ignored);
    sigemptyset(&caught);

    if (__lock_task_sighand(p, &flags)) {
        pending = p->pending.signal;
        shpending = p->signal->shared_pending.signal;
        blocked = p->blocked;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = get_nr_threads(p);
        rcu_read_lock();
        qsize = (unsigned int)get_rlimit_value(task_ucounts(p), UCOUNT_RLIMIT_SIGPENDING);
        rcu_read_unlock();
        qlim = p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        unlock_task_sighand(p, &flags);
    }

    seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
    seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
    seq_put_decimal_ull(m, "/", qlim);
    render_sigset_t(m, "\nSigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    kernel_cap_t cap_inheritable = cred->cap_inheritable;
    kernel_cap_t cap_permitted = cred->cap_permitted;
    kernel_cap_t cap_effective = cred->cap_effective;
    kernel_cap_t cap_bset = cred->cap_bset;
    kernel_cap_t cap_ambient = cred->cap_ambient;
    rcu_read_unlock();

    render_cap_t(m, "CapInh:\t", &cap_inheritable);
    render_cap_t(m, "CapPrm:\t", &cap_permitted);
    render_cap_t(m, "CapEff:\t", &cap_effective);
    render_cap_t(m, "CapBnd:\t", &cap_bset);
    render_cap_t(m, "CapAmb:\t", &cap_ambient);
}

static void task_seccomp(struct seq_file *m, struct task_struct *p)
{
    seq_put_decimal_ull(m, "NoNewPrivs:\t", p->no_new_privs);
    // No seccomp filters exist here.
    seq_put_decimal_ull(m, "\nSeccomp:\t", 0);
    seq_put_decimal_ull(m, "\nSeccomp_filters:\t", 0);
    // The architecture's speculation control is never supported.
    seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
    seq_puts(m, "\nSpeculationIndirectBranch:\tunsupported");
    seq_putc(m, '\n');
}

static void task_cpus_allowed(struct seq_file *m, struct task_struct *task)
{
    seq_printf(m, "Cpus_allowed:\t%*pb\n", cpumask_pr_args(&task->cpus_mask));
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", cpumask_pr_args(&task->cpus_mask));
    // One memory node: the cpuset's memory list is node 0.
    seq_puts(m, "Mems_allowed:\t1\nMems_allowed_list:\t0\n");
}

static void task_context_switch_counts(struct seq_file *m, struct task_struct *p)
{
    seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->nvcsw);
    seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->nivcsw);
    seq_putc(m, '\n');
}

static bool task_dumping_core(struct task_struct *p) { return p->signal->core_state != nullptr; }

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    seq_puts(m, "Name:\t");
    proc_task_name(m, task, true);
    seq_putc(m, '\n');

    task_state(m, ns, pid, task);

    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        task_mem(m, mm);
        seq_printf(m, "CoreDumping:\t%d\n", task_dumping_core(task) ? 1 : 0);
        seq_printf(m, "THP_enabled:\t%d\n", 0);
        seq_printf(m, "untag_mask:\t%#lx\n", ~0UL);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    task_seccomp(m, task);
    task_cpus_allowed(m, task);
    task_context_switch_counts(m, task);
    return 0;
}

static unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
                        int whole)
{
    unsigned long vsize = 0, eip = 0, esp = 0, rsslim = 0, min_flt = 0, maj_flt = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0;
    long priority, nice;
    int tty_pgrp = -1, tty_nr = 0, num_threads = 0, exit_code = task->exit_code;
    sigset_t sigign, sigcatch;
    char state = *get_task_state(task);
    pid_t ppid = 0, pgid = -1, sid = -1;
    u64 cutime = 0, cstime = 0, cgtime = 0, utime, stime, gtime = 0;
    unsigned long flags;

    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        vsize = task_vsize(mm);
        // The saved user registers are only meaningful while the task is
        // stopped exiting or dumping core.
        if (permitted && (task->flags & (PF_EXITING | PF_DUMPCORE))) {
            struct pt_regs *regs = task_pt_regs(task);
            eip = instruction_pointer(regs);
            esp = user_stack_pointer(regs);
        }
    }

    sigemptyset(&sigign);
    sigemptyset(&sigcatch);

    if (__lock_task_sighand(task, &flags)) {
        struct signal_struct *sig = task->signal;
        num_threads = get_nr_threads(task);
        collect_sigign_sigcatch(task, &sigign, &sigcatch);

        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);

        if (sig->tty) {
            struct pid *pgrp = tty_get_pgrp(sig->tty);
            tty_pgrp = pid_nr_ns(pgrp, ns);
            put_pid(pgrp);
            tty_nr = (int)new_encode_dev(tty_devnum(sig->tty));
        }

        if (whole) {
            struct task_struct *t;
            for_each_thread(task, t) {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
            }
            min_flt += sig->min_flt;
            maj_flt += sig->maj_flt;
            gtime += sig->gtime;
            if (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED))
                exit_code = sig->group_exit_code;
        }
        sid = task_session_nr_ns(task, ns);
        ppid = task_tgid_nr_ns(task->real_parent, ns);
        pgid = task_pgrp_nr_ns(task, ns);
        unlock_task_sighand(task, &flags);
    }

    unsigned long wchan = 0;
    if (permitted && (!whole || num_threads < 2) && READ_ONCE(task->__state) != TASK_RUNNING)
        wchan = 1;

    if (whole) {
        thread_group_cputime_adjusted(task, &utime, &stime);
    } else {
        task_cputime_adjusted(task, &utime, &stime);
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        gtime = task->gtime;
    }

    priority = task_prio(task);
    nice = task_nice(task);
    unsigned long long start_time = nsec_to_clock_t(task->start_boottime);

    seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
    seq_puts(m, " (");
    proc_task_name(m, task, false);
    seq_puts(m, ") ");
    seq_putc(m, state);
    seq_put_decimal_ll(m, " ", ppid);
    seq_put_decimal_ll(m, " ", pgid);
    seq_put_decimal_ll(m, " ", sid);
    seq_put_decimal_ll(m, " ", tty_nr);
    seq_put_decimal_ll(m, " ", tty_pgrp);
    seq_put_decimal_ull(m, " ", task->flags);
    seq_put_decimal_ull(m, " ", min_flt);
    seq_put_decimal_ull(m, " ", cmin_flt);
    seq_put_decimal_ull(m, " ", maj_flt);
    seq_put_decimal_ull(m, " ", cmaj_flt);
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
    seq_put_decimal_ll(m, " ", priority);
    seq_put_decimal_ll(m, " ", nice);
    seq_put_decimal_ll(m, " ", num_threads);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", start_time);
    seq_put_decimal_ull(m, " ", vsize);
    seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, " ", rsslim);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, " ", esp);
    seq_put_decimal_ull(m, " ", eip);
    // The signal fields are the first word's low 31 bits.
    seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, " ", wchan);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ll(m, " ", task->exit_signal);
    seq_put_decimal_ll(m, " ", task_cpu(task));
    seq_put_decimal_ull(m, " ", task->rt_priority);
    seq_put_decimal_ull(m, " ", task->policy);
    seq_put_decimal_ull(m, " ", 0); // no delay accounting
    seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
    seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cgtime));

    if (mm && permitted) {
        seq_put_decimal_ull(m, " ", mm->start_data);
        seq_put_decimal_ull(m, " ", mm->end_data);
        seq_put_decimal_ull(m, " ", mm->start_brk);
        seq_put_decimal_ull(m, " ", mm->arg_start);
        seq_put_decimal_ull(m, " ", mm->arg_end);
        seq_put_decimal_ull(m, " ", mm->env_start);
        seq_put_decimal_ull(m, " ", mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    if (permitted)
        seq_put_decimal_ll(m, " ", exit_code);
    else
        seq_puts(m, " 0");
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    return 0;
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 0);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, 1);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    struct mm_struct *mm = get_task_mm(task);
    if (!mm) {
        seq_write(m, "0 0 0 0 0 0 0\n", 14);
        return 0;
    }
    unsigned long file = counter_pos(mm, MM_FILEPAGES), shmem = counter_pos(mm, MM_SHMEMPAGES);
    unsigned long shared = file + shmem;
    unsigned long resident = shared + counter_pos(mm, MM_ANONPAGES);
    unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
    unsigned long data = mm->data_vm + mm->stack_vm;
    unsigned long size = mm->total_vm;
    mmput(mm);

    seq_put_decimal_ull(m, "", size);
    seq_put_decimal_ull(m, " ", resident);
    seq_put_decimal_ull(m, " ", shared);
    seq_put_decimal_ull(m, " ", text);
    seq_put_decimal_ull(m, " ", 0);
    seq_put_decimal_ull(m, " ", data);
    seq_put_decimal_ull(m, " ", 0);
    seq_putc(m, '\n');
    return 0;
}

// ---- children ----

static struct pid *get_children_pid(struct inode *inode, struct pid *pid_prev, loff_t pos)
{
    struct task_struct *start, *task;
    struct pid *pid = nullptr;

    spin_lock_irq(&tasklist_lock);
    start = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (!start)
        goto out;

    // The previous child, if still one of ours, says where to go on.
    if (pid_prev) {
        task = pid_task(pid_prev, PIDTYPE_PID);
        if (task && task->real_parent == start && !list_empty(&task->sibling)) {
            if (list_is_last(&task->sibling, &start->children))
                goto out;
            task = list_first_entry(&task->sibling, struct task_struct, sibling);
            pid = get_pid(task_pid(task));
            goto out;
        }
    }
    list_for_each_entry(task, &start->children, sibling) {
        if (pos-- == 0) {
            pid = get_pid(task_pid(task));
            break;
        }
    }
out:
    spin_unlock_irq(&tasklist_lock);
    return pid;
}

static int children_seq_show(struct seq_file *seq, void *v)
{
    auto *inode = (struct inode *)seq->private_;
    seq_printf(seq, "%d ", pid_nr_ns((struct pid *)v, proc_pid_ns(inode->i_sb)));
    return 0;
}

static void *children_seq_start(struct seq_file *seq, loff_t *pos)
{
    return get_children_pid((struct inode *)seq->private_, nullptr, *pos);
}

static void *children_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct pid *pid = get_children_pid((struct inode *)seq->private_, (struct pid *)v, *pos + 1);
    put_pid((struct pid *)v);
    ++*pos;
    return pid;
}

static void children_seq_stop(struct seq_file *seq, void *v) { put_pid((struct pid *)v); }

static const struct seq_operations children_seq_ops = {
    .start = children_seq_start,
    .stop = children_seq_stop,
    .next = children_seq_next,
    .show = children_seq_show,
};

static int children_seq_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &children_seq_ops);
    if (ret)
        return ret;
    ((struct seq_file *)file->private_data)->private_ = inode;
    return 0;
}

const struct file_operations proc_tid_children_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = children_seq_open,
    .release = seq_release,
};
