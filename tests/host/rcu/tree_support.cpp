// What tree RCU needs of the rest of the kernel, on the host: softirqs,
// irq_work and cross-CPU calls run at once on the calling thread, playing
// the target CPU for the length of the call; no kthreads or workqueues.
#include "tree_support.h"
#include <norix/bottom_half.h>
#include <norix/interrupt.h>
#include <norix/irq_work.h>
#include <norix/notifier.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/smpboot.h>
#include <norix/workqueue.h>
#include <host/layer.h>

extern thread_local unsigned int host_cpu_id;

TreeHostLog tree_host;

void raise_softirq(unsigned int nr) { tree_host.softirqs_raised++; }
void raise_softirq_irqoff(unsigned int nr) { tree_host.softirqs_raised++; }
void open_softirq(int nr, void (*action)(struct softirq_action *)) {}
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt) { host_preempt_count += cnt; }
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) { host_preempt_count -= cnt; }

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
    tree_host.irq_works_queued++;
    return true;
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    if (!cpu_online(cpu))
        return -6; // -ENXIO
    unsigned int self = host_cpu_id;
    unsigned long flags = host_irq_flags;
    host_set_cpu(cpu);
    host_irq_flags = 1;
    func(info);
    host_irq_flags = flags;
    host_set_cpu(self);
    tree_host.cross_calls++;
    return 0;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread) { return 0; }
void resched_cpu(int cpu) { tree_host.rescheds++; }
bool task_curr(const struct task_struct *p) { return p == current; }
unsigned long long nr_context_switches(void) { return 0; }
unsigned long long sched_clock(void) { return tree_host.clock_ns; }
long schedule_timeout_idle(long timeout) { return 0; }
long schedule_timeout_uninterruptible(long timeout) { return 0; }
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param) { return 0; }
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) { return nullptr; }
int register_pm_notifier(struct notifier_block *nb) { return 0; }

void mem_dump_obj(void *object) { tree_host.objects_dumped++; }

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char namefmt[], ...)
{
    return nullptr;
}
