// Process-level system calls: resource usage and times, system
// information, nice values by process, group or user, and process groups
// and sessions.
#include <norix/tty.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/sched/attr.h>
#include <norix/resource.h>
#include <norix/signal.h>
#include <norix/kernel_stat.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/mm.h>
#include <norix/mmzone.h>
#include <norix/vmstat.h>
#include <norix/highmem.h>
#include <norix/jiffies.h>
#include <norix/timekeeping.h>
#include <norix/math64.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/errno.h>
#include <norix/swapfile.h>
#include "sched/loadavg.h"

// ---- Usage ----

static void ns_to_rusage_time(u64 ns, struct rusage_timeval *tv)
{
    u32 rem;
    tv->tv_sec = (s32)div_u64_rem(ns, NSEC_PER_SEC, &rem);
    tv->tv_usec = rem / NSEC_PER_USEC;
}

struct usage_sum {
    u64 utime, stime;
    unsigned long nvcsw, nivcsw, min_flt, maj_flt, inblock, oublock, maxrss;
};

static void accumulate_thread_rusage(struct task_struct *t, struct usage_sum *r)
{
    r->nvcsw += t->nvcsw;
    r->nivcsw += t->nivcsw;
    r->min_flt += t->min_flt;
    r->maj_flt += t->maj_flt;
}

void getrusage(struct task_struct *p, int who, struct rusage *r)
{
    struct usage_sum sum = {};
    struct task_struct *t;
    unsigned long flags;
    u64 tgutime, tgstime;

    memset(r, 0, sizeof(*r));
    if (who == RUSAGE_THREAD) {
        task_cputime_adjusted(current, &sum.utime, &sum.stime);
        accumulate_thread_rusage(p, &sum);
        sum.maxrss = p->signal->maxrss;
        goto out_thread;
    }

    if (!__lock_task_sighand(p, &flags))
        return;

    switch (who) {
    case RUSAGE_BOTH:
    case RUSAGE_CHILDREN:
        sum.utime = p->signal->cutime;
        sum.stime = p->signal->cstime;
        sum.nvcsw = p->signal->cnvcsw;
        sum.nivcsw = p->signal->cnivcsw;
        sum.min_flt = p->signal->cmin_flt;
        sum.maj_flt = p->signal->cmaj_flt;
        sum.inblock = p->signal->cinblock;
        sum.oublock = p->signal->coublock;
        sum.maxrss = p->signal->cmaxrss;
        if (who == RUSAGE_CHILDREN)
            break;
        fallthrough;
    case RUSAGE_SELF:
        unlock_task_sighand(p, &flags);
        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        if (!__lock_task_sighand(p, &flags))
            return;
        sum.utime += tgutime;
        sum.stime += tgstime;
        sum.nvcsw += p->signal->nvcsw;
        sum.nivcsw += p->signal->nivcsw;
        sum.min_flt += p->signal->min_flt;
        sum.maj_flt += p->signal->maj_flt;
        sum.inblock += p->signal->inblock;
        sum.oublock += p->signal->oublock;
        if (sum.maxrss < p->signal->maxrss)
            sum.maxrss = p->signal->maxrss;
        for_each_thread(p, t)
            accumulate_thread_rusage(t, &sum);
        break;
    default:
        break;
    }
    unlock_task_sighand(p, &flags);

out_thread:
    if (who != RUSAGE_CHILDREN) {
        struct mm_struct *mm = get_task_mm(p);
        if (mm) {
            unsigned long hiwater = mm->hiwater_rss > get_mm_rss(mm) ? mm->hiwater_rss : get_mm_rss(mm);
            if (sum.maxrss < hiwater)
                sum.maxrss = hiwater;
            mmput(mm);
        }
    }
    ns_to_rusage_time(sum.utime, &r->ru_utime);
    ns_to_rusage_time(sum.stime, &r->ru_stime);
    r->ru_nvcsw = sum.nvcsw;
    r->ru_nivcsw = sum.nivcsw;
    r->ru_minflt = sum.min_flt;
    r->ru_majflt = sum.maj_flt;
    r->ru_inblock = sum.inblock;
    r->ru_oublock = sum.oublock;
    r->ru_maxrss = sum.maxrss * (PAGE_SIZE / 1024);
}

long sys_getrusage(int who, struct rusage *ru)
{
    struct rusage r;
    if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
        return -EINVAL;
    getrusage(current, who, &r);
    return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

struct tms {
    s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};

long sys_times(struct tms *tbuf)
{
    if (tbuf) {
        struct tms tmp;
        u64 tgutime, tgstime;

        thread_group_cputime_adjusted(current, &tgutime, &tgstime);
        spin_lock_irq(&current->sighand->siglock);
        u64 cutime = current->signal->cutime, cstime = current->signal->cstime;
        spin_unlock_irq(&current->sighand->siglock);
        tmp.tms_utime = nsec_to_clock_t(tgutime);
        tmp.tms_stime = nsec_to_clock_t(tgstime);
        tmp.tms_cutime = nsec_to_clock_t(cutime);
        tmp.tms_cstime = nsec_to_clock_t(cstime);
        if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
            return -EFAULT;
    }
    return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

// ---- System information ----

struct sysinfo {
    s32 uptime;
    u32 loads[3];
    u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    u16 procs;
    u16 pad;
    u32 totalhigh, freehigh;
    u32 mem_unit;
    char _f[8];
};
static_assert(sizeof(struct sysinfo) == 64);

static void do_sysinfo(struct sysinfo *info)
{
    u64 uptime_ns = ktime_get_boottime_ns();
    u32 rem;
    unsigned long avg[3];

    memset(info, 0, sizeof(*info));
    info->uptime = (s32)div_u64_rem(uptime_ns, NSEC_PER_SEC, &rem) + (rem ? 1 : 0);
    get_avenrun(avg, 0, 16 - FSHIFT); // 16 fractional bits
    for (int i = 0; i < 3; i++)
        info->loads[i] = avg[i];
    info->procs = nr_threads;

    info->totalram = totalram_pages();
    info->freeram = global_zone_page_state(NR_FREE_PAGES);
    info->totalhigh = totalhigh_pages();
    info->freehigh = nr_free_highpages();
    unsigned long freeswap, totalswap;
    si_swapinfo(&freeswap, &totalswap);
    info->freeswap = freeswap;
    info->totalswap = totalswap;
    info->mem_unit = PAGE_SIZE;

    // Scaled to bytes when the figures fit.
    u32 total = info->totalram + info->totalswap;
    if (total >= info->totalram && total <= U32_MAX / PAGE_SIZE) {
        info->totalram *= PAGE_SIZE;
        info->freeram *= PAGE_SIZE;
        info->sharedram *= PAGE_SIZE;
        info->bufferram *= PAGE_SIZE;
        info->totalswap *= PAGE_SIZE;
        info->freeswap *= PAGE_SIZE;
        info->totalhigh *= PAGE_SIZE;
        info->freehigh *= PAGE_SIZE;
        info->mem_unit = 1;
    }
}

long sys_sysinfo(struct sysinfo *info)
{
    struct sysinfo val;
    do_sysinfo(&val);
    return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

// ---- Nice values ----

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

static bool set_one_prio_perm(struct task_struct *p)
{
    const struct cred *cred = current_cred(), *pcred = __task_cred(p);
    if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
        return true;
    return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

static int set_one_prio(struct task_struct *p, int niceval, int error)
{
    int no_nice;

    if (!set_one_prio_perm(p)) {
        error = -EPERM;
        goto out;
    }
    if (niceval < task_nice(p) && !can_nice(p, niceval)) {
        error = -EACCES;
        goto out;
    }
    no_nice = cap_task_setnice(p, niceval);
    if (no_nice) {
        error = no_nice;
        goto out;
    }
    if (error == -ESRCH)
        error = 0;
    set_user_nice(p, niceval);
out:
    return error;
}

// Calls fn on every task the selection names; -ESRCH when none.
template <typename Fn> static long for_each_prio_target(int which, int who, Fn fn)
{
    struct task_struct *p;
    long found = 0;

    rcu_read_lock();
    switch (which) {
    case PRIO_PROCESS:
        p = who ? find_task_by_vpid(who) : current;
        if (p) {
            fn(p);
            found = 1;
        }
        break;
    case PRIO_PGRP: {
        spin_lock_irq(&tasklist_lock);
        struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
        do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
            fn(p);
            found = 1;
        }
        spin_unlock_irq(&tasklist_lock);
        break;
    }
    case PRIO_USER: {
        kuid_t uid = who ? make_kuid(current_user_ns(), who) : current_uid();
        if (!uid_valid(uid))
            break;
        spin_lock_irq(&tasklist_lock);
        struct task_struct *g;
        for_each_process(g) {
            struct task_struct *t;
            for_each_thread(g, t) {
                if (uid_eq(task_uid(t), uid) && task_pid_vnr(t)) {
                    fn(t);
                    found = 1;
                }
            }
        }
        spin_unlock_irq(&tasklist_lock);
        break;
    }
    }
    rcu_read_unlock();
    return found;
}

long sys_setpriority(int which, int who, int niceval)
{
    int error = -ESRCH;

    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;
    if (niceval < MIN_NICE)
        niceval = MIN_NICE;
    if (niceval > MAX_NICE)
        niceval = MAX_NICE;
    for_each_prio_target(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); });
    return error;
}

// 20 - nice, so that the result is never negative.
long sys_getpriority(int which, int who)
{
    long retval = -ESRCH;

    if (which > PRIO_USER || which < PRIO_PROCESS)
        return -EINVAL;
    for_each_prio_target(which, who, [&](struct task_struct *p) {
        long niceval = 20 - task_nice(p);
        if (niceval > retval)
            retval = niceval;
    });
    return retval;
}

// ---- Process groups and sessions ----

long sys_setpgid(pid_t pid, pid_t pgid)
{
    struct task_struct *p;
    struct task_struct *group_leader = current->group_leader;
    struct pid *pgrp;
    int err;

    if (!pid)
        pid = task_pid_vnr(group_leader);
    if (!pgid)
        pgid = pid;
    if (pgid < 0)
        return -EINVAL;

    rcu_read_lock();
    spin_lock_irq(&tasklist_lock);

    err = -ESRCH;
    p = find_task_by_vpid(pid);
    if (!p)
        goto out;
    err = -EINVAL;
    if (!thread_group_leader(p))
        goto out;

    if (same_thread_group(p->real_parent, group_leader)) {
        err = -EPERM;
        if (task_session(p) != task_session(group_leader))
            goto out;
        err = -EACCES;
        if (!(p->flags & PF_FORKNOEXEC))
            goto out;
    } else {
        err = -ESRCH;
        if (p != group_leader)
            goto out;
    }

    err = -EPERM;
    if (p->signal->leader)
        goto out;

    pgrp = task_pid(p);
    if (pgid != pid) {
        struct task_struct *g;
        pgrp = find_vpid(pgid);
        g = pid_task(pgrp, PIDTYPE_PGID);
        if (!g || task_session(g) != task_session(group_leader))
            goto out;
    }

    if (task_pgrp(p) != pgrp)
        change_pid(p, PIDTYPE_PGID, pgrp);
    err = 0;
out:
    spin_unlock_irq(&tasklist_lock);
    rcu_read_unlock();
    return err;
}

static long do_getpid_of(pid_t pid, enum pid_type type)
{
    struct task_struct *p;
    long retval = -ESRCH;

    rcu_read_lock();
    p = pid ? find_task_by_vpid(pid) : current;
    if (p) {
        struct pid *grp = p->signal->pids[type];
        if (grp)
            retval = pid_vnr(grp);
    }
    rcu_read_unlock();
    return retval;
}

long sys_getpgid(pid_t pid) { return do_getpid_of(pid, PIDTYPE_PGID); }
long sys_getpgrp(void) { return do_getpid_of(0, PIDTYPE_PGID); }
long sys_getsid(pid_t pid) { return do_getpid_of(pid, PIDTYPE_SID); }

long sys_setsid(void)
{
    struct task_struct *group_leader = current->group_leader;
    struct pid *sid = task_pid(group_leader);
    pid_t session = pid_vnr(sid);
    long err = -EPERM;

    spin_lock_irq(&tasklist_lock);
    // Not when it leads a session, nor when a group of its number exists.
    if (group_leader->signal->leader)
        goto out;
    if (pid_task(sid, PIDTYPE_PGID))
        goto out;

    group_leader->signal->leader = 1;
    change_pid(group_leader, PIDTYPE_SID, sid);
    change_pid(group_leader, PIDTYPE_PGID, sid);
    err = session;
out:
    spin_unlock_irq(&tasklist_lock);
    // The new session starts without a controlling terminal.
    if (err > 0)
        proc_clear_tty(group_leader);
    return err;
}
