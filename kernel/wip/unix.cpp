// Placeholders for device-state calls the packet family makes into work
// that has not landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/netdevice.h>
#include <norix/rtnetlink.h>
#include <norix/fcntl.h>
#include <norix/fs.h>
#include <norix/net.h>
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/sysctl.h>

void __dev_set_rx_mode(struct net_device *dev);

// Hardware address lists: unicast and multicast filters are not kept yet.
__weak int dev_uc_add(struct net_device *dev, const unsigned char *addr) { return -EOPNOTSUPP; }
__weak int dev_uc_del(struct net_device *dev, const unsigned char *addr) { return -ENOENT; }
__weak int dev_mc_add(struct net_device *dev, const unsigned char *addr) { return -EOPNOTSUPP; }
__weak int dev_mc_del(struct net_device *dev, const unsigned char *addr) { return -ENOENT; }

// Socket callbacks (the socket core): urgent data tells the socket file's
// owner with SIGURG.
__weak void sk_send_sigurg(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        send_sigurg(&sk->sk_socket->file->f_owner);
}

// Per-namespace sysctl tables (the socket core's start-up): until each
// namespace has its own table set, only the initial namespace's tables are
// shown; other namespaces get a header that registers nothing.
static struct ctl_table_header unregistered_net_table;

__weak struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path,
                                                       struct ctl_table *table, size_t table_size)
{
    if (net == &init_net)
        return register_sysctl_sz(path, table, table_size);
    return &unregistered_net_table;
}

__weak void unregister_net_sysctl_table(struct ctl_table_header *header)
{
    if (header && header != &unregistered_net_table)
        unregister_sysctl_table(header);
}
