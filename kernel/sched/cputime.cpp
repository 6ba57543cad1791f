// CPU-time accounting, sampled by the tick: each tick is charged whole to
// what the CPU was doing at that instant, per CPU (kernel_cpustat) and per
// task (utime, stime). Reports scale the samples to the precise run time
// and never go backwards.
#include "sched.h"
#include "external.h"
#include "services.h"
#include <norix/kernel_stat.h>
#include <norix/sched/signal.h>
#include <norix/hardirq.h>
#include <norix/math64.h>
#include <norix/rcupdate.h>

#define TICK_NSEC_SAMPLE (NSEC_PER_SEC / HZ)

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

// The thread-group sums of the POSIX CPU timers, extended accounting and
// the cgroup controllers see the same charges.
static void account_cputime_elsewhere(struct task_struct *p, enum cpu_usage_stat index, u64 cputime)
{
    cpuacct_account_field(p, index, cputime);
    cgroup_account_cputime_field(p, index, cputime);
}

static inline void task_group_account_field(struct task_struct *p, enum cpu_usage_stat index, u64 cputime)
{
    // Only this CPU writes its counters, with preemption off.
    __this_cpu_add(kernel_cpustat.cpustat[index], cputime);
    account_cputime_elsewhere(p, index, cputime);
}

void account_user_time(struct task_struct *p, u64 cputime)
{
    p->utime += cputime;
    account_group_user_time(p, cputime);
    task_group_account_field(p, task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
    acct_account_cputime(p);
}

void account_guest_time(struct task_struct *p, u64 cputime)
{
    u64 *cpustat = kcpustat_this_cpu->cpustat;

    p->utime += cputime;
    account_group_user_time(p, cputime);
    p->gtime += cputime;
    if (task_nice(p) > 0) {
        task_group_account_field(p, CPUTIME_NICE, cputime);
        cpustat[CPUTIME_GUEST_NICE] += cputime;
    } else {
        task_group_account_field(p, CPUTIME_USER, cputime);
        cpustat[CPUTIME_GUEST] += cputime;
    }
}

void account_system_index_time(struct task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
    p->stime += cputime;
    account_group_system_time(p, cputime);
    task_group_account_field(p, index, cputime);
    acct_account_cputime(p);
}

// hardirq_offset: the hard-interrupt level of the tick itself, which does
// not make the tick an interrupt-time sample.
void account_system_time(struct task_struct *p, int hardirq_offset, u64 cputime)
{
    enum cpu_usage_stat index;

    if ((p->flags & PF_VCPU) && (irq_count() - (unsigned long)hardirq_offset == 0)) {
        account_guest_time(p, cputime);
        return;
    }
    if (hardirq_count() - (unsigned long)hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime) { kcpustat_this_cpu->cpustat[CPUTIME_STEAL] += cputime; }

void account_idle_time(u64 cputime)
{
    u64 *cpustat = kcpustat_this_cpu->cpustat;

    if (atomic_read(&this_rq()->nr_iowait) > 0)
        cpustat[CPUTIME_IOWAIT] += cputime;
    else
        cpustat[CPUTIME_IDLE] += cputime;
}

void account_process_tick(struct task_struct *p, int user_tick)
{
    u64 cputime = TICK_NSEC_SAMPLE;

    if (user_tick)
        account_user_time(p, cputime);
    else if (p != this_rq()->idle || irq_count() != HARDIRQ_OFFSET)
        account_system_time(p, HARDIRQ_OFFSET, cputime);
    else
        account_idle_time(cputime);
}

// A CPU leaving tickless idle charges the ticks it slept through.
void account_idle_ticks(unsigned long ticks)
{
    u64 cputime = (u64)ticks * TICK_NSEC_SAMPLE;
    if (cputime)
        account_idle_time(cputime);
}

// ---- Totals and reports ----

static inline bool same_thread_group(struct task_struct *p1, struct task_struct *p2)
{
    return p1->signal == p2->signal;
}

// A 64-bit run time cannot be read in one access here: read it under the
// task's run-queue lock.
static u64 read_sum_exec_runtime(struct task_struct *t)
{
    struct rq_flags rf;
    struct rq *rq = task_rq_lock(t, &rf);
    u64 ns = t->se.sum_exec_runtime;
    task_rq_unlock(rq, t, &rf);
    return ns;
}

// The raw times of the whole thread group: its exited threads and every
// live one.
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
    struct signal_struct *sig = tsk->signal;
    struct task_struct *t;
    unsigned int seq;

    // The caller's own time since its last tick counts too.
    if (same_thread_group(current, tsk))
        (void)task_sched_runtime(current);

    rcu_read_lock();
    do {
        seq = read_seqcount_begin(&sig->stats_lock);
        times->utime = sig->utime;
        times->stime = sig->stime;
        times->sum_exec_runtime = sig->sum_sched_runtime;
        struct list_head *node;
        list_for_each(node, &sig->thread_head) {
            t = list_entry(node, struct task_struct, thread_node);
            times->utime += READ_ONCE(t->utime);
            times->stime += READ_ONCE(t->stime);
            times->sum_exec_runtime += read_sum_exec_runtime(t);
        }
    } while (read_seqcount_retry(&sig->stats_lock, seq));
    rcu_read_unlock();
}

// Splits the precise run time between user and system in the ratio of the
// samples; neither reported value ever decreases.
void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st)
{
    u64 rtime, stime, utime;
    unsigned long flags;

    raw_spin_lock_irqsave(&prev->lock, flags);
    rtime = curr->sum_exec_runtime;

    // Run time that went backwards, or has not advanced: the last report.
    if (prev->stime + prev->utime >= rtime)
        goto out;

    stime = curr->stime;
    utime = curr->utime;
    if (stime == 0) {
        utime = rtime;
        goto update;
    }
    if (utime == 0) {
        stime = rtime;
        goto update;
    }
    stime = mul_u64_u64_div_u64(stime, rtime, stime + utime);
    if (stime > rtime)
        stime = rtime;

update:
    if (stime < prev->stime)
        stime = prev->stime;
    utime = rtime - stime;
    if (utime < prev->utime) {
        utime = prev->utime;
        stime = rtime - utime;
    }
    prev->stime = stime;
    prev->utime = utime;
out:
    *ut = prev->utime;
    *st = prev->stime;
    raw_spin_unlock_irqrestore(&prev->lock, flags);
}

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
    struct task_cputime cputime = {
        .stime = p->stime,
        .utime = p->utime,
        .sum_exec_runtime = p->se.sum_exec_runtime,
    };
    cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st)
{
    struct task_cputime cputime;

    thread_group_cputime(p, &cputime);
    cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}
