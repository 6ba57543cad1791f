// What the interrupt core calls of other subsystems, made plain for the
// host tests: no threads can be created, no IPIs or wake-ups are sent.
#include "fakes.h"

#include <norix/cpuhotplug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/kthread.h>
#include <norix/irqflags.h>

volatile unsigned long jiffies = 1000;
unsigned long irq_err_count;
int host_hardirq_depth;
int host_pm_wakeups;

void irq_enter(void) { host_hardirq_depth++; }
void irq_exit(void) { host_hardirq_depth--; }
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void add_interrupt_randomness(int irq) {}
void async_synchronize_full(void) {}
void pm_system_irq_wakeup(unsigned int irq) { host_pm_wakeups++; }
void set_smp_ipi_range(int ipi_base, int n) {}
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int),
                        int (*teardown)(unsigned int), bool multi)
{
    return 0;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char namefmt[], ...)
{
    return static_cast<struct task_struct *>(ERR_PTR(-EAGAIN));
}
bool kthread_should_stop(void) { return false; }
int kthread_stop_put(struct task_struct *k) { return 0; }
void sched_set_fifo(struct task_struct *p) {}
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *m) { return 0; }


// The kernel's own string routine used by the CPU-list parser.
char *strnchrnul(const char *s, size_t count, int c)
{
    while (count-- && *s && *s != (char)c)
        s++;
    return const_cast<char *>(s);
}

// The timer wheel: arming is noted, nothing fires by itself.
#include <norix/timer.h>
int host_timer_arms;
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    host_timer_arms++;
    return 0;
}
void msleep(unsigned int msecs) {}
