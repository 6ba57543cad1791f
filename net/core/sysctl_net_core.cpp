// The net.core sysctl directory: the global table of the initial
// namespace and the small per-namespace table.
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/sysctl.h>
#include <norix/init.h>

u32 sysctl_wmem_max = 180224;
u32 sysctl_rmem_max = 180224;
u32 sysctl_wmem_default = 180224;
u32 sysctl_rmem_default = 180224;
int sysctl_tstamp_allow_data = 1;
unsigned int sysctl_net_busy_read;
unsigned int sysctl_net_busy_poll;
