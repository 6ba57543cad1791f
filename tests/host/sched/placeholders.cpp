// What the scheduler calls of its neighbours, for the scheduler tests:
// each is weak, so a test may define its own.
#include <norix/sched.h>
#include <norix/mm_types.h>
#include <norix/compiler.h>
#include <norix/irqflags.h>
#include <norix/cpumask.h>
#include <asm/processor.h>
#include <norix/tick.h>
#include <norix/sched_clock.h>
#include <norix/jiffies.h>
#include "../../../kernel/sched/sched.h"
#include "../../../kernel/sched/external.h"

// entry (SMP later): the reschedule IPI; one CPU runs, so nothing to send.
__weak void arch_smp_send_reschedule(int cpu) {}
// arch topology: every CPU at full capacity and frequency.
__weak unsigned long arch_scale_cpu_capacity(int cpu) { return SCHED_CAPACITY_SCALE; }
// arch topology: one core group sharing its cache; no topology change.
__weak const struct cpumask *cpu_coregroup_mask(int cpu) { return cpu_possible_mask; }
__weak int topology_update_cpu_topology(void) { return 0; }
// entry: the slow return to user mode that ret_from_fork ends in.
extern "C" __weak void ret_slow_syscall(void)
{
    for (;;)
        cpu_relax();
}

// address spaces: no user address space exists yet.
__weak void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {}
__weak void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
__weak void mmgrab(struct mm_struct *mm) {}
__weak void mmdrop(struct mm_struct *mm) {}
__weak struct mm_struct init_mm;

// tasks: no PID allocator; the task's own number and its parent's.
__weak pid_t task_pid_nr(struct task_struct *p) { return p->pid; }
__weak pid_t task_ppid_nr(struct task_struct *p) { return 0; }
// entry: the wait-channel stack walk.
__weak unsigned long __get_wchan(struct task_struct *p) { return 0; }
// timers: jiffy sleeps.
__weak long schedule_timeout(long timeout) { schedule(); return 0; }
// tasks (kernel threads): no kthread records yet.
__weak bool kthread_is_per_cpu(struct task_struct *p) { return false; }
__weak void kthread_set_per_cpu(struct task_struct *k, int cpu) {}
__weak bool set_kthread_struct(struct task_struct *p) { return true; }
// processes (signals): no signal is ever pending.
__weak bool signal_pending(struct task_struct *p) { return false; }
__weak bool sigkill_pending_self(struct task_struct *p) { return false; }
__weak void calculate_sigpending(void) {}

// workqueues: no worker threads yet.
__weak void wq_worker_sleeping(struct task_struct *task) {}
__weak void wq_worker_running(struct task_struct *task) {}
__weak void wq_worker_tick(struct task_struct *task) {}

// fair (policy calls): a real-time policy without permission checks.
__weak int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    p->policy = policy;
    p->rt_priority = param->sched_priority;
    p->normal_prio = p->prio = MAX_RT_PRIO - 1 - param->sched_priority;
    return 0;
}
// fair (affinity): the task's first allowed online CPU.
__weak int select_fallback_rq(int cpu, struct task_struct *p)
{
    unsigned int dest = cpumask_first_and(p->cpus_ptr, cpu_online_mask);
    return dest < nr_cpu_ids ? (int)dest : cpu;
}
// fair (load balancing): nothing to balance on one CPU.
__weak void trigger_load_balance(struct rq *rq) {}
// locks (load average): sampled once the load-average code lands.
__weak void calc_global_load_tick(struct rq *rq) {}

// oops: lock debugging, panic-on-warn and the module list.
__weak int debug_locks_silent;
__weak bool debug_locks_off(void) { return true; }
__weak void check_panic_on_warn(const char *origin) {}
__weak void print_modules(void) {}
// locks: the lock text region.
__weak bool in_lock_functions(unsigned long addr) { return false; }

// entry (cross-CPU calls): no queued calls on one CPU.
__weak void flush_smp_call_function_queue(void) {}
// entry (idle hooks): wait for an interrupt.
__weak void arch_cpu_idle_prepare(void) {}
__weak void arch_cpu_idle_enter(void) {}
__weak void arch_cpu_idle_exit(void) {}
__weak void arch_cpu_idle(void)
{
    wfi();
    local_irq_enable();
}
__weak void arch_cpu_idle_dead(void)
{
    for (;;)
        wfi();
}
// CPU hotplug: the boot CPU needs no bring-up report.
__weak void cpuhp_online_idle(int state) {}
__weak void cpuhp_report_idle_dead(void) {}
// entry (context tracking): nothing tracks idle yet.
__weak void ct_idle_enter(void) {}
__weak void ct_idle_exit(void) {}
// fair (NOHZ balancing): no blocked load to update.
__weak void nohz_run_idle_balance(int cpu) {}

// time (idle tick stopping and broadcast): the tick keeps running.
__weak void tick_nohz_idle_enter(void) {}
__weak void tick_nohz_idle_exit(void) {}
__weak void tick_nohz_idle_stop_tick(void) {}
__weak void tick_nohz_idle_retain_tick(void) {}
__weak void tick_nohz_idle_restart_tick(void) {}
__weak int tick_check_broadcast_expired(void) { return 0; }
// time: the scheduler clock.
__weak unsigned long long sched_clock(void) { return 0; }
__weak void generic_sched_clock_init(void) {}
// timers: time conversions.
__weak unsigned long __msecs_to_jiffies(const unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
// security: the capability module allows every scheduling change that
// capable() allowed.
__weak int cap_task_setscheduler(struct task_struct *p) { return 0; }
__weak int cap_task_setnice(struct task_struct *p, int nice) { return 0; }
// CPU hotplug: no suspend freezes tasks around hotplug.
__weak bool cpuhp_tasks_frozen;
