// Start-up stand-ins. The boot task's sleeps before rest_init (it is
// already CPU 0's idle task and cannot be dequeued, so it waits for an
// interrupt instead of switching away), and the small services of areas
// that do not exist yet: each says what it stands in for. The weak ones at
// the end give way to the real definitions as they land.
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/restart_block.h>
#include <norix/wait.h>
#include <norix/bug.h>
#include <norix/irqflags.h>
#include <norix/smp.h>
#include <norix/errno.h>
#include <asm/processor.h>
#include <norix/timer.h>
#include "../time/timer_internal.h"

// No I/O-wait accounting yet.

// The run queues, for the load average's per-CPU folding; nothing queues on
// them yet.
#include "sched.h"

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key)
{
    return try_to_wake_up(static_cast<struct task_struct *>(wq_entry->private_), mode, wake_flags);
}

// A sleep of the boot task before it becomes the idle loop (rest_init):
// start-up work still runs in it, and as the CPU's idle task it cannot be
// dequeued, so it does not switch away: it waits for an interrupt to wake
// it.
void schedule_boot_task(void)
{
    if (READ_ONCE(current->__state) == TASK_RUNNING)
        return;
    if (irqs_disabled()) {
        WARN_ONCE(1, "schedule: the boot task waits for something only another task could do\n");
        __set_current_state(TASK_RUNNING);
        return;
    }
    // Test the state with interrupts masked: a wake-up from an interrupt
    // cannot then fall between the test and the wfi (a pending interrupt
    // ends the wfi even while masked, and is taken on unmasking).
    for (;;) {
        local_irq_disable();
        if (READ_ONCE(current->__state) == TASK_RUNNING) {
            local_irq_enable();
            return;
        }
        wfi();
        local_irq_enable();
    }
}

// I/O waits are plain waits until the scheduler counts I/O wait time.

// One CPU: timers stay where they are armed, and no CPU needs a kick.


// POSIX CPU-time timers: none exist yet.
void run_posix_cpu_timers(void) {}
// Timer file descriptors: none exist yet.
void timerfd_clock_was_set(void) {}

long do_no_restart_syscall(struct restart_block *parm) { return -EINTR; }



// Time spent here is not accounted as I/O wait until the scheduler keeps
// such accounts; the sleep itself is the timer wheel's.
// No idle task exists yet: the boot task is never counted as idle, so
// interrupt entry and exit leave the tick alone.


// Remote wake-ups need a second CPU and the scheduler's queues: none is
// ever queued.
void sched_ttwu_pending(void *list) {}


// Preemption on the way out of an interrupt: with no other task to run,
// the request is dropped (the entry code loops while it stays set).


// Interrupt-core services of later work.
#include <norix/async.h>
#include <norix/cpuhotplug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/kthread.h>
#include <norix/random.h>
#include <norix/smp.h>




// The entropy pool does not take interrupt timings yet.
void add_interrupt_randomness(int irq) {}

// Power management: no system suspend yet, so no wake-up to report.
void pm_system_irq_wakeup(unsigned int irq_number) {}

// The tick's calls into the scheduler, RCU, CPU control and memory
// statistics, while none of them exists.
#include <norix/sched/loadavg.h>
#include <norix/sched_clock.h>
#include <norix/smp.h>
#include <norix/stop_machine.h>


// The scheduler's per-CPU clock, until it exists: the generic one alone.


// Per-CPU memory statistics have no deferred work yet.
void quiet_vmstat(void) {}



#include <norix/printk.h>

// What the allocators know about an address comes with their object
// reports.
void mem_dump_obj(void *object) { pr_cont(" non-slab/vmalloc memory.\n"); }

// System calls and the return to user come with user tasks. None runs
// yet: an SVC fails with -ENOSYS, and the returns restore the frame.
__asm__(".weak vector_swi\n"
        ".weak vector_bhb_loop8_swi\n"
        ".weak vector_bhb_bpiall_swi\n"
        ".weak ret_from_exception\n"
        ".weak ret_to_user_from_irq\n"
        ".weak ret_from_fork\n"
        ".arm\n"
        "vector_swi:\n"
        "vector_bhb_loop8_swi:\n"
        "vector_bhb_bpiall_swi:\n"
        "    mvn r0, #37\n"
        "    movs pc, lr\n"
        "ret_from_exception:\n"
        "    cpsid i\n"
        "ret_to_user_from_irq:\n"
        "    ldr r1, [sp, #64]\n"
        "    mrc p15, 0, r2, c13, c0, 3\n"
        "    ldr r2, [r2, #68]\n"
        "    mcr p15, 0, r2, c13, c0, 3\n"
        "    mov r2, #0x55\n"
        "    mcr p15, 0, r2, c3, c0, 0\n"
        "    ldr lr, [sp, #60]\n"
        "    msr spsr_cxsf, r1\n"
        "    ldmia sp, {r0 - lr}^\n"
        "    mov r0, r0\n"
        "    add sp, sp, #72\n"
        "    movs pc, lr\n"
        "ret_from_fork:\n"
        "    cmp r5, #0\n"
        "    movne r0, r4\n"
        "    blxne r5\n"
        "    b ret_to_user_from_irq\n");

// Sleepable RCU until the SMP and RCU work provides it: readers are counted
// per domain, and a grace period waits until no reader is inside.
#include <norix/srcu.h>
#include <asm/processor.h>

int init_srcu_struct(struct srcu_struct *ssp)
{
    ssp->readers = 0;
    return 0;
}

void cleanup_srcu_struct(struct srcu_struct *ssp) { WARN_ON(READ_ONCE(ssp->readers)); }

int srcu_read_lock(struct srcu_struct *ssp)
{
    __atomic_fetch_add(&ssp->readers, 1, __ATOMIC_ACQUIRE);
    return 0;
}

void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __atomic_fetch_sub(&ssp->readers, 1, __ATOMIC_RELEASE); }

void synchronize_srcu(struct srcu_struct *ssp)
{
    while (__atomic_load_n(&ssp->readers, __ATOMIC_ACQUIRE))
        cpu_relax();
}

// Services of later work the oops and panic paths call.
#include <norix/init.h>
#include <norix/printk.h>


// The module loader: no module can be loaded yet.
void print_modules(void) { printk(KERN_DEFAULT "Modules linked in:\n"); }

// The log dumpers: none can be registered yet.
void kmsg_dump(int reason) {}

// Reboot: an immediate restart, without any preparation.
void machine_restart(char *cmd);
void emergency_restart(void)
{
    system_state = SYSTEM_RESTART;
    machine_restart(nullptr);
}

// ---- Calls into areas still being built ----
// Each is weak: the real definition replaces it when it lands.
#include <norix/cpumask.h>
#include <asm/processor.h>
#include "external.h"

// Deadline-less fair policy changes and affinity (the fair work): the
// nice value and the mask are only recorded.
__weak void sched_set_normal(struct task_struct *p, int nice) {}
__weak void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    cpumask_copy(&p->cpus_mask, new_mask);
}
// A real-time policy without permission checks or requeueing (the fair
// work's __sched_setscheduler).
__weak int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
    p->policy = policy;
    p->rt_priority = param->sched_priority;
    p->normal_prio = p->prio = MAX_RT_PRIO - 1 - param->sched_priority;
    return 0;
}
// The first allowed online CPU (the fair work's affinity code).
__weak int select_fallback_rq(int cpu, struct task_struct *p)
{
    unsigned int dest = cpumask_first_and(p->cpus_ptr, cpu_online_mask);
    return dest < nr_cpu_ids ? (int)dest : cpu;
}
// Load balancing (the balance work): nothing to balance on one CPU.
__weak void trigger_load_balance(struct rq *rq) {}
__weak void nohz_run_idle_balance(int cpu) {}

// SMP work: the reschedule IPI (one CPU runs, nothing to send) and CPU
// capacity (every CPU at full capacity), the hotplug
// reports of an idle task.
__weak void arch_smp_send_reschedule(int cpu) {}
__weak unsigned long arch_scale_cpu_capacity(int cpu) { return SCHED_CAPACITY_SCALE; }
__weak void cpuhp_online_idle(int state) {}
__weak void cpuhp_report_idle_dead(void) {}

// Address spaces (the mm work): none exists besides the kernel's.
__weak void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk) {}
__weak void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
__weak void mmgrab(struct mm_struct *mm) {}
__weak void mmdrop(struct mm_struct *mm) {}

// Workqueues (the wq work): no worker threads yet.
__weak void wq_worker_sleeping(struct task_struct *task) {}
__weak void wq_worker_running(struct task_struct *task) {}
__weak void wq_worker_tick(struct task_struct *task) {}

// Processes (the proc work): no signal is ever pending for a kernel
// thread; the return to user mode that ret_from_fork ends in.
__weak bool sigkill_pending_self(struct task_struct *p) { return false; }
__weak void calculate_sigpending(void) {}
extern "C" __weak void ret_slow_syscall(void)
{
    for (;;)
        cpu_relax();
}
// The wait channel of a sleeping task (the process work's /proc).
__weak unsigned long __get_wchan(struct task_struct *p) { return 0; }

// The idle hooks of the architecture: wait for an interrupt.
__weak void arch_cpu_idle_prepare(void) {}
__weak void arch_cpu_idle_enter(void) {}
__weak void arch_cpu_idle_exit(void) {}
__weak void arch_cpu_idle_dead(void)
{
    for (;;)
        wfi();
}

// Restart and power-off handler chains (the reboot work): none registered.
__weak void do_kernel_restart(char *cmd) {}
__weak void do_kernel_power_off(void) {}
// The thread notifier chain's head (the VFP and process work).
__weak unsigned long thread_notify_head[4];

