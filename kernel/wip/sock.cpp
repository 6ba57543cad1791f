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

// interface ioctls (link configuration): no device command is known yet.
__weak int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, void *data, bool *need_copyout)
{
    *need_copyout = false;
    return -ENOTTY;
}
// interface ioctls (link configuration): the interface listing.
__weak int dev_ifconf(struct net *net, struct ifconf *uifc) { return -ENOTTY; }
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
// link configuration: device changes requested through sysfs.
__weak int dev_set_mtu(struct net_device *dev, int new_mtu) { return -EOPNOTSUPP; }
// link configuration.
__weak int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack)
{
    return -EOPNOTSUPP;
}
// link configuration.
__weak int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len) { return -EOPNOTSUPP; }
// link configuration: the group is only a number.
__weak void dev_set_group(struct net_device *dev, int new_group) {}
// link configuration.
__weak int dev_change_carrier(struct net_device *dev, bool new_carrier) { return -EOPNOTSUPP; }
// link configuration.
__weak int dev_change_proto_down(struct net_device *dev, bool proto_down) { return -EOPNOTSUPP; }
// threaded NAPI (device layer): polling stays in the softirq.
__weak int dev_set_threaded(struct net_device *dev, bool threaded) { return -EOPNOTSUPP; }
