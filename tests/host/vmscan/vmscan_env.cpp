// Calls of the reclaim sources into parts the test does not link: no
// threads are started, nothing is frozen or signalled, sysctl tables are
// not kept, and the zone counters are the test memory's.
#include <norix/mm.h>
#include <norix/vmstat.h>
#include <norix/sysctl.h>
#include <norix/freezer.h>
#include <norix/kthread.h>
#include <norix/notifier.h>
#include <norix/signal.h>
#include <norix/sched/task.h>
#include <norix/user_namespace.h>
#include <norix/timer.h>
#include <norix/init.h>
#include <norix/err.h>
#include <cstdarg>

atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
    return zone_page_state(zone, item);
}
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
    return true;
}
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority) { return 0; }
int shmem_zero_setup(struct vm_area_struct *vma) { return -ENOMEM; }

const int sysctl_vals[] = {0, 1, 2, 3, 4, 100, 200, 1000, 3000, 0x7fffffff, 65535, -1};
const unsigned long sysctl_long_vals[] = {0, 1, ~0UL >> 1};
void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name, size_t table_size)
{
}
int proc_dointvec(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_minmax(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_dointvec_jiffies(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }
int proc_doulongvec_minmax(const struct ctl_table *, int, void *, size_t *, loff_t *) { return 0; }

atomic_t freezer_active;
bool freezing_slow_path(struct task_struct *p) { return false; }
bool __refrigerator(bool check_kthr_stop) { return false; }
void __thaw_task(struct task_struct *p) {}
bool set_freezable(void) { return true; }
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
                                           ...)
{
    return (struct task_struct *)ERR_PTR(-ENOMEM);
}
bool kthread_should_stop(void) { return false; }
enum system_states system_state = SYSTEM_RUNNING;

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v) { return 0; }
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int do_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type) { return 0; }
pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
struct task_struct init_task;
struct user_namespace init_user_ns;
u32 from_kuid(struct user_namespace *ns, kuid_t uid) { return uid.val; }
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
}
void add_timer(struct timer_list *timer) {}
long schedule_timeout_uninterruptible(long timeout) { return 0; }
