// The classic interface ioctls: requests on a named device that the
// socket layer hands over when the socket's family does not know them.
#include <uapi/norix/if.h>
#include <net/rtnetlink.h>
#include <norix/capability.h>
#include <norix/kmod.h>
#include <norix/net_namespace.h>
#include <norix/uaccess.h>

// Hardware timestamping configuration (user form).
struct hwtstamp_config {
    int flags;
    int tx_type;
    int rx_filter;
};

void dev_load(struct net *net, const char *name)
{
    struct net_device *dev;
    int no_module;

    rcu_read_lock();
    dev = dev_get_by_name_rcu(net, name);
    rcu_read_unlock();
    no_module = !dev;
    if (no_module && capable(CAP_NET_ADMIN))
        no_module = request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE))
        request_module("%s", name);
}

static int dev_ifname(struct net *net, struct ifreq *ifr)
{
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    return netdev_get_name(net, ifr->ifr_name, ifr->ifr_ifindex);
}

// Requests answered under RCU from single fields.
static int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
    int err;
    struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = (short)dev_get_flags(dev);
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = dev->mtu;
        return 0;
    case SIOCGIFSLAVE:
        err = -EINVAL;
        break;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = 0;
        ifr->ifr_map.mem_end = 0;
        ifr->ifr_map.base_addr = 0;
        ifr->ifr_map.irq = dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = dev->ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = dev->tx_queue_len;
        return 0;
    default:
        // dev_ioctl only sends the commands above here.
        WARN_ON(1);
        err = -ENOTTY;
        break;
    }
    return err;
}

static int dev_set_hwtstamp(struct net_device *dev, struct ifreq *ifr)
{
    struct hwtstamp_config cfg;
    if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
        return -EFAULT;
    if (cfg.flags & ~1)
        return -EINVAL;
    if ((unsigned int)cfg.tx_type >= 4 || (unsigned int)cfg.rx_filter >= 16)
        return -ERANGE;
    // No driver here timestamps in hardware.
    return -EOPNOTSUPP;
}

static int dev_ifsioc(struct net *net, struct ifreq *ifr, void *data, unsigned int cmd)
{
    int err;
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    const struct net_device_ops *ops;

    if (!dev)
        return -ENODEV;
    ops = dev->netdev_ops;

    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, ifr->ifr_flags, nullptr);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        if (dev->addr_len > sizeof(struct sockaddr))
            return -EINVAL;
        return dev_set_mac_address_user(dev, &ifr->ifr_hwaddr, nullptr);
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data, min(sizeof(ifr->ifr_hwaddr.sa_data), (size_t)dev->addr_len));
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCSIFMAP:
        return -EOPNOTSUPP;
    case SIOCADDMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        // The device multicast list is not kept in this build.
        return -EOPNOTSUPP;
    case SIOCDELMULTI:
        if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return -EOPNOTSUPP;
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        return dev_change_tx_queue_len(dev, ifr->ifr_qlen);
    case SIOCSIFNAME:
        ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
        return dev_change_name(dev, ifr->ifr_newname);
    case SIOCWANDEV:
        return -EOPNOTSUPP;
    case SIOCSHWTSTAMP:
        return dev_set_hwtstamp(dev, ifr);
    case SIOCGHWTSTAMP:
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
        return -EOPNOTSUPP;
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
    case SIOCBONDCHANGEACTIVE:
        if (!netif_device_present(dev))
            return -ENODEV;
        return -EOPNOTSUPP;
    case SIOCBRADDIF:
    case SIOCBRDELIF:
        if (!netif_device_present(dev))
            return -ENODEV;
        // No device here is a bridge master.
        return -EOPNOTSUPP;
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
            if (!netif_device_present(dev))
                return -ENODEV;
            return -EOPNOTSUPP;
        }
        err = -EINVAL;
    }
    return err;
}

int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, void *data, bool *need_copyout)
{
    int ret;
    char *colon;

    if (need_copyout)
        *need_copyout = true;
    if (cmd == SIOCGIFNAME)
        return dev_ifname(net, ifr);

    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    // An address label such as eth0:1 names the device before the colon.
    colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;

    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
        dev_load(net, ifr->ifr_name);
        rcu_read_lock();
        ret = dev_ifsioc_locked(net, ifr, cmd);
        rcu_read_unlock();
        if (colon)
            *colon = ':';
        return ret;

    case SIOCGIFHWADDR:
        dev_load(net, ifr->ifr_name);
        ret = dev_get_mac_address(&ifr->ifr_hwaddr, net, ifr->ifr_name);
        if (colon)
            *colon = ':';
        return ret;

    case SIOCETHTOOL:
        // No device here answers ethtool requests.
        dev_load(net, ifr->ifr_name);
        if (colon)
            *colon = ':';
        return -EOPNOTSUPP;

    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSIFNAME:
        dev_load(net, ifr->ifr_name);
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        rtnl_lock();
        ret = dev_ifsioc(net, ifr, data, cmd);
        rtnl_unlock();
        if (colon)
            *colon = ':';
        return ret;

    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        fallthrough;
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        fallthrough;
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
        dev_load(net, ifr->ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(net, ifr, data, cmd);
        rtnl_unlock();
        if (need_copyout)
            *need_copyout = false;
        return ret;

    case SIOCGIFMEM:
    case SIOCSIFMEM:
    case SIOCSIFLINK:
        return -ENOTTY;

    default:
        if (cmd == SIOCWANDEV || cmd == SIOCGHWTSTAMP || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
            dev_load(net, ifr->ifr_name);
            rtnl_lock();
            ret = dev_ifsioc(net, ifr, data, cmd);
            rtnl_unlock();
            return ret;
        }
        return -ENOTTY;
    }
}

int inet_gifconf(struct net_device *dev, char *buf, int len, int size);

int dev_ifconf(struct net *net, struct ifconf *uifc)
{
    struct net_device *dev;
    void *pos;
    int size, len;
    int total = 0;

    if (copy_from_user(&len, &uifc->ifc_len, sizeof(int)) || copy_from_user(&pos, &uifc->ifc_ifcu, sizeof(pos)))
        return -EFAULT;
    size = sizeof(struct ifreq);
    rtnl_lock();
    list_for_each_entry(dev, &net->dev_base_head, dev_list)
    {
        int done = inet_gifconf(dev, pos ? (char *)pos + total : nullptr, len - total, size);
        if (done < 0) {
            rtnl_unlock();
            return -EFAULT;
        }
        total += done;
    }
    rtnl_unlock();
    return copy_to_user(&uifc->ifc_len, &total, sizeof(int)) ? -EFAULT : 0;
}
