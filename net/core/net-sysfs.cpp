// Network devices in sysfs: the "net" class tagged by network namespace,
// each device's attribute files and "statistics" directory, and the
// creation and removal of a device's objects.
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/rtnetlink.h>
#include <norix/ethtool.h>
#include <norix/etherdevice.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/kstrtox.h>
#include <norix/rwlock.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/init.h>
#include <net/sock.h>

extern rwlock_t dev_base_lock;

int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_change_flags(struct net_device *dev, unsigned int flags, struct netlink_ext_ack *extack);
int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
void dev_set_group(struct net_device *dev, int new_group);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
int dev_change_proto_down(struct net_device *dev, bool proto_down);
int dev_set_threaded(struct net_device *dev, bool threaded);
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int net_queues_change_owner(struct net_device *ndev, kuid_t uid, kgid_t gid);

static const char fmt_dec[] = "%d\n";
static const char fmt_ulong[] = "%lu\n";
static const char fmt_u64[] = "%llu\n";

static inline int dev_isalive(const struct net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// The RTNL is only tried: sysfs removal during unregistration waits for
// running readers while the RTNL is held. A busy lock restarts the call.
static int sysfs_rtnl_lock_or_restart(void)
{
    if (rtnl_trylock())
        return 0;
    set_bit(TIF_SIGPENDING, &current->thread_info.flags);
    return -ERESTARTNOINTR;
}

static ssize_t netdev_show(const struct device *dev, struct device_attribute *attr, char *buf,
                           ssize_t (*format)(const struct net_device *, char *))
{
    struct net_device *ndev = to_net_dev(dev);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(ndev))
        ret = (*format)(ndev, buf);
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETDEVICE_SHOW(field, format_string)                                                              \
    static ssize_t format_##field(const struct net_device *dev, char *buf)                                \
    {                                                                                                     \
        return sysfs_emit(buf, format_string, dev->field);                                                \
    }                                                                                                     \
    static ssize_t field##_show(struct device *dev, struct device_attribute *attr, char *buf)             \
    {                                                                                                     \
        return netdev_show(dev, attr, buf, format_##field);                                               \
    }

#define NETDEVICE_SHOW_RO(field, format_string) \
    NETDEVICE_SHOW(field, format_string);       \
    static DEVICE_ATTR_RO(field)

#define NETDEVICE_SHOW_RW(field, format_string) \
    NETDEVICE_SHOW(field, format_string);       \
    static DEVICE_ATTR_RW(field)

static ssize_t netdev_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len,
                            int (*set)(struct net_device *, unsigned long))
{
    struct net_device *netdev = to_net_dev(dev);
    struct net *net = dev_net(netdev);
    unsigned long new_val;
    int ret;

    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    ret = kstrtoul(buf, 0, &new_val);
    if (ret)
        return ret;
    ret = sysfs_rtnl_lock_or_restart();
    if (ret)
        return ret;
    ret = 0;
    if (dev_isalive(netdev)) {
        ret = (*set)(netdev, new_val);
        if (ret == 0)
            ret = len;
    }
    rtnl_unlock();
    return ret;
}

NETDEVICE_SHOW_RO(dev_id, "%#x\n");
NETDEVICE_SHOW_RO(dev_port, fmt_dec);
NETDEVICE_SHOW_RO(addr_assign_type, fmt_dec);
NETDEVICE_SHOW_RO(addr_len, fmt_dec);
NETDEVICE_SHOW_RO(ifindex, fmt_dec);
NETDEVICE_SHOW_RO(type, fmt_dec);
NETDEVICE_SHOW_RO(link_mode, fmt_dec);

static ssize_t iflink_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, fmt_dec, dev_get_iflink(to_net_dev(dev)));
}
static DEVICE_ATTR_RO(iflink);

static ssize_t format_name_assign_type(const struct net_device *dev, char *buf)
{
    return sysfs_emit(buf, fmt_dec, dev->name_assign_type);
}

static ssize_t name_assign_type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    // Type 0: not recorded.
    if (ndev->name_assign_type == 0)
        return -EINVAL;
    return netdev_show(dev, attr, buf, format_name_assign_type);
}
static DEVICE_ATTR_RO(name_assign_type);

static ssize_t address_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(ndev))
        ret = sysfs_format_mac(buf, ndev->dev_addr, ndev->addr_len);
    read_unlock(&dev_base_lock);
    return ret;
}
static DEVICE_ATTR_RO(address);

static ssize_t broadcast_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *ndev = to_net_dev(dev);
    if (dev_isalive(ndev))
        return sysfs_format_mac(buf, ndev->broadcast, ndev->addr_len);
    return -EINVAL;
}
static DEVICE_ATTR_RO(broadcast);

static int change_carrier(struct net_device *dev, unsigned long new_carrier)
{
    if (!netif_running(dev))
        return -EINVAL;
    return dev_change_carrier(dev, (bool)new_carrier);
}

static ssize_t carrier_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    struct net_device *netdev = to_net_dev(dev);
    // Checked first: most drivers cannot change their carrier at all.
    if (!netdev->netdev_ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    return netdev_store(dev, attr, buf, len, change_carrier);
}

static ssize_t carrier_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sysfs_emit(buf, fmt_dec, !!netif_carrier_ok(netdev));
    return -EINVAL;
}
static DEVICE_ATTR_RW(carrier);

static ssize_t speed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    int ret = sysfs_rtnl_lock_or_restart();
    if (ret)
        return ret;
    ret = -EINVAL;
    if (netdev->ethtool_ops && netdev->ethtool_ops->get_link_ksettings && netif_running(netdev) &&
        netif_device_present(netdev)) {
        struct ethtool_link_ksettings cmd = {};
        if (!netdev->ethtool_ops->get_link_ksettings(netdev, &cmd))
            ret = sysfs_emit(buf, fmt_dec, (int)cmd.base.speed);
    }
    rtnl_unlock();
    return ret;
}
static DEVICE_ATTR_RO(speed);

static ssize_t duplex_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    int ret = sysfs_rtnl_lock_or_restart();
    if (ret)
        return ret;
    ret = -EINVAL;
    if (netdev->ethtool_ops && netdev->ethtool_ops->get_link_ksettings && netif_running(netdev)) {
        struct ethtool_link_ksettings cmd = {};
        if (!netdev->ethtool_ops->get_link_ksettings(netdev, &cmd)) {
            const char *duplex;
            switch (cmd.base.duplex) {
            case DUPLEX_HALF:
                duplex = "half";
                break;
            case DUPLEX_FULL:
                duplex = "full";
                break;
            default:
                duplex = "unknown";
                break;
            }
            ret = sysfs_emit(buf, "%s\n", duplex);
        }
    }
    rtnl_unlock();
    return ret;
}
static DEVICE_ATTR_RO(duplex);

static ssize_t testing_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sysfs_emit(buf, fmt_dec, !!test_bit(__LINK_STATE_TESTING, &netdev->state));
    return -EINVAL;
}
static DEVICE_ATTR_RO(testing);

static ssize_t dormant_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    if (netif_running(netdev))
        return sysfs_emit(buf, fmt_dec, !!test_bit(__LINK_STATE_DORMANT, &netdev->state));
    return -EINVAL;
}
static DEVICE_ATTR_RO(dormant);

static const char *const operstates[] = {
    "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
};

static ssize_t operstate_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const struct net_device *netdev = to_net_dev(dev);
    unsigned char operstate = READ_ONCE(netdev->operstate);
    if (!netif_running(netdev))
        operstate = IF_OPER_DOWN;
    if (operstate >= ARRAY_SIZE(operstates))
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", operstates[operstate]);
}
static DEVICE_ATTR_RO(operstate);

static ssize_t carrier_changes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    return sysfs_emit(buf, fmt_dec, atomic_read(&netdev->carrier_up_count) + atomic_read(&netdev->carrier_down_count));
}
static DEVICE_ATTR_RO(carrier_changes);

static ssize_t carrier_up_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, fmt_dec, atomic_read(&to_net_dev(dev)->carrier_up_count));
}
static DEVICE_ATTR_RO(carrier_up_count);

static ssize_t carrier_down_count_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, fmt_dec, atomic_read(&to_net_dev(dev)->carrier_down_count));
}
static DEVICE_ATTR_RO(carrier_down_count);

static int change_mtu(struct net_device *dev, unsigned long new_mtu) { return dev_set_mtu(dev, (int)new_mtu); }

static ssize_t mtu_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, attr, buf, len, change_mtu);
}
NETDEVICE_SHOW_RW(mtu, fmt_dec);

static int change_flags(struct net_device *dev, unsigned long new_flags)
{
    return dev_change_flags(dev, (unsigned int)new_flags, nullptr);
}

static ssize_t flags_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, attr, buf, len, change_flags);
}
NETDEVICE_SHOW_RW(flags, "%#x\n");

static ssize_t tx_queue_len_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(dev, attr, buf, len, dev_change_tx_queue_len);
}
NETDEVICE_SHOW_RW(tx_queue_len, fmt_dec);

static int change_gro_flush_timeout(struct net_device *dev, unsigned long val)
{
    WRITE_ONCE(dev->gro_flush_timeout, val);
    return 0;
}

static ssize_t gro_flush_timeout_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(dev, attr, buf, len, change_gro_flush_timeout);
}
NETDEVICE_SHOW_RW(gro_flush_timeout, fmt_ulong);

static int change_napi_defer_hard_irqs(struct net_device *dev, unsigned long val)
{
    WRITE_ONCE(dev->napi_defer_hard_irqs, (int)val);
    return 0;
}

static ssize_t napi_defer_hard_irqs_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                          size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return netdev_store(dev, attr, buf, len, change_napi_defer_hard_irqs);
}
NETDEVICE_SHOW_RW(napi_defer_hard_irqs, fmt_dec);

static ssize_t ifalias_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    struct net_device *netdev = to_net_dev(dev);
    struct net *net = dev_net(netdev);
    size_t count = len;
    ssize_t ret = 0;

    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    // One trailing newline is not part of the alias.
    if (len > 0 && buf[len - 1] == '\n')
        --count;
    ret = sysfs_rtnl_lock_or_restart();
    if (ret)
        return ret;
    if (dev_isalive(netdev)) {
        ret = dev_set_alias(netdev, buf, count);
        if (ret < 0)
            goto err;
        ret = len;
        netdev_state_change(netdev);
    }
err:
    rtnl_unlock();
    return ret;
}

static ssize_t ifalias_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    const struct net_device *netdev = to_net_dev(dev);
    char tmp[256];
    ssize_t ret = dev_get_alias(netdev, tmp, sizeof(tmp));
    if (ret > 0)
        ret = sysfs_emit(buf, "%s\n", tmp);
    return ret;
}
static DEVICE_ATTR_RW(ifalias);

static int change_group(struct net_device *dev, unsigned long new_group)
{
    dev_set_group(dev, (int)new_group);
    return 0;
}

static ssize_t group_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, attr, buf, len, change_group);
}
NETDEVICE_SHOW(group, fmt_dec);
static struct device_attribute dev_attr_netdev_group = __ATTR(netdev_group, 0644, group_show, group_store);

static int change_proto_down(struct net_device *dev, unsigned long proto_down)
{
    return dev_change_proto_down(dev, (bool)proto_down);
}

static ssize_t proto_down_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, attr, buf, len, change_proto_down);
}
NETDEVICE_SHOW_RW(proto_down, fmt_dec);

static ssize_t phys_port_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // No driver here reports physical port identities.
    return -EOPNOTSUPP;
}
static DEVICE_ATTR_RO(phys_port_id);

static ssize_t phys_port_name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return -EOPNOTSUPP;
}
static DEVICE_ATTR_RO(phys_port_name);

static ssize_t phys_switch_id_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return -EOPNOTSUPP;
}
static DEVICE_ATTR_RO(phys_switch_id);

static ssize_t threaded_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct net_device *netdev = to_net_dev(dev);
    ssize_t ret = sysfs_rtnl_lock_or_restart();
    if (ret)
        return ret;
    ret = -EINVAL;
    if (dev_isalive(netdev))
        ret = sysfs_emit(buf, fmt_dec, netdev->threaded);
    rtnl_unlock();
    return ret;
}

static int modify_napi_threaded(struct net_device *dev, unsigned long val)
{
    if (list_empty(&dev->napi_list))
        return -EOPNOTSUPP;
    if (val != 0 && val != 1)
        return -EOPNOTSUPP;
    return dev_set_threaded(dev, val);
}

static ssize_t threaded_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t len)
{
    return netdev_store(dev, attr, buf, len, modify_napi_threaded);
}
static DEVICE_ATTR_RW(threaded);

static struct attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr,
    &dev_attr_type.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,
    &dev_attr_iflink.attr,
    &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr,
    &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,
    &dev_attr_address.attr,
    &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,
    &dev_attr_duplex.attr,
    &dev_attr_dormant.attr,
    &dev_attr_testing.attr,
    &dev_attr_operstate.attr,
    &dev_attr_carrier_changes.attr,
    &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,
    &dev_attr_mtu.attr,
    &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,
    &dev_attr_gro_flush_timeout.attr,
    &dev_attr_napi_defer_hard_irqs.attr,
    &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr,
    &dev_attr_phys_switch_id.attr,
    &dev_attr_proto_down.attr,
    &dev_attr_carrier_up_count.attr,
    &dev_attr_carrier_down_count.attr,
    &dev_attr_threaded.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(net_class);

// ---- Statistics ----

static ssize_t netstat_show(const struct device *d, char *buf, unsigned long offset)
{
    struct net_device *dev = to_net_dev(d);
    ssize_t ret = -EINVAL;
    read_lock(&dev_base_lock);
    if (dev_isalive(dev)) {
        struct rtnl_link_stats64 temp;
        memset(&temp, 0, sizeof(temp));
        const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
        ret = sysfs_emit(buf, fmt_u64, *(const u64 *)((const u8 *)stats + offset));
    }
    read_unlock(&dev_base_lock);
    return ret;
}

#define NETSTAT_ENTRY(name)                                                                        \
    static ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf)         \
    {                                                                                              \
        return netstat_show(d, buf, offsetof(struct rtnl_link_stats64, name));                     \
    }                                                                                              \
    static DEVICE_ATTR_RO(name)

NETSTAT_ENTRY(rx_packets);
NETSTAT_ENTRY(tx_packets);
NETSTAT_ENTRY(rx_bytes);
NETSTAT_ENTRY(tx_bytes);
NETSTAT_ENTRY(rx_errors);
NETSTAT_ENTRY(tx_errors);
NETSTAT_ENTRY(rx_dropped);
NETSTAT_ENTRY(tx_dropped);
NETSTAT_ENTRY(multicast);
NETSTAT_ENTRY(collisions);
NETSTAT_ENTRY(rx_length_errors);
NETSTAT_ENTRY(rx_over_errors);
NETSTAT_ENTRY(rx_crc_errors);
NETSTAT_ENTRY(rx_frame_errors);
NETSTAT_ENTRY(rx_fifo_errors);
NETSTAT_ENTRY(rx_missed_errors);
NETSTAT_ENTRY(tx_aborted_errors);
NETSTAT_ENTRY(tx_carrier_errors);
NETSTAT_ENTRY(tx_fifo_errors);
NETSTAT_ENTRY(tx_heartbeat_errors);
NETSTAT_ENTRY(tx_window_errors);
NETSTAT_ENTRY(rx_compressed);
NETSTAT_ENTRY(tx_compressed);
NETSTAT_ENTRY(rx_nohandler);

static struct attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.attr,       &dev_attr_tx_packets.attr,          &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,         &dev_attr_rx_errors.attr,           &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,       &dev_attr_tx_dropped.attr,          &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,       &dev_attr_rx_length_errors.attr,    &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,    &dev_attr_rx_frame_errors.attr,     &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr, &dev_attr_tx_aborted_errors.attr,   &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,   &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,    &dev_attr_tx_compressed.attr,       &dev_attr_rx_nohandler.attr,
    nullptr,
};

static const struct attribute_group netstat_group = {
    .name = "statistics",
    .attrs = netstat_attrs,
};

// ---- The class and its namespace tags ----

static bool net_current_may_mount(void)
{
    struct net *net = current->nsproxy->net_ns;
    return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

static void *net_grab_current_ns(void)
{
    struct net *ns = current->nsproxy ? current->nsproxy->net_ns : nullptr;
    if (ns)
        refcount_inc(&ns->passive);
    return ns;
}

static const void *net_initial_ns(void) { return &init_net; }

// The namespace of a netlink socket: uevents reach only the sockets of the
// device's namespace.
static const void *net_netlink_ns(struct sock *sk) { return sock_net(sk); }

static const struct kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};

static int netdev_uevent(const struct device *d, struct kobj_uevent_env *env)
{
    const struct net_device *dev = to_net_dev(d);
    int retval = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (retval)
        return retval;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_freemem(struct net_device *dev);

// The last reference to the sysfs device frees the net_device.
static void netdev_release(struct device *d)
{
    struct net_device *dev = to_net_dev(d);
    BUG_ON(dev->reg_state != NETREG_RELEASED);
    kfree(rcu_access_pointer(dev->ifalias));
    netdev_freemem(dev);
}

static const void *net_namespace(const struct device *d)
{
    const struct net_device *dev = to_net_dev(d);
    return dev_net(dev);
}

static void net_get_ownership(const struct device *d, kuid_t *uid, kgid_t *gid)
{
    net_ns_get_ownership(dev_net(to_net_dev(d)), uid, gid);
}

static const struct class_ net_class = {
    .name = "net",
    .dev_groups = net_class_groups,
    .dev_uevent = netdev_uevent,
    .dev_release = netdev_release,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace,
    .get_ownership = net_get_ownership,
};

void netdev_unregister_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    if (!refcount_read(&dev_net(ndev)->ns.count))
        dev_set_uevent_suppress(dev, 1);
    kobject_get(&dev->kobj);
    net_rx_queue_update_kobjects(ndev, ndev->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(ndev, ndev->real_num_tx_queues, 0);
    ndev->real_num_rx_queues = 0;
    ndev->real_num_tx_queues = 0;
    if (ndev->queues_kset)
        kset_unregister(ndev->queues_kset);
    ndev->queues_kset = nullptr;
    device_del(dev);
}

int netdev_register_kobject(struct net_device *ndev)
{
    struct device *dev = &ndev->dev;
    const struct attribute_group **groups = ndev->sysfs_groups;
    int error;

    device_initialize(dev);
    dev->class_ = &net_class;
    dev->platform_data = ndev;
    dev->groups = groups;
    error = dev_set_name(dev, "%s", ndev->name);
    if (error)
        return error;

    // Slot 0 belongs to the driver's own group, if it gave one.
    if (*groups)
        groups++;
    *groups++ = &netstat_group;

    error = device_add(dev);
    if (error)
        return error;

    ndev->queues_kset = kset_create_and_add("queues", nullptr, &dev->kobj);
    if (!ndev->queues_kset) {
        device_del(dev);
        return -ENOMEM;
    }
    error = net_rx_queue_update_kobjects(ndev, 0, ndev->real_num_rx_queues);
    if (error)
        goto error_kset;
    error = netdev_queue_update_kobjects(ndev, 0, ndev->real_num_tx_queues);
    if (error)
        goto error_rx;
    return 0;

error_rx:
    net_rx_queue_update_kobjects(ndev, ndev->real_num_rx_queues, 0);
error_kset:
    kset_unregister(ndev->queues_kset);
    ndev->queues_kset = nullptr;
    device_del(dev);
    return error;
}

int netdev_rename_kobject(struct net_device *ndev, const char *newname) { return device_rename(&ndev->dev, newname); }

int netdev_change_owner(struct net_device *ndev, const struct net *net_old, const struct net *net_new)
{
    kuid_t old_uid, new_uid;
    kgid_t old_gid, new_gid;
    net_ns_get_ownership(net_old, &old_uid, &old_gid);
    net_ns_get_ownership(net_new, &new_uid, &new_gid);
    if (uid_eq(old_uid, new_uid) && gid_eq(old_gid, new_gid))
        return 0;
    struct kobject *kobj = &ndev->dev.kobj;
    int error = sysfs_change_owner(kobj, new_uid, new_gid);
    if (!error)
        error = sysfs_groups_change_owner(kobj, net_class_groups, new_uid, new_gid);
    if (!error)
        error = sysfs_groups_change_owner(kobj, ndev->sysfs_groups, new_uid, new_gid);
    if (!error)
        error = net_queues_change_owner(ndev, new_uid, new_gid);
    return error;
}

int netdev_class_create_file_ns(const struct class_attribute *class_attr, const void *ns)
{
    return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(const struct class_attribute *class_attr, const void *ns)
{
    class_remove_file_ns(&net_class, class_attr, ns);
}

int __init netdev_kobject_init(void)
{
    kobj_ns_type_register(&net_ns_type_operations);
    return class_register(&net_class);
}
