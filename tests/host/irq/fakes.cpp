// What the interrupt core calls of other subsystems, made plain for the
// host tests: no threads can be created, no IPIs or wake-ups are sent.
#include "fakes.h"

#include <norix/cpuhotplug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/kthread.h>
#include <norix/irqflags.h>
#include <norix/sched.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

volatile unsigned long jiffies = 1000;
bool force_irqthreads_key;
unsigned long irq_err_count;
int host_hardirq_depth;
int host_pm_wakeups;

void irq_enter(void) { host_hardirq_depth++; }
void irq_exit(void) { host_hardirq_depth--; }
void add_interrupt_randomness(int irq) {}
void async_synchronize_full(void) {}
void pm_system_irq_wakeup(unsigned int irq) { host_pm_wakeups++; }
void set_smp_ipi_range(int ipi_base, int n) {}
// No CPU comes or goes under these tests; each CPU is its own sibling.
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return cpumask_of(cpu); }
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int),
                        int (*teardown)(unsigned int), bool multi)
{
    return 0;
}

// Kernel threads: refused (as at boot today) unless a test turns them on;
// then each is a host thread running the thread function once woken.
namespace {
struct FakeKthread {
    struct task_struct task = {};
    std::atomic<bool> stop{false};
    std::thread th;
};
thread_local FakeKthread *self_kthread;
} // namespace

bool host_kthreads_work;
std::vector<std::string> host_kthread_names;

struct task_struct *kthread_create_on_node(int (*threadfn)(void *), void *data, int node, const char namefmt[], ...)
{
    if (!host_kthreads_work)
        return static_cast<struct task_struct *>(ERR_PTR(-EAGAIN));
    char name[64];
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(name, sizeof(name), namefmt, ap);
    va_end(ap);
    host_kthread_names.push_back(name);

    auto *k = new FakeKthread;
    // Created stopped: it runs once woken.
    k->task.__state = TASK_UNINTERRUPTIBLE;
    k->th = std::thread([k, threadfn, data] {
        host_current_task = &k->task;
        self_kthread = k;
        schedule();
        threadfn(data);
    });
    return &k->task;
}

bool kthread_should_stop(void) { return self_kthread && self_kthread->stop; }

int kthread_stop_put(struct task_struct *t)
{
    auto *k = reinterpret_cast<FakeKthread *>(t);
    k->stop = true;
    wake_up_process(t);
    k->th.join();
    delete k;
    return 0;
}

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
struct timer_list *host_last_timer;
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    host_timer_arms++;
    host_last_timer = timer;
    return 0;
}
void msleep(unsigned int msecs) {}

// Bottom halves and tasklets: nothing runs deferred here; a queued resend
// stays on the resend list.
__attribute__((weak)) void __local_bh_disable_ip(unsigned long ip, unsigned int cnt) {}
__attribute__((weak)) void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {}
struct tasklet_struct;
__attribute__((weak)) void __tasklet_schedule(struct tasklet_struct *t) {}

// Device-tree nodes as firmware nodes: references are the node's own; the
// property side of the table is not needed here.
#include <norix/of.h>
static struct fwnode_handle *of_fwnode_get_for_test(struct fwnode_handle *fwnode)
{
    return of_fwnode_handle(of_node_get(to_of_node(fwnode)));
}
static void of_fwnode_put_for_test(struct fwnode_handle *fwnode) { of_node_put(to_of_node(fwnode)); }
const struct fwnode_operations of_fwnode_ops = {.get = of_fwnode_get_for_test, .put = of_fwnode_put_for_test};
