// Policies, nice levels and priorities: the one routine through which they
// change (__sched_setscheduler), priority-inheritance boosting, the
// in-kernel entry points and the scheduling system calls.
#include "sched.h"
#include "external.h"
#include "services.h"
#include <norix/sched/attr.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/sched/rt.h>
#include <norix/pid.h>
#include <norix/rcupdate.h>
#include <norix/errno.h>
#include <norix/string.h>
#include <norix/hardirq.h>
#include <norix/time64.h>
#include <norix/jiffies.h>
#include <asm/page.h>
#include "../time/timer_internal.h"

// ---- Priorities ----

static inline int __normal_prio(int policy, int rt_prio, int nice)
{
    if (policy == SCHED_DEADLINE)
        return MAX_DL_PRIO - 1;
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return MAX_RT_PRIO - 1 - rt_prio;
    return NICE_TO_PRIO(nice);
}

static inline int normal_prio(const struct task_struct *p)
{
    return __normal_prio((int)p->policy, (int)p->rt_priority, PRIO_TO_NICE(p->static_prio));
}

static inline bool valid_policy(int policy)
{
    return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_FIFO ||
           policy == SCHED_RR || policy == SCHED_DEADLINE;
}
static inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
static inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
static inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }

int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }

static unsigned long task_rlimit(const struct task_struct *p, unsigned int limit)
{
    return p->signal ? READ_ONCE(p->signal->rlim[limit].rlim_cur) : RLIM_INFINITY;
}

static const struct sched_class *class_of_prio(int prio)
{
    if (dl_prio(prio))
        return &dl_sched_class;
    if (rt_prio(prio))
        return &rt_sched_class;
    return &fair_sched_class;
}

// Whether a task may get the nice level `nice`: within its RLIMIT_NICE, or
// with the capability.
bool can_nice(const struct task_struct *p, int nice)
{
    unsigned long nice_rlim = (unsigned long)(20 - nice);
    return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

// The class's reaction after a change of class or priority.
static void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
                                int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        p->sched_class->prio_changed(rq, p, oldprio);
    }
}

void set_user_nice(struct task_struct *p, long nice)
{
    if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
        return;

    struct rq_flags rf;
    struct rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);

    // A real-time or deadline task only keeps the nice level for later.
    if (p->policy == SCHED_DEADLINE || rt_policy((int)p->policy)) {
        p->static_prio = NICE_TO_PRIO(nice);
        task_rq_unlock(rq, p, &rf);
        return;
    }

    bool queued = task_on_rq_queued(p);
    bool running = task_current(rq, p);
    if (queued)
        p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    if (running)
        put_prev_task(rq, p);

    p->static_prio = NICE_TO_PRIO(nice);
    set_load_weight(p, true);
    int old_prio = p->prio;
    p->normal_prio = normal_prio(p);
    // A task boosted into the real-time range keeps its boost.
    if (!rt_prio(p->prio))
        p->prio = p->normal_prio;

    if (queued)
        p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (running)
        set_next_task(rq, p);
    p->sched_class->prio_changed(rq, p, old_prio);
    task_rq_unlock(rq, p, &rf);
}

// ---- The one routine for every change ----

// Runs the balance callbacks the class changes queued, with the run queue
// locked again.
static void run_balance_callbacks(struct rq *rq, struct balance_callback *head)
{
    if (!head)
        return;
    unsigned long flags;
    raw_spin_rq_lock_irqsave(rq, flags);
    balance_callbacks(rq, head);
    raw_spin_rq_unlock_irqrestore(rq, flags);
}

// The parameters of a task as a struct sched_attr's policy fields.
static void get_params(struct task_struct *p, struct sched_attr *attr)
{
    if (p->policy == SCHED_DEADLINE)
        __getparam_dl(p, attr);
    else if (rt_policy((int)p->policy))
        attr->sched_priority = p->rt_priority;
    else
        attr->sched_nice = task_nice(p);
}

// The unprivileged caller's checks (step 7): 0, or -EPERM without the
// nice capability.
static int user_check_sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, int policy,
                                         int reset_on_fork)
{
    bool need_privilege = false;

    if (fair_policy(policy)) {
        if (attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
            need_privilege = true;
    }
    if (rt_policy(policy)) {
        unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
        if (policy != (int)p->policy && !rlim_rtprio)
            need_privilege = true;
        if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
            need_privilege = true;
    }
    if (dl_policy(policy))
        need_privilege = true;
    if (idle_policy((int)p->policy) && !idle_policy(policy) && !can_nice(p, task_nice(p)))
        need_privilege = true;
    if (!check_same_owner(p))
        need_privilege = true;
    if (p->sched_reset_on_fork && !reset_on_fork)
        need_privilege = true;

    if (need_privilege && !capable(CAP_SYS_NICE))
        return -EPERM;
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return -EINVAL;
    return cap_task_setscheduler(p);
}

static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
    int oldpolicy = -1, policy = (int)attr->sched_policy;
    int reset_on_fork, retval;
    bool cpuset_locked = false;

    // Boosting goes through the real-time mutex code, which sleeps.
    BUG_ON(pi && in_interrupt());
recheck:
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
        if (!valid_policy(policy))
            return -EINVAL;
    }
    if (attr->sched_flags & ~(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
        return -EINVAL;
    if (attr->sched_priority > MAX_RT_PRIO - 1)
        return -EINVAL;
    if (dl_policy(policy) && !__checkparam_dl(attr))
        return -EINVAL;
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;

    if (user) {
        retval = user_check_sched_setscheduler(p, attr, policy, reset_on_fork);
        if (retval)
            return retval;
    }
    if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
        return -EOPNOTSUPP;

    // Admission control reads the root domains, which cpusets change.
    if (dl_policy(policy) || dl_policy((int)p->policy)) {
        cpuset_locked = true;
        cpuset_lock();
    }

    struct rq_flags rf;
    struct rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);

    if (p == rq->stop) {
        retval = -EINVAL;
        goto unlock;
    }

    // Nothing changes but perhaps reset-on-fork.
    if (policy == (int)p->policy) {
        bool changed = (fair_policy(policy) && attr->sched_nice != task_nice(p)) ||
                       (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                       (dl_policy(policy) && dl_param_changed(p, attr));
        if (!changed) {
            p->sched_reset_on_fork = reset_on_fork;
            retval = 0;
            goto unlock;
        }
    }

    if (user && dl_policy(policy) && sysctl_sched_rt_runtime >= 0 && !(attr->sched_flags & SCHED_FLAG_SUGOV) &&
        !cpumask_subset(cpu_active_mask, p->cpus_ptr)) {
        retval = -EPERM;
        goto unlock;
    }

    // The policy changed while the checks ran unlocked: start over.
    if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
        policy = oldpolicy = -1;
        task_rq_unlock(rq, p, &rf);
        if (cpuset_locked)
            cpuset_unlock();
        cpuset_locked = false;
        goto recheck;
    }

    if ((dl_policy(policy) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
        retval = -EBUSY;
        goto unlock;
    }

    {
        p->sched_reset_on_fork = reset_on_fork;
        int oldprio = p->prio;
        int newprio = __normal_prio(policy, (int)attr->sched_priority, attr->sched_nice);
        int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
        if (pi) {
            // A boost from a real-time mutex waiter is kept.
            if (p->pi_top_task && p->pi_top_task->prio < newprio)
                newprio = p->pi_top_task->prio;
            if (newprio == oldprio)
                queue_flags &= ~DEQUEUE_MOVE;
        }

        bool queued = task_on_rq_queued(p);
        bool running = task_current(rq, p);
        if (queued)
            p->sched_class->dequeue_task(rq, p, queue_flags);
        if (running)
            put_prev_task(rq, p);

        const struct sched_class *prev_class = p->sched_class;
        if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
            p->policy = (unsigned int)policy;
            if (dl_policy(policy))
                __setparam_dl(p, attr);
            else if (fair_policy(policy))
                p->static_prio = NICE_TO_PRIO(attr->sched_nice);
            p->rt_priority = attr->sched_priority;
            p->normal_prio = normal_prio(p);
            set_load_weight(p, true);
        }
        p->sched_class = class_of_prio(newprio);
        p->prio = newprio;

        if (queued) {
            // A task whose priority drops goes first among its new peers.
            if (oldprio < p->prio)
                queue_flags |= ENQUEUE_HEAD;
            p->sched_class->enqueue_task(rq, p, queue_flags);
        }
        if (running)
            p->sched_class->set_next_task(rq, p, false);

        check_class_changed(rq, p, prev_class, oldprio);
    }

    {
        preempt_disable();
        struct balance_callback *head = splice_balance_callbacks(rq);
        task_rq_unlock(rq, p, &rf);
        if (cpuset_locked)
            cpuset_unlock();
        if (pi)
            rt_mutex_adjust_pi(p);
        run_balance_callbacks(rq, head);
        preempt_enable();
    }
    return 0;

unlock:
    task_rq_unlock(rq, p, &rf);
    if (cpuset_locked)
        cpuset_unlock();
    return retval;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
    struct sched_attr attr = {};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = (u32)param->sched_priority;
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);

    // The old calls ask for reset-on-fork in the policy word.
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    }
    return __sched_setscheduler(p, &attr, check, true);
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
    return __sched_setscheduler(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
    return __sched_setscheduler(p, attr, false, true);
}

// Kernel threads that need a real-time or normal policy use these.
void sched_set_fifo(struct task_struct *p)
{
    struct sched_param sp = { .sched_priority = MAX_RT_PRIO / 2 };
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(struct task_struct *p)
{
    struct sched_param sp = { .sched_priority = 1 };
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(struct task_struct *p, int nice)
{
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

// ---- Priority inheritance ----

// Called by the real-time mutex code with p's pi_lock held: p runs at the
// priority of its most urgent waiter pi_task, or its own without one.
void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
    int prio = p->normal_prio;
    if (pi_task && pi_task->prio < prio)
        prio = pi_task->prio;

    if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
        return;

    struct rq_flags rf;
    struct rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    p->pi_top_task = pi_task;

    if (prio == p->prio && !dl_prio(prio))
        goto out_unlock;

    // The idle task is never boosted.
    if (unlikely(p == rq->idle)) {
        WARN_ON(p != rq->curr);
        goto out_unlock;
    }

    {
        int oldprio = p->prio;
        int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
        if (oldprio == prio)
            queue_flags &= ~DEQUEUE_MOVE;

        bool queued = task_on_rq_queued(p);
        bool running = task_current(rq, p);
        if (queued)
            p->sched_class->dequeue_task(rq, p, queue_flags);
        if (running)
            put_prev_task(rq, p);

        const struct sched_class *prev_class = p->sched_class;
        if (dl_prio(prio)) {
            // No deadline entity can be borrowed without the deadline
            // class; the task keeps its own parameters.
            queue_flags |= ENQUEUE_REPLENISH;
        } else if (rt_prio(prio)) {
            if (oldprio < prio)
                queue_flags |= ENQUEUE_HEAD;
        } else if (rt_prio(oldprio)) {
            p->rt.timeout = 0;
        }
        p->sched_class = class_of_prio(prio);
        p->prio = prio;

        if (queued)
            p->sched_class->enqueue_task(rq, p, queue_flags);
        if (running)
            p->sched_class->set_next_task(rq, p, false);
        check_class_changed(rq, p, prev_class, oldprio);
    }
out_unlock:
    preempt_disable();
    __balance_callbacks(rq);
    __task_rq_unlock(rq, &rf);
    preempt_enable();
}

// SysRq: every user task back to the normal policy and a nice level of at
// least 0; kernel threads keep theirs.
void normalize_rt_tasks(void)
{
    struct sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;

    spin_lock(&tasklist_lock);
    struct task_struct *g;
    for_each_process(g) {
        struct list_head *node;
        // The thread list's head lies in the signal record, not in a task.
        list_for_each(node, &g->signal->thread_head) {
            struct task_struct *p = list_entry(node, struct task_struct, thread_node);
            if (p->flags & PF_KTHREAD)
                continue;
            p->se.exec_start = 0;
            if (!rt_prio(p->prio)) {
                if (task_nice(p) < 0)
                    set_user_nice(p, 0);
                continue;
            }
            __sched_setscheduler(p, &attr, false, false);
        }
    }
    spin_unlock(&tasklist_lock);
}

// ---- System calls ----

// The task a pid names, with a reference held: 0 is the caller.
static struct task_struct *find_get_task(pid_t pid)
{
    if (!pid) {
        get_task_struct(current);
        return current;
    }
    return find_get_task_by_vpid(pid);
}

long sys_nice(int increment)
{
    increment = clamp(increment, -NICE_WIDTH, NICE_WIDTH);
    int nice = clamp(task_nice(current) + increment, MIN_NICE, MAX_NICE);
    if (increment < 0 && !can_nice(current, nice))
        return -EPERM;
    int retval = cap_task_setnice(current, nice);
    if (retval)
        return retval;
    set_user_nice(current, nice);
    return 0;
}

static long do_sched_setscheduler(pid_t pid, int policy, struct sched_param *param)
{
    struct sched_param lparam;

    if (!param || pid < 0)
        return -EINVAL;
    if (copy_from_user(&lparam, param, sizeof(struct sched_param)))
        return -EFAULT;
    struct task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    long retval = sched_setscheduler(p, policy, &lparam);
    put_task_struct(p);
    return retval;
}

long sys_sched_setscheduler(pid_t pid, int policy, struct sched_param *param)
{
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(pid_t pid, struct sched_param *param) { return do_sched_setscheduler(pid, -1, param); }

// 1 if the user bytes are all zero, 0 if not, -EFAULT.
static int user_range_is_zero(const char *from, size_t size)
{
    char buf[64];
    while (size) {
        size_t n = min(size, sizeof(buf));
        if (copy_from_user(buf, from, n))
            return -EFAULT;
        for (size_t i = 0; i < n; i++)
            if (buf[i])
                return 0;
        from += n;
        size -= n;
    }
    return 1;
}

// A struct sched_attr of any size from 48 to 4096 bytes: the part this
// kernel knows, and a tail that must be zero. A size error writes the
// kernel's size back for the caller to see.
static int sched_copy_attr(struct sched_attr *uattr, struct sched_attr *attr)
{
    u32 size;

    memset(attr, 0, sizeof(*attr));
    if (get_user(size, &uattr->size))
        return -EFAULT;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > PAGE_SIZE)
        goto err_size;

    if (size > sizeof(*attr)) {
        int ret = user_range_is_zero((const char *)uattr + sizeof(*attr), size - sizeof(*attr));
        if (ret < 0)
            return ret;
        if (!ret)
            goto err_size;
    }
    if (copy_from_user(attr, uattr, min_t(u32, size, sizeof(*attr))))
        return -EFAULT;
    attr->size = size;

    if ((attr->sched_flags & SCHED_FLAG_UTIL_CLAMP) && size < SCHED_ATTR_SIZE_VER1)
        return -EINVAL;
    attr->sched_nice = clamp(attr->sched_nice, MIN_NICE, MAX_NICE);
    return 0;

err_size:
    put_user((u32)sizeof(struct sched_attr), &uattr->size);
    return -E2BIG;
}

long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags)
{
    struct sched_attr attr;

    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    int retval = sched_copy_attr(uattr, &attr);
    if (retval)
        return retval;
    if ((int)attr.sched_policy < 0)
        return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
        attr.sched_policy = (u32)-1;

    struct task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
        get_params(p, &attr);
    retval = sched_setattr(p, &attr);
    put_task_struct(p);
    return retval;
}

long sys_sched_getscheduler(pid_t pid)
{
    if (pid < 0)
        return -EINVAL;
    struct task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    long retval = p->policy;
    if (p->sched_reset_on_fork)
        retval |= SCHED_RESET_ON_FORK;
    put_task_struct(p);
    return retval;
}

long sys_sched_getparam(pid_t pid, struct sched_param *param)
{
    struct sched_param lp = {};

    if (!param || pid < 0)
        return -EINVAL;
    struct task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    if (rt_policy((int)p->policy))
        lp.sched_priority = (int)p->rt_priority;
    put_task_struct(p);
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int usize, unsigned int flags)
{
    struct sched_attr kattr = {};

    if (!uattr || pid < 0 || usize > PAGE_SIZE || usize < SCHED_ATTR_SIZE_VER0 || flags)
        return -EINVAL;
    struct task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    kattr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
        kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    get_params(p, &kattr);
    kattr.sched_flags &= SCHED_FLAG_ALL;
    put_task_struct(p);

    kattr.size = min_t(u32, usize, sizeof(kattr));
    return copy_to_user(uattr, &kattr, kattr.size) ? -EFAULT : 0;
}

long sys_sched_get_priority_max(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return MAX_RT_PRIO - 1;
    case SCHED_DEADLINE:
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return 0;
    }
    return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
    switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
        return 1;
    case SCHED_DEADLINE:
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
        return 0;
    }
    return -EINVAL;
}

// The class's round-robin interval of a task, in jiffies (0: none).
int sched_rr_get_interval(pid_t pid, struct timespec64 *t)
{
    if (pid < 0)
        return -EINVAL;
    struct task_struct *p = find_get_task(pid);
    if (!p)
        return -ESRCH;
    struct rq_flags rf;
    struct rq *rq = task_rq_lock(p, &rf);
    unsigned int time_slice = 0;
    if (p->sched_class->get_rr_interval)
        time_slice = p->sched_class->get_rr_interval(rq, p);
    task_rq_unlock(rq, p, &rf);
    put_task_struct(p);
    jiffies_to_timespec64(time_slice, t);
    return 0;
}

long sys_sched_rr_get_interval(pid_t pid, struct __kernel_timespec *interval)
{
    struct timespec64 t;
    int retval = sched_rr_get_interval(pid, &t);
    if (retval == 0)
        retval = put_timespec64(&t, interval);
    return retval;
}

long sys_sched_rr_get_interval_time32(pid_t pid, struct old_timespec32 *interval)
{
    struct timespec64 t;
    int retval = sched_rr_get_interval(pid, &t);
    if (retval == 0)
        retval = put_old_timespec32(&t, interval);
    return retval;
}

void do_sched_yield(void);

long sys_sched_yield(void)
{
    do_sched_yield();
    return 0;
}
