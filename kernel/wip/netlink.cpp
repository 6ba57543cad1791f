// Placeholders for what netlink calls in areas not built yet. Each is
// weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/capability.h>
#include <norix/fs.h>
#include <norix/netdevice.h>
#include <norix/socket.h>
#include <net/sock.h>

// credentials (processes): whether the opener of a file held a capability.
__weak bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
    return cap_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}
// IPv4 (a later issue): no device carries an IPv4 address yet.
__weak int inet_gifconf(struct net_device *dev, char *buf, int len, int size) { return 0; }
// socket filters (a later wave): no filter is ever attached.
__weak int sk_filter(struct sock *sk, struct sk_buff *skb) { return 0; }
// device registration (moving a device between namespaces): not supported
// yet, so a link change that names another namespace fails cleanly.
__weak int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat, int new_ifindex)
{
    return -EOPNOTSUPP;
}
