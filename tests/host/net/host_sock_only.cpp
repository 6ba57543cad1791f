// Without the socket layer and the sysfs and procfs faces of devices
// linked in: no packet is ever owned by a socket (the destructors only have
// to exist, for the address comparisons of the packet code), and a device's
// embedded sysfs device only carries the object's lifetime.
#include <norix/netdevice.h>

struct sock;
void sock_efree(struct sk_buff *skb) {}
void sock_wfree(struct sk_buff *skb) {}
void __sock_wfree(struct sk_buff *skb) {}
void sock_edemux(struct sk_buff *skb) {}
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk) {}
void sk_free(struct sock *sk) {}
void skb_tx_timestamp(struct sk_buff *skb) {}

int dev_proc_init(void) { return 0; }
int netdev_kobject_init(void) { return 0; }

void netdev_freemem(struct net_device *dev);
static void netdev_release(struct device *d) { netdev_freemem(to_net_dev(d)); }
int netdev_register_kobject(struct net_device *dev)
{
    device_initialize(&dev->dev);
    dev->dev.release = netdev_release;
    return 0;
}
void netdev_unregister_kobject(struct net_device *dev) { kobject_get(&dev->dev.kobj); }
int netdev_rename_kobject(struct net_device *dev, const char *newname) { return 0; }
