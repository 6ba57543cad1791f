// Placeholders for what the socket layer calls in areas not built yet.
// Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/errno.h>
#include <norix/types.h>

struct net;
struct ifreq;
struct ifconf;
struct pipe_inode_info;
struct file;

// splice (pipes into sockets): sockets take no spliced data yet.
__weak ssize_t splice_to_socket(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags)
{
    return -EINVAL;
}
// packet filter hooks (IPv4 stack): nothing to start before it exists.
__weak void netfilter_init(void) {}

struct net_device;
struct netlink_ext_ack;
// threaded NAPI (device layer): polling stays in the softirq.
__weak int dev_set_threaded(struct net_device *dev, bool threaded) { return -EOPNOTSUPP; }
