// The CPU hotplug state machine: each CPU walks the state table up to its
// target or down from it, one callback at a time, and a failed walk rolls
// back to where it started. The control CPU runs the preparation and dead
// states, the target CPU the atomic ones, and the target's hotplug thread
// the online ones.
#include "cpuhp_internal.h"

#include <norix/bug.h>
#include <norix/random.h>
#include <norix/interrupt.h>
#include <norix/irqdesc.h>
#include <norix/irqflags.h>
#include <norix/kthread.h>
#include <norix/ktime.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/smpboot.h>
#include <norix/stop_machine.h>
#include <norix/tick.h>
#include <norix/timekeeping.h>
#include <norix/timer.h>
#include <asm/processor.h>

// What the walks call in the architecture and in other subsystems.
struct task_struct;
int __cpu_up(unsigned int cpu, struct task_struct *idle);
int __cpu_disable(void);
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
void rcutree_migrate_callbacks(int cpu);
void tick_cleanup_dead_cpu(int cpu);
void tick_offline_cpu(unsigned int cpu);
void tick_handover_do_timer(void);
void hotplug_cpu__broadcast_tick_pull(int deadcpu);

// Callbacks of the compiled-in states.
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_dying(unsigned int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
int sched_cpu_wait_empty(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int irq_affinity_online_cpu(unsigned int cpu);
static int bringup_cpu(unsigned int cpu);
static int finish_cpu(unsigned int cpu);
static int takedown_cpu(unsigned int cpu);

DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);
DEFINE_MUTEX(cpuhp_state_mutex);
bool cpuhp_tasks_frozen;
static struct cpumask cpus_booted_once_mask;

#define STEP(n, f_up, f_down, stop) { .name = (n), .startup = { .single = (f_up) }, \
    .teardown = { .single = (f_down) }, .list = {}, .cant_stop = (stop), .multi_instance = false }

// Perf takes no part in hotplug in this kernel: its slots keep their names
// with no callbacks.
struct cpuhp_step cpuhp_hp_states[CPUHP_NR_STATES] = {
    [CPUHP_OFFLINE] = STEP("offline", nullptr, nullptr, false),
    [CPUHP_CREATE_THREADS] = STEP("threads:prepare", smpboot_create_threads, nullptr, true),
    [CPUHP_PERF_PREPARE] = STEP("perf:prepare", nullptr, nullptr, false),
    [CPUHP_RANDOM_PREPARE] = STEP("random:prepare", random_prepare_cpu, nullptr, false),
    [CPUHP_WORKQUEUE_PREP] = STEP("workqueue:prepare", workqueue_prepare_cpu, nullptr, false),
    [CPUHP_HRTIMERS_PREPARE] = STEP("hrtimers:prepare", hrtimers_prepare_cpu, nullptr, false),
    [CPUHP_SMPCFD_PREPARE] = STEP("smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu, false),
    [CPUHP_RELAY_PREPARE] = STEP("relay:prepare", nullptr, nullptr, false),
    [CPUHP_SLAB_PREPARE] = STEP("slab:prepare", nullptr, nullptr, false),
    [CPUHP_RCUTREE_PREP] = STEP("RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu, false),
    [CPUHP_TIMERS_PREPARE] = STEP("timers:prepare", timers_prepare_cpu, timers_dead_cpu, false),
    [CPUHP_BRINGUP_CPU] = STEP("cpu:bringup", bringup_cpu, finish_cpu, true),
    [CPUHP_AP_IDLE_DEAD] = STEP("idle:dead", nullptr, nullptr, false),
    [CPUHP_AP_OFFLINE] = STEP("ap:offline", nullptr, nullptr, true),
    [CPUHP_AP_SCHED_STARTING] = STEP("sched:starting", sched_cpu_starting, sched_cpu_dying, false),
    [CPUHP_AP_RCUTREE_DYING] = STEP("RCU/tree:dying", nullptr, rcutree_dying_cpu, false),
    [CPUHP_AP_SMPCFD_DYING] = STEP("smpcfd:dying", nullptr, smpcfd_dying_cpu, false),
    [CPUHP_AP_HRTIMERS_DYING] = STEP("hrtimers:dying", nullptr, hrtimers_cpu_dying, false),
    [CPUHP_AP_ONLINE] = STEP("ap:online", nullptr, nullptr, false),
    [CPUHP_TEARDOWN_CPU] = STEP("cpu:teardown", nullptr, takedown_cpu, true),
    [CPUHP_AP_SCHED_WAIT_EMPTY] = STEP("sched:waitempty", nullptr, sched_cpu_wait_empty, false),
    [CPUHP_AP_SMPBOOT_THREADS] = STEP("smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads,
                                      false),
    [CPUHP_AP_IRQ_AFFINITY_ONLINE] = STEP("irq/affinity:online", irq_affinity_online_cpu, nullptr, false),
    [CPUHP_AP_PERF_ONLINE] = STEP("perf:online", nullptr, nullptr, false),
    [CPUHP_AP_WATCHDOG_ONLINE] = STEP("lockup_detector:online", nullptr, nullptr, false),
    [CPUHP_AP_WORKQUEUE_ONLINE] = STEP("workqueue:online", workqueue_online_cpu, workqueue_offline_cpu, false),
    [CPUHP_AP_RANDOM_ONLINE] = STEP("random:online", random_online_cpu, nullptr, false),
    [CPUHP_AP_RCUTREE_ONLINE] = STEP("RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu, false),
    [CPUHP_AP_ACTIVE] = STEP("sched:active", sched_cpu_activate, sched_cpu_deactivate, false),
    [CPUHP_ONLINE] = STEP("online", nullptr, nullptr, false),
};

struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state) { return &cpuhp_hp_states[state]; }

// The online states run in the target's thread; state 152 is the control
// CPU's step that stops the target.
bool cpuhp_is_ap_state(enum cpuhp_state state) { return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU; }

bool cpuhp_is_atomic_state(enum cpuhp_state state)
{
    return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE;
}

static bool cpuhp_step_empty(bool bringup, struct cpuhp_step *step)
{
    return bringup ? !step->startup.single : !step->teardown.single;
}

int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node,
                          struct hlist_node **lastp)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    struct cpuhp_step *step = cpuhp_get_step(state);
    int (*cbm)(unsigned int cpu, struct hlist_node *node);
    int (*cb)(unsigned int cpu);
    int ret, cnt;

    if (st->fail == state) {
        st->fail = CPUHP_INVALID;
        return -EAGAIN;
    }
    if (cpuhp_step_empty(bringup, step)) {
        WARN_ON_ONCE(1);
        return 0;
    }

    if (!step->multi_instance) {
        WARN_ON_ONCE(lastp && *lastp);
        cb = bringup ? step->startup.single : step->teardown.single;
        return cb(cpu);
    }
    cbm = bringup ? step->startup.multi : step->teardown.multi;

    if (node) {
        WARN_ON_ONCE(lastp && *lastp);
        return cbm(cpu, node);
    }

    // A state transition: every instance, in list order.
    cnt = 0;
    for (node = step->list.first; node; node = node->next) {
        if (lastp && node == *lastp)
            break;
        ret = cbm(cpu, node);
        if (ret) {
            if (!lastp)
                goto err;
            *lastp = node;
            return ret;
        }
        cnt++;
    }
    if (lastp)
        *lastp = nullptr;
    return 0;
err:
    // Undo the instances that succeeded.
    cbm = !bringup ? step->startup.multi : step->teardown.multi;
    if (!cbm)
        return ret;
    for (node = step->list.first; node; node = node->next) {
        if (!cnt--)
            break;
        WARN_ON_ONCE(cbm(cpu, node));
    }
    return ret;
}

// Steps `state` towards target; reports whether a callback is to run at
// the state it lands on (up) or leaves (down).
static bool cpuhp_next_state(bool bringup, enum cpuhp_state *state_to_run, struct cpuhp_cpu_state *st,
                             enum cpuhp_state target)
{
    do {
        if (bringup) {
            if (st->state >= target)
                return false;
            st->state = (enum cpuhp_state)(st->state + 1);
            *state_to_run = st->state;
        } else {
            if (st->state <= target)
                return false;
            *state_to_run = st->state;
            st->state = (enum cpuhp_state)(st->state - 1);
        }
        if (!cpuhp_step_empty(bringup, cpuhp_get_step(*state_to_run)))
            break;
    } while (true);
    return true;
}

static int __cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
                                         enum cpuhp_state target, bool nofail)
{
    enum cpuhp_state state;
    int ret = 0;

    while (cpuhp_next_state(bringup, &state, st, target)) {
        int err = cpuhp_invoke_callback(cpu, state, bringup, nullptr, nullptr);
        if (!err)
            continue;
        if (nofail) {
            // Names the state whose callback failed: on the way down
            // st->state has already moved below it.
            pr_warn("CPU %u %s state %s (%d) failed (%d)\n", cpu, bringup ? "UP" : "DOWN",
                    cpuhp_get_step(state)->name, state, err);
            ret = -1;
        } else {
            ret = err;
            break;
        }
    }
    return ret;
}

static inline int cpuhp_invoke_callback_range(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
                                              enum cpuhp_state target)
{
    return __cpuhp_invoke_callback_range(bringup, cpu, st, target, false);
}

static inline void cpuhp_invoke_callback_range_nofail(bool bringup, unsigned int cpu, struct cpuhp_cpu_state *st,
                                                      enum cpuhp_state target)
{
    __cpuhp_invoke_callback_range(bringup, cpu, st, target, true);
}

static enum cpuhp_state cpuhp_set_state(int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
    enum cpuhp_state prev_state = st->state;
    bool bringup = st->state < target;

    st->rollback = false;
    st->last = nullptr;
    st->target = target;
    st->single = false;
    st->bringup = bringup;
    set_cpu_dying(cpu, !bringup);
    return prev_state;
}

static void cpuhp_reset_state(int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state prev_state)
{
    bool bringup = !st->bringup;

    st->target = prev_state;
    // Already undoing: let the walk carry on to where it started.
    if (st->rollback)
        return;
    st->rollback = true;

    // The failed state itself did not complete: step past it, unless a
    // multi-instance state failed part-way (its done instances need undoing).
    if (!st->last) {
        if (st->bringup)
            st->state = (enum cpuhp_state)(st->state - 1);
        else
            st->state = (enum cpuhp_state)(st->state + 1);
    }
    st->bringup = bringup;
    set_cpu_dying(cpu, !bringup);
}

static void wait_for_ap_thread(struct cpuhp_cpu_state *st, bool bringup)
{
    wait_for_completion(bringup ? &st->done_up : &st->done_down);
}

static void complete_ap_thread(struct cpuhp_cpu_state *st, bool bringup)
{
    complete(bringup ? &st->done_up : &st->done_down);
}

int __cpuhp_kick_ap(struct cpuhp_cpu_state *st)
{
    if (!st->single && st->state == st->target)
        return 0;
    st->result = 0;
    // Pairs with the thread's barrier after it read should_run: it then
    // sees this request's fields.
    smp_mb();
    st->should_run = true;
    wake_up_process(st->thread);
    wait_for_ap_thread(st, st->bringup);
    return st->result;
}

static int cpuhp_kick_ap(int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
    enum cpuhp_state prev_state = cpuhp_set_state(cpu, st, target);
    int ret = __cpuhp_kick_ap(st);
    if (ret) {
        cpuhp_reset_state(cpu, st, prev_state);
        __cpuhp_kick_ap(st);
    }
    return ret;
}

static int cpuhp_kick_ap_work(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    return cpuhp_kick_ap(cpu, st, st->target);
}

// The thread's work: one callback per call while should_run stays set.
void cpuhp_thread_fun(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
    bool bringup = st->bringup;
    enum cpuhp_state state;

    if (WARN_ON_ONCE(!st->should_run))
        return;
    // Pairs with __cpuhp_kick_ap's barrier.
    smp_mb();

    if (st->single) {
        state = st->cb_state;
        st->should_run = false;
    } else {
        st->should_run = cpuhp_next_state(bringup, &state, st, st->target);
        if (!st->should_run)
            goto end;
    }

    WARN_ON_ONCE(!cpuhp_is_ap_state(state));
    if (cpuhp_is_atomic_state(state)) {
        local_irq_disable();
        st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
        local_irq_enable();
        // Atomic states are not allowed to fail.
        WARN_ON_ONCE(st->result);
    } else {
        st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
    }

    if (st->result) {
        // A failing rollback leaves the CPU where it got to.
        WARN_ON_ONCE(st->rollback);
        st->should_run = false;
    }
end:
    if (!st->should_run)
        complete_ap_thread(st, bringup);
}

// Runs one callback for a CPU, in its thread when the state belongs there.
int cpuhp_invoke_ap_callback(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    int ret;

    if (!cpu_online(cpu))
        return 0;
    // Before its thread exists (early registrations) the callback runs here.
    if (!st->thread)
        return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);

    st->rollback = false;
    st->last = nullptr;
    st->node = node;
    st->bringup = bringup;
    st->cb_state = state;
    st->single = true;
    ret = __cpuhp_kick_ap(st);

    // A multi-instance walk stopped part-way: undo the instances it did.
    if (ret && st->last) {
        st->rollback = true;
        st->bringup = !bringup;
        __cpuhp_kick_ap(st);
    }
    st->node = st->last = nullptr;
    return ret;
}

static bool cpuhp_should_run(unsigned int cpu) { return this_cpu_ptr(&cpuhp_state)->should_run; }

static int cpuhp_should_run_int(unsigned int cpu) { return cpuhp_should_run(cpu); }

static struct smp_hotplug_thread cpuhp_threads = {
    .store = &cpuhp_state.thread,
    .list = {},
    .thread_should_run = cpuhp_should_run_int,
    .thread_fn = cpuhp_thread_fun,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = true,
    .thread_comm = "cpuhp/%u",
};

void __init cpuhp_init_state(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
        init_completion(&st->done_up);
        init_completion(&st->done_down);
        st->fail = CPUHP_INVALID;
    }
}

void __init cpuhp_threads_init(void)
{
    cpuhp_init_state();
    BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
    kthread_unpark(this_cpu_read(cpuhp_state.thread));
}

void __init boot_cpu_hotplug_init(void)
{
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
    cpumask_set_cpu(smp_processor_id(), &cpus_booted_once_mask);
    atomic_set(&st->ap_sync_state, SYNC_STATE_ONLINE);
    st->state = CPUHP_ONLINE;
    st->target = CPUHP_ONLINE;
    st->fail = CPUHP_INVALID;
}

int cpuhp_get_state(unsigned int cpu) { return per_cpu_ptr(&cpuhp_state, cpu)->state; }
int cpuhp_get_target(unsigned int cpu) { return per_cpu_ptr(&cpuhp_state, cpu)->target; }

// ---- Bringing a CPU up ----

// On the new CPU, interrupts off, before it marks itself online.
void notify_cpu_starting(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    enum cpuhp_state target = st->target < CPUHP_AP_ONLINE ? st->target : CPUHP_AP_ONLINE;

    rcu_cpu_starting(cpu);
    cpumask_set_cpu(cpu, &cpus_booted_once_mask);
    // Atomic states cannot be undone from here: carry on past failures.
    cpuhp_invoke_callback_range_nofail(true, cpu, st, target);
}

// From each CPU's idle task as it first enters the idle loop; the boot CPU
// enters with another state and nothing happens.
void cpuhp_online_idle(int state)
{
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);

    if (state != CPUHP_AP_ONLINE_IDLE)
        return;
    atomic_set(&st->ap_sync_state, SYNC_STATE_ONLINE);
    smp_mb();
    stop_machine_unpark(smp_processor_id());
    st->state = CPUHP_AP_ONLINE_IDLE;
    complete_ap_thread(st, true);
}

static int bringup_cpu(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    struct task_struct *idle = idle_thread_get(cpu);
    int ret;

    if (IS_ERR(idle))
        return PTR_ERR(idle);

    // No interrupt may be allocated or freed while the CPU comes up.
    irq_lock_sparse();
    ret = __cpu_up(cpu, idle);
    if (ret)
        goto out_unlock;

    // The new CPU runs its starting states, marks itself online and, from
    // its idle task, completes done_up.
    wait_for_ap_thread(st, true);
    if (WARN_ON_ONCE(!cpu_online(cpu))) {
        ret = -ECANCELED;
        goto out_unlock;
    }
    if (st->thread)
        kthread_unpark(st->thread);
    irq_unlock_sparse();

    if (st->target <= CPUHP_AP_ONLINE_IDLE)
        return 0;
    return cpuhp_kick_ap(cpu, st, st->target);

out_unlock:
    irq_unlock_sparse();
    return ret;
}

// After the CPU died: its idle task still holds the reference on the
// address space it borrowed from the last user task it followed
// (idle_task_exit already switched the CPU away from it).
static int finish_cpu(unsigned int cpu)
{
    struct task_struct *idle = idle_thread_get(cpu);
    struct mm_struct *mm = idle->active_mm;

    if (mm && mm != &init_mm) {
        idle->active_mm = nullptr;
        mmdrop(mm);
    }
    return 0;
}

// Tears a CPU that failed to come up down to offline, past failures.
int cpuhp_rollback_to_offline(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    st->target = CPUHP_OFFLINE;
    st->bringup = false;
    return __cpuhp_invoke_callback_range(false, cpu, st, CPUHP_OFFLINE, true);
}

static int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
    enum cpuhp_state prev_state = st->state;
    int ret = cpuhp_invoke_callback_range(true, cpu, st, target);
    if (ret) {
        pr_debug("CPU UP failed (%d) CPU %u state %s (%d)\n", ret, cpu, cpuhp_get_step(st->state)->name,
                 st->state);
        cpuhp_reset_state(cpu, st, prev_state);
        // Rollback goes on past failures: a warning is all that is left.
        if (__cpuhp_invoke_callback_range(false, cpu, st, prev_state, true))
            WARN_ON_ONCE(1);
    }
    return ret;
}

int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    struct task_struct *idle;
    int ret = 0;

    cpus_write_lock();

    if (!cpu_present(cpu)) {
        ret = -EINVAL;
        goto out;
    }
    if (st->state >= target)
        goto out;

    if (st->state == CPUHP_OFFLINE) {
        idle = idle_thread_get(cpu);
        if (IS_ERR(idle)) {
            ret = PTR_ERR(idle);
            goto out;
        }
    }

    cpuhp_tasks_frozen = tasks_frozen;
    cpuhp_set_state(cpu, st, target);

    // Already in the thread's section: the thread walks the rest.
    if (st->state > CPUHP_BRINGUP_CPU) {
        ret = cpuhp_kick_ap_work(cpu);
        if (ret)
            goto out;
    }

    target = target < CPUHP_BRINGUP_CPU ? target : CPUHP_BRINGUP_CPU;
    ret = cpuhp_up_callbacks(cpu, st, target);
out:
    cpus_write_unlock();
    return ret;
}

// ---- Taking a CPU down ----

struct take_cpu_down_param {
    enum cpuhp_state target;
};

// On the dying CPU inside stop_machine, interrupts off.
static int take_cpu_down(void *_param)
{
    auto *param = static_cast<struct take_cpu_down_param *>(_param);
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
    enum cpuhp_state target = param->target > CPUHP_AP_OFFLINE ? param->target : CPUHP_AP_OFFLINE;
    int cpu = smp_processor_id();

    int err = __cpu_disable();
    if (err < 0)
        return err;

    WARN_ON(st->state != (CPUHP_TEARDOWN_CPU - 1));
    // Dying states must not fail; a failure is reported and passed over.
    cpuhp_invoke_callback_range_nofail(false, cpu, st, target);

    tick_handover_do_timer();
    tick_offline_cpu(cpu);
    stop_machine_park(cpu);
    return 0;
}

// Waits for the dead CPU's last report. A CPU that never reports may still
// be running: its tick, timers and RCU state must then be left alone, so
// the failure is passed back and the teardown stops here.
static int cpuhp_bp_sync_dead(unsigned int cpu)
{
    atomic_t *st = &per_cpu_ptr(&cpuhp_state, cpu)->ap_sync_state;
    int sync = atomic_read(st);

    do {
        if (sync == SYNC_STATE_DEAD)
            break;
    } while (!atomic_try_cmpxchg(st, &sync, SYNC_STATE_SHOULD_DIE));

    ktime_t now, end, start = ktime_get();
    end = start + 10ULL * NSEC_PER_SEC;
    bool dead = false;
    do {
        sync = SYNC_STATE_DEAD;
        if (atomic_try_cmpxchg(st, &sync, SYNC_STATE_DEAD)) {
            dead = true;
            break;
        }
        now = ktime_get();
        if (now > end)
            break;
        if (now - start < NSEC_PER_MSEC)
            cpu_relax();
        else
            usleep_range_state(USEC_PER_MSEC, 2 * USEC_PER_MSEC, TASK_UNINTERRUPTIBLE);
    } while (true);

    if (!dead) {
        pr_err("CPU%u failed to report dead state\n", cpu);
        return -ETIMEDOUT;
    }
    arch_cpuhp_cleanup_dead_cpu(cpu);
    return 0;
}

static int takedown_cpu(unsigned int cpu)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    struct take_cpu_down_param param = { .target = st->target };
    int err;

    // The thread's work is done: park it so that it cannot run on.
    kthread_park(st->thread);

    irq_lock_sparse();
    err = stop_machine_cpuslocked(take_cpu_down, &param, cpumask_of(cpu));
    if (err) {
        // The CPU did not go: it keeps running its thread.
        kthread_unpark(st->thread);
        irq_unlock_sparse();
        return err;
    }
    BUG_ON(cpu_online(cpu));

    // The dying CPU's idle task completes done_down through another CPU.
    wait_for_ap_thread(st, false);
    BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);

    irq_unlock_sparse();

    hotplug_cpu__broadcast_tick_pull(cpu);
    err = cpuhp_bp_sync_dead(cpu);
    if (err)
        return err;
    tick_cleanup_dead_cpu(cpu);
    rcutree_migrate_callbacks(cpu);
    return 0;
}

static void cpuhp_complete_idle_dead(void *arg)
{
    auto *st = static_cast<struct cpuhp_cpu_state *>(arg);
    complete_ap_thread(st, false);
}

static DEFINE_PER_CPU(call_single_data_t, cpuhp_dead_csd);

// From the idle task of a CPU that went offline.
void cpuhp_report_idle_dead(void)
{
    struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
    call_single_data_t *csd = this_cpu_ptr(&cpuhp_dead_csd);

    BUG_ON(st->state != CPUHP_AP_OFFLINE);
    rcu_report_dead(smp_processor_id());
    st->state = CPUHP_AP_IDLE_DEAD;
    // After rcu_report_dead this CPU may no longer wake tasks itself.
    csd->func = cpuhp_complete_idle_dead;
    csd->info = st;
    smp_call_function_single_async(cpumask_first(cpu_online_mask), csd);
}

void cpuhp_ap_report_dead(void)
{
    smp_mb();
    atomic_xchg(&this_cpu_ptr(&cpuhp_state)->ap_sync_state, SYNC_STATE_DEAD);
    smp_mb();
}

static int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
    enum cpuhp_state prev_state = st->state;
    int ret = cpuhp_invoke_callback_range(false, cpu, st, target);
    // The CPU went down but never confirmed its death: it may still run,
    // so nothing of it is touched again, neither undone nor torn down.
    if (ret && st->state == CPUHP_AP_IDLE_DEAD) {
        st->target = CPUHP_AP_IDLE_DEAD;
        return ret;
    }
    if (ret) {
        pr_debug("CPU DOWN failed (%d) CPU %u state %s (%d)\n", ret, cpu, cpuhp_get_step(st->state)->name,
                 st->state);
        cpuhp_reset_state(cpu, st, prev_state);
        if (st->state < prev_state && __cpuhp_invoke_callback_range(true, cpu, st, prev_state, true))
            WARN_ON(1);
    }
    return ret;
}

int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);
    enum cpuhp_state prev_state;
    int ret = 0;

    if (num_online_cpus() == 1)
        return -EBUSY;
    if (!cpu_present(cpu))
        return -EINVAL;

    cpus_write_lock();
    cpuhp_tasks_frozen = tasks_frozen;
    prev_state = cpuhp_set_state(cpu, st, target);

    // The online states go first, in the CPU's own thread.
    if (st->state > CPUHP_TEARDOWN_CPU) {
        st->target = target > CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU;
        ret = cpuhp_kick_ap_work(cpu);
        if (ret)
            goto out;
        if (st->state > CPUHP_TEARDOWN_CPU)
            goto out;
        st->target = target;
    }

    ret = cpuhp_down_callbacks(cpu, st, target);
    if (ret && st->state < prev_state && st->state != CPUHP_AP_IDLE_DEAD) {
        if (st->state == CPUHP_TEARDOWN_CPU) {
            cpuhp_reset_state(cpu, st, prev_state);
            __cpuhp_kick_ap(st);
        } else {
            WARN(1, "DEAD callback error for CPU%d", cpu);
        }
    }
out:
    cpus_write_unlock();
    return ret;
}
