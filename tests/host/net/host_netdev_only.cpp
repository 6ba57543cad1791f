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
