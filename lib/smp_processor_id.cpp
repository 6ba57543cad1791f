// The check behind the per-CPU accessors' debugging forms: a CPU number
// read where the task may move to another CPU is stale at once.
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/kernel.h>
#include <norix/panic.h>
#include <norix/preempt.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/smp.h>

unsigned int check_preemption_disabled(const char *what1, const char *what2)
{
    int this_cpu = raw_smp_processor_id();

    if (likely(preempt_count()))
        return this_cpu;
    if (irqs_disabled())
        return this_cpu;
    // A per-CPU thread cannot move: it may use the number.
    if ((current->flags & PF_NO_SETAFFINITY) && current->nr_cpus_allowed == 1)
        return this_cpu;
    if (current->migration_disabled)
        return this_cpu;
    // Early boot: only the boot task runs.
    if (system_state < SYSTEM_SCHEDULING)
        return this_cpu;

    // The report itself must not be preempted.
    preempt_disable_notrace();
    if (__printk_ratelimit("check_preemption_disabled")) {
        printk(KERN_ERR "BUG: using %s%s() in preemptible [%08x] code: %s/%d\n", what1, what2, preempt_count() - 1,
               current->comm, current->pid);
        printk("caller is %pS\n", __builtin_return_address(0));
        dump_stack();
    }
    preempt_enable_no_resched_notrace();
    return this_cpu;
}

unsigned int debug_smp_processor_id(void) { return check_preemption_disabled("smp_processor_id", ""); }

void __this_cpu_preempt_check(const char *op) { check_preemption_disabled("__this_cpu_", op); }
