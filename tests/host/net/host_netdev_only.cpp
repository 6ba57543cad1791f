// The initial namespace alone, set up by the test's environment, and the
// sleeping and CPU-hotplug services the device core calls.
#include <norix/net_namespace.h>
#include <norix/jiffies.h>
#include <norix/delay.h>
#include <norix/cpu.h>
#include <unistd.h>

struct net init_net;
LIST_HEAD(net_namespace_list);
void pernet_ops_write_lock(void) {}
void pernet_ops_write_unlock(void) {}
unsigned long __usecs_to_jiffies(const unsigned int u) { return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ); }
void msleep(unsigned int msecs) { usleep(msecs * 1000); }
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state) { usleep(min); }
void synchronize_rcu_expedited(void) { synchronize_rcu(); }
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}

// Timers never fire here: the watchdog and link-watch delays are not
// what these tests look at.
#include <norix/timer.h>
#include <norix/workqueue.h>
int timer_delete(struct timer_list *timer) { return 0; }
int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
unsigned int jiffies_to_msecs(const unsigned long j) { return j * (1000 / HZ); }
unsigned long round_jiffies(unsigned long j) { return j; }
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
    timer->function = func;
}
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return true;
}
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return true;
}
long schedule_timeout_uninterruptible(long timeout)
{
    usleep(1000);
    return 0;
}
void delayed_work_timer_fn(struct timer_list *t) {}

// Without netlink linked in, link messages have no listener to reach.
struct sk_buff;
struct nlmsghdr;
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid, const void *nlh) {}
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
                                       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
    return nullptr;
}
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
                       const struct nlmsghdr *nlh)
{
}
