// Start-up stand-ins for services that later work provides.
#include <norix/sched.h>
#include <norix/wait.h>
#include <norix/bug.h>
#include <norix/irqflags.h>

// Tasks are never freed until processes exist, so references need no count.
struct task_struct *get_task_struct(struct task_struct *t) { return t; }
void put_task_struct(struct task_struct *t) {}

// The wait-queue wake-up callback, until the wait queues' own lands.
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key)
{
    return try_to_wake_up(static_cast<struct task_struct *>(wq_entry->private_), mode, wake_flags);
}

// A sleep of the boot task before it becomes the idle loop (rest_init):
// start-up work still runs in it, and as the CPU's idle task it cannot be
// dequeued, so it does not switch away. A wake-up only marks it running. A
// wait whose condition only another task could make true cannot end here,
// so a sleeping state warns (once) and lets the caller re-test its
// condition.
void schedule_boot_task(void)
{
    WARN_ONCE(READ_ONCE(current->__state) != TASK_RUNNING,
              "schedule: the boot task waits for something only another task could do\n");
    __set_current_state(TASK_RUNNING);
}


// Per-CPU threads need kernel threads: none is created, the slots stay
// null, and softirqs left over by an interrupt exit wait for the next one
// or for a bottom-half enable.
#include <norix/smpboot.h>
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread) { return 0; }

// Remote wake-ups need a second CPU and the scheduler's queues: none is
// ever queued.
void sched_ttwu_pending(void *list) {}

// Inter-processor interrupts come with SMP bring-up: until then only the
// boot CPU is online, no call is ever sent to another CPU, and irq_work
// rides the tick.
#include <norix/smp.h>
#include <norix/irq_work.h>
void arch_send_call_function_single_ipi(int cpu) {}
void arch_send_call_function_ipi_mask(const struct cpumask *mask) {}
bool arch_irq_work_has_interrupt(void) { return false; }
void arch_irq_work_raise(void) {}

// With one CPU online there is nothing to stop.
void smp_send_stop(void) {}
void smp_shutdown_nonboot_cpus(unsigned int primary_cpu) {}

// Interrupt-core services of later work.
#include <norix/async.h>
#include <norix/cpuhotplug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/kthread.h>
#include <norix/random.h>
#include <norix/smp.h>

// Kernel threads: none can be created before the scheduler exists, so
// threaded interrupt handlers are refused with -EAGAIN.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
{
    return static_cast<struct task_struct *>(ERR_PTR(-EAGAIN));
}
bool kthread_should_stop(void) { return false; }
int kthread_stop_put(struct task_struct *k) { return 0; }
void sched_set_fifo(struct task_struct *p) {}
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }

// CPU hotplug: only the boot CPU runs; a state's start-up callback runs on
// it at once when asked to.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    if (invoke && startup)
        return startup(smp_processor_id());
    return 0;
}

// IPIs: with one CPU running, nothing is sent between CPUs yet.
void set_smp_ipi_range(int ipi_base, int n) {}

// The entropy pool does not take interrupt timings yet.
void add_interrupt_randomness(int irq) {}

// No asynchronous initialisation exists yet.
void async_synchronize_full(void) {}

// Power management: no system suspend yet, so no wake-up to report.
void pm_system_irq_wakeup(unsigned int irq_number) {}
#include <norix/printk.h>

// Device-tree clocks come with the clock framework; the timer's rate is
// read from its own node meanwhile.
void of_clk_init(const void *matches) {}
// Tree RCU comes later: no reader is ever preempted and no grace period
// waits on the softirq thread.
void rcu_preempt_deferred_qs(struct task_struct *t) {}
void rcu_softirq_qs(void) {}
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
