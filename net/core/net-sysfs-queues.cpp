// The rx-N and tx-N objects under /sys/class/net/<dev>/queues: receive
// steering settings, transmit timeouts, rates and traffic classes, and the
// byte queue limits of every transmit queue.
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/kobject.h>
#include <norix/sysfs.h>
#include <norix/rtnetlink.h>
#include <norix/capability.h>
#include <norix/kstrtox.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>

struct rx_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_rx_queue *queue, char *buf);
    ssize_t (*store)(struct netdev_rx_queue *queue, const char *buf, size_t len);
};

struct netdev_queue_attribute {
    struct attribute attr;
    ssize_t (*show)(struct netdev_queue *queue, char *buf);
    ssize_t (*store)(struct netdev_queue *queue, const char *buf, size_t len);
};

#define to_rx_queue(obj) container_of(obj, struct netdev_rx_queue, kobj)
#define to_netdev_queue(obj) container_of(obj, struct netdev_queue, kobj)

static void net_queue_get_ownership(struct net_device *dev, kuid_t *uid, kgid_t *gid)
{
    net_ns_get_ownership(dev_net(dev), uid, gid);
}

// ---- rx-N ----

static ssize_t rx_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, struct rx_queue_attribute, attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(to_rx_queue(kobj), buf);
}

static ssize_t rx_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *attribute = container_of(attr, struct rx_queue_attribute, attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(to_rx_queue(kobj), buf, count);
}

static const struct sysfs_ops rx_queue_sysfs_ops = {
    .show = rx_queue_attr_show,
    .store = rx_queue_attr_store,
};

// Receive steering is not part of this kernel: no map is ever installed,
// so the mask reads empty; writes need the same permission as they would.
static ssize_t show_rps_map(struct netdev_rx_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%x\n", 0);
}

static ssize_t store_rps_map(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return -EOPNOTSUPP;
}

static ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%lu\n", 0UL);
}

static ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return -EOPNOTSUPP;
}

static struct rx_queue_attribute rps_cpus_attribute = __ATTR(rps_cpus, 0644, show_rps_map, store_rps_map);
static struct rx_queue_attribute rps_dev_flow_table_cnt_attribute =
    __ATTR(rps_flow_cnt, 0644, show_rps_dev_flow_table_cnt, store_rps_dev_flow_table_cnt);

static struct attribute *rx_queue_default_attrs[] = {
    &rps_cpus_attribute.attr,
    &rps_dev_flow_table_cnt_attribute.attr,
    nullptr,
};
ATTRIBUTE_GROUPS(rx_queue_default);

static void rx_queue_release(struct kobject *kobj)
{
    struct netdev_rx_queue *queue = to_rx_queue(kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

static const void *rx_queue_namespace(const struct kobject *kobj)
{
    const struct netdev_rx_queue *queue = to_rx_queue(kobj);
    return dev_net(queue->dev);
}

static void rx_queue_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    net_queue_get_ownership(to_rx_queue(kobj)->dev, uid, gid);
}

static const struct kobj_type rx_queue_ktype = {
    .release = rx_queue_release,
    .sysfs_ops = &rx_queue_sysfs_ops,
    .default_groups = rx_queue_default_groups,
    .namespace_ = rx_queue_namespace,
    .get_ownership = rx_queue_get_ownership,
};

static int rx_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_rx_queue *queue = dev->_rx + index;
    struct kobject *kobj = &queue->kobj;
    int error;

    dev_hold(queue->dev);
    kobj->kset = dev->queues_kset;
    error = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
    if (error)
        goto err;
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
err:
    kobject_put(kobj);
    return error;
}

int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    int i, error = 0;
    for (i = old_num; i < new_num; i++) {
        error = rx_queue_add_kobject(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        struct kobject *kobj = &dev->_rx[i].kobj;
        if (!refcount_read(&dev_net(dev)->ns.count))
            kobj->uevent_suppress = 1;
        kobject_put(kobj);
    }
    return error;
}

// ---- tx-N ----

static ssize_t netdev_queue_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    auto *attribute = container_of(attr, struct netdev_queue_attribute, attr);
    if (!attribute->show)
        return -EIO;
    return attribute->show(to_netdev_queue(kobj), buf);
}

static ssize_t netdev_queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *attribute = container_of(attr, struct netdev_queue_attribute, attr);
    if (!attribute->store)
        return -EIO;
    return attribute->store(to_netdev_queue(kobj), buf, count);
}

static const struct sysfs_ops netdev_queue_sysfs_ops = {
    .show = netdev_queue_attr_show,
    .store = netdev_queue_attr_store,
};

static ssize_t tx_timeout_show(struct netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%lu\n", atomic_long_read(&queue->trans_timeout));
}

// Traffic classes are kept by the queueing disciplines that map them, none
// of which is part of this kernel: every queue is outside every class.
static ssize_t traffic_class_show(struct netdev_queue *queue, char *buf)
{
    struct net_device *dev = queue->dev;
    if (dev->num_tx_queues <= 1)
        return -ENOENT;
    return -EINVAL;
}

static ssize_t tx_maxrate_show(struct netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%lu\n", queue->tx_maxrate);
}

static ssize_t tx_maxrate_store(struct netdev_queue *queue, const char *buf, size_t len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    // No driver of this kernel can cap a queue's rate.
    return -EOPNOTSUPP;
}

static ssize_t xps_cpus_show(struct netdev_queue *queue, char *buf)
{
    if (queue->dev->num_tx_queues <= 1)
        return -ENOENT;
    // Without a traffic class there is no selection to show.
    return -EINVAL;
}

static ssize_t xps_cpus_store(struct netdev_queue *queue, const char *buf, size_t len)
{
    if (queue->dev->num_tx_queues <= 1)
        return -ENOENT;
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return -EOPNOTSUPP;
}

static ssize_t xps_rxqs_show(struct netdev_queue *queue, char *buf) { return -EINVAL; }

static ssize_t xps_rxqs_store(struct netdev_queue *queue, const char *buf, size_t len)
{
    if (!ns_capable(dev_net(queue->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    return -EOPNOTSUPP;
}

static struct netdev_queue_attribute queue_trans_timeout = __ATTR_RO(tx_timeout);
static struct netdev_queue_attribute queue_traffic_class = __ATTR_RO(traffic_class);
static struct netdev_queue_attribute xps_cpus_attribute = __ATTR_RW(xps_cpus);
static struct netdev_queue_attribute xps_rxqs_attribute = __ATTR_RW(xps_rxqs);
static struct netdev_queue_attribute queue_tx_maxrate = __ATTR_RW(tx_maxrate);

static struct attribute *netdev_queue_default_attrs[] = {
    &queue_trans_timeout.attr, &queue_traffic_class.attr, &xps_cpus_attribute.attr,
    &xps_rxqs_attribute.attr,  &queue_tx_maxrate.attr,    nullptr,
};
ATTRIBUTE_GROUPS(netdev_queue_default);

// ---- byte_queue_limits ----


static ssize_t bql_show(char *buf, unsigned int value) { return sysfs_emit(buf, "%u\n", value); }

static ssize_t bql_set(const char *buf, const size_t count, unsigned int *pvalue)
{
    unsigned int value;
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        value = DQL_MAX_LIMIT;
    } else {
        int err = kstrtouint(buf, 10, &value);
        if (err < 0)
            return err;
        if (value > DQL_MAX_LIMIT)
            return -EINVAL;
    }
    *pvalue = value;
    return count;
}

static ssize_t bql_show_hold_time(struct netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%u\n", jiffies_to_msecs(queue->dql.slack_hold_time));
}

static ssize_t bql_set_hold_time(struct netdev_queue *queue, const char *buf, size_t len)
{
    unsigned int value;
    int err = kstrtouint(buf, 10, &value);
    if (err < 0)
        return err;
    queue->dql.slack_hold_time = msecs_to_jiffies(value);
    return len;
}

static ssize_t bql_show_inflight(struct netdev_queue *queue, char *buf)
{
    return sysfs_emit(buf, "%u\n", READ_ONCE(queue->dql.num_queued) - READ_ONCE(queue->dql.num_completed));
}

#define BQL_ATTR(NAME, FIELD)                                                                 \
    static ssize_t bql_show_##NAME(struct netdev_queue *queue, char *buf)                     \
    {                                                                                         \
        return bql_show(buf, queue->dql.FIELD);                                               \
    }                                                                                         \
    static ssize_t bql_set_##NAME(struct netdev_queue *queue, const char *buf, size_t len)    \
    {                                                                                         \
        return bql_set(buf, len, &queue->dql.FIELD);                                          \
    }                                                                                         \
    static struct netdev_queue_attribute bql_##NAME##_attribute = __ATTR(NAME, 0644, bql_show_##NAME, bql_set_##NAME)

BQL_ATTR(limit, limit);
BQL_ATTR(limit_max, max_limit);
BQL_ATTR(limit_min, min_limit);

static struct netdev_queue_attribute bql_hold_time_attribute =
    __ATTR(hold_time, 0644, bql_show_hold_time, bql_set_hold_time);
static struct netdev_queue_attribute bql_inflight_attribute = __ATTR(inflight, 0444, bql_show_inflight, nullptr);

static struct attribute *dql_attrs[] = {
    &bql_limit_attribute.attr,     &bql_limit_max_attribute.attr,  &bql_limit_min_attribute.attr,
    &bql_hold_time_attribute.attr, &bql_inflight_attribute.attr,   nullptr,
};

static const struct attribute_group dql_group = {
    .name = "byte_queue_limits",
    .attrs = dql_attrs,
};

static void netdev_queue_release(struct kobject *kobj)
{
    struct netdev_queue *queue = to_netdev_queue(kobj);
    memset(kobj, 0, sizeof(*kobj));
    dev_put(queue->dev);
}

static const void *netdev_queue_namespace(const struct kobject *kobj)
{
    return dev_net(to_netdev_queue(kobj)->dev);
}

static void netdev_queue_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
    net_queue_get_ownership(to_netdev_queue(kobj)->dev, uid, gid);
}

static const struct kobj_type netdev_queue_ktype = {
    .release = netdev_queue_release,
    .sysfs_ops = &netdev_queue_sysfs_ops,
    .default_groups = netdev_queue_default_groups,
    .namespace_ = netdev_queue_namespace,
    .get_ownership = netdev_queue_get_ownership,
};

static int netdev_queue_add_kobject(struct net_device *dev, int index)
{
    struct netdev_queue *queue = dev->_tx + index;
    struct kobject *kobj = &queue->kobj;
    int error;

    dev_hold(queue->dev);
    kobj->kset = dev->queues_kset;
    error = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
    if (error)
        goto err;
    error = sysfs_create_group(kobj, &dql_group);
    if (error)
        goto err;
    kobject_uevent(kobj, KOBJ_ADD);
    return 0;
err:
    kobject_put(kobj);
    return error;
}

int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num)
{
    int i, error = 0;
    if (dev->reg_state == NETREG_UNREGISTERING && new_num > old_num)
        pr_warn("New queues can't be registered after device unregistration.\n");
    for (i = old_num; i < new_num; i++) {
        error = netdev_queue_add_kobject(dev, i);
        if (error) {
            new_num = old_num;
            break;
        }
    }
    while (--i >= new_num) {
        struct netdev_queue *queue = dev->_tx + i;
        if (!refcount_read(&dev_net(dev)->ns.count))
            queue->kobj.uevent_suppress = 1;
        sysfs_remove_group(&queue->kobj, &dql_group);
        kobject_put(&queue->kobj);
    }
    return error;
}

int net_queues_change_owner(struct net_device *ndev, kuid_t uid, kgid_t gid)
{
    int error = sysfs_change_owner(&ndev->queues_kset->kobj, uid, gid);
    for (unsigned int i = 0; !error && i < ndev->real_num_rx_queues; i++)
        error = sysfs_change_owner(&ndev->_rx[i].kobj, uid, gid);
    for (unsigned int i = 0; !error && i < ndev->real_num_tx_queues; i++) {
        error = sysfs_change_owner(&ndev->_tx[i].kobj, uid, gid);
        if (!error)
            error = sysfs_group_change_owner(&ndev->_tx[i].kobj, &dql_group, uid, gid);
    }
    return error;
}
