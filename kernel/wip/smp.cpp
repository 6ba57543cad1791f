// Placeholders for what other engineers of this wave provide to the CPU
// hotplug and SMP code; each goes once the real one has landed.
#include <norix/rcu_sync.h>
#include <norix/rcupdate.h>
#include <norix/spinlock.h>
#include <norix/cpuhotplug.h>

// rcu: the reader gate. The writer waits one grace period after closing
// it, so that no reader still runs its fast path unaware; opening it again
// is immediate.
__weak void rcu_sync_init(struct rcu_sync *rsp)
{
    rsp->gp_state = GP_IDLE;
    rsp->gp_count = 0;
    init_waitqueue_head(&rsp->gp_wait);
}
// rcu.
__weak void rcu_sync_enter(struct rcu_sync *rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    bool first = rsp->gp_count++ == 0;
    if (first)
        WRITE_ONCE(rsp->gp_state, GP_PASSED);
    spin_unlock_irq(&rsp->gp_wait.lock);
    if (first)
        synchronize_rcu();
}
// rcu.
__weak void rcu_sync_exit(struct rcu_sync *rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    if (--rsp->gp_count == 0)
        WRITE_ONCE(rsp->gp_state, GP_IDLE);
    spin_unlock_irq(&rsp->gp_wait.lock);
}
// rcu.
__weak void rcu_sync_dtor(struct rcu_sync *rsp) {}

// The hotplug callbacks of other subsystems, until they land. Each does
// nothing and succeeds.
// wq: worker pools of a CPU.
__weak int workqueue_prepare_cpu(unsigned int cpu) { return 0; }
// wq.
__weak int workqueue_online_cpu(unsigned int cpu) { return 0; }
// wq.
__weak int workqueue_offline_cpu(unsigned int cpu) { return 0; }
// wq: runs fn on a CPU's worker and waits; until workers exist it runs here.
__weak long work_on_cpu(int cpu, long (*fn)(void *), void *arg) { return fn(arg); }
// rcu: per-CPU tree state.
__weak int rcutree_prepare_cpu(unsigned int cpu) { return 0; }
// rcu.
__weak int rcutree_dead_cpu(unsigned int cpu) { return 0; }
// rcu.
__weak int rcutree_dying_cpu(unsigned int cpu) { return 0; }
// rcu.
__weak int rcutree_online_cpu(unsigned int cpu) { return 0; }
// rcu.
__weak int rcutree_offline_cpu(unsigned int cpu) { return 0; }
// rcu: a CPU starts or has died.
__weak void rcu_cpu_starting(unsigned int cpu) {}
// rcu.
__weak void rcu_report_dead(unsigned int cpu) {}
// rcu: a dead CPU's callbacks move to a living one.
__weak void rcutree_migrate_callbacks(int cpu) {}
// board: the scheduler's view of a CPU coming and going.
__weak int sched_cpu_starting(unsigned int cpu) { return 0; }
// board.
__weak int sched_cpu_dying(unsigned int cpu) { return 0; }
// board.
__weak int sched_cpu_wait_empty(unsigned int cpu) { return 0; }
// board.
__weak int sched_cpu_activate(unsigned int cpu) { return 0; }
// board.
__weak int sched_cpu_deactivate(unsigned int cpu) { return 0; }
// board: the idle loop a started CPU enters; until it exists the CPU
// reports itself online and waits for interrupts.
[[noreturn]] __weak void cpu_startup_entry(int state)
{
    cpuhp_online_idle(state);
    for (;;)
        __asm__ __volatile__("wfi");
}
// board: the dying idle task lets go of its address space.
__weak void idle_task_exit(void) {}
