// The idle class and the idle loop. Each CPU's idle task runs the loop when
// no other class has a runnable task: it lets the tick stop, waits for an
// interrupt (or spins when polling is forced), and schedules when a
// reschedule is requested.
#include "sched.h"
#include "external.h"
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/tick.h>
#include <norix/cpu.h>

#ifdef __NORIX_HOST__
#define __cpuidle __section("norix_cpuidle_text") noinline
extern "C" char __start_norix_cpuidle_text[], __stop_norix_cpuidle_text[];
#define __cpuidle_text_start __start_norix_cpuidle_text
#define __cpuidle_text_end __stop_norix_cpuidle_text
#else
#define __cpuidle __section(".cpuidle.text") noinline
extern "C" char __cpuidle_text_start[], __cpuidle_text_end[];
#endif

// Nonzero: idle CPUs spin instead of entering an idle state. A counter,
// for users that force polling for a while.
static int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        cpu_idle_force_poll++;
    } else {
        cpu_idle_force_poll--;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

static int __init cpu_idle_poll_setup(char *str)
{
    cpu_idle_force_poll = 1;
    return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

static int __init cpu_idle_nopoll_setup(char *str)
{
    cpu_idle_force_poll = 0;
    return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);

bool cpu_in_idle(unsigned long pc)
{
    return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

static noinline int __cpuidle cpu_idle_poll(void)
{
    ct_idle_enter();
    local_irq_enable();
    while (!need_resched() && (READ_ONCE(cpu_idle_force_poll) || tick_check_broadcast_expired()))
        cpu_relax();
    local_irq_disable();
    ct_idle_exit();
    local_irq_enable();
    return 1;
}

void __cpuidle default_idle_call(void)
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    ct_idle_enter();
    arch_cpu_idle();
    ct_idle_exit();
    local_irq_enable();
}

// Entered with interrupts off, leaves with them on. There is no cpuidle
// driver on this board, so the architecture's wait for an interrupt is the
// only idle state.
static void cpuidle_idle_call(void)
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    tick_nohz_idle_stop_tick();
    default_idle_call();
    if (WARN_ON_ONCE(irqs_disabled()))
        local_irq_enable();
}

// One pass of the idle loop, ending in one schedule.
void do_idle(void)
{
    int cpu = smp_processor_id();

    nohz_run_idle_balance(cpu);
    tick_nohz_idle_enter();

    while (!need_resched()) {
        smp_rmb();
        local_irq_disable();
        if (!cpu_online(cpu)) {
            tick_nohz_idle_stop_tick();
            cpuhp_report_idle_dead();
            arch_cpu_idle_dead();
        }
        arch_cpu_idle_enter();
        if (cpu_idle_force_poll || tick_check_broadcast_expired()) {
            tick_nohz_idle_restart_tick();
            cpu_idle_poll();
        } else {
            cpuidle_idle_call();
        }
        arch_cpu_idle_exit();
    }

    tick_nohz_idle_exit();
    // Everything before is visible before the queued cross-CPU calls run.
    smp_mb();
    flush_smp_call_function_queue();
    schedule_idle();
}

void cpu_startup_entry(int state)
{
    current->flags |= PF_IDLE;
    arch_cpu_idle_prepare();
    cpuhp_online_idle(state);
    for (;;)
        do_idle();
}

// ---- The idle class ----

static int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
    // The balance walk stops above the idle class.
    WARN_ON_ONCE(1);
    return 1;
}

static int select_task_rq_idle(struct task_struct *p, int cpu, int flags) { return task_cpu(p); }

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags) { resched_curr(rq); }

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev) {}

static void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first) {}

static struct task_struct *pick_task_idle(struct rq *rq) { return rq->idle; }

struct task_struct *pick_next_task_idle(struct rq *rq) { return rq->idle; }

// The idle task is never dequeued in a correct system.
static void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
    raw_spin_rq_unlock_irq(rq);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    raw_spin_rq_lock_irq(rq);
}

static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}

static void switched_to_idle(struct rq *rq, struct task_struct *p) { BUG(); }

static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

static void update_curr_idle(struct rq *rq) {}

const struct sched_class idle_sched_class = {
    .rank = 4,
    .dequeue_task = dequeue_task_idle,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .set_next_task = set_next_task_idle,
    .balance = balance_idle,
    .select_task_rq = select_task_rq_idle,
    .pick_task = pick_task_idle,
    .set_cpus_allowed = set_cpus_allowed_common,
    .task_tick = task_tick_idle,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .update_curr = update_curr_idle,
};
