// Registration and unregistration: names and indexes settle, features and
// queues are set up, the notifier chain announces the device; removal runs
// under the RTNL in batches, and the wait for the last reference runs after
// the RTNL is dropped.
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <net/rtnetlink.h>
#include <norix/rculist.h>
#include <norix/xarray.h>
#include <norix/slab.h>
#include <norix/delay.h>
#include <norix/jiffies.h>
#include <norix/random.h>
#include <norix/wait.h>
#include <norix/printk.h>
#include <norix/init.h>

DEFINE_RWLOCK(dev_base_lock);
LIST_HEAD(net_todo_list);
int netdev_unregister_timeout_secs = 10;
int dev_boot_phase = 1;
static DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

struct netdev_name_node *netdev_name_node_head_alloc(struct net_device *dev);
void netdev_name_node_free(struct netdev_name_node *node);
void netdev_name_node_add(struct net *net, struct netdev_name_node *node);
void netdev_name_node_del(struct netdev_name_node *node);
void netdev_name_node_alt_flush(struct net_device *dev);
void netdev_do_free_pcpu_stats(struct net_device *dev);
int netdev_register_kobject(struct net_device *dev);
void netdev_unregister_kobject(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);
void dev_init_scheduler(struct net_device *dev);
void dev_shutdown(struct net_device *dev);
void flush_all_backlogs(void);

void synchronize_net(void)
{
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}

bool netdev_todo_pending(void) { return !list_empty(&net_todo_list); }

static struct hlist_head *dev_index_hash(struct net *net, int ifindex)
{
    return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

static void dev_base_seq_inc(struct net *net)
{
    while (++net->dev_base_seq == 0)
        ;
}

static void list_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    struct netdev_name_node *alt;
    ASSERT_RTNL();
    write_lock(&dev_base_lock);
    list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
    netdev_name_node_add(net, dev->name_node);
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
    write_unlock(&dev_base_lock);
    list_for_each_entry(alt, &dev->name_node->list, list)
        netdev_name_node_add(net, alt);
    WARN_ON(xa_store(&net->dev_by_index, dev->ifindex, dev, GFP_KERNEL));
    dev_base_seq_inc(net);
}

static void unlist_netdevice(struct net_device *dev, bool lock)
{
    struct net *net = dev_net(dev);
    struct netdev_name_node *alt;
    ASSERT_RTNL();
    xa_erase(&net->dev_by_index, dev->ifindex);
    list_for_each_entry(alt, &dev->name_node->list, list)
        netdev_name_node_del(alt);
    if (lock)
        write_lock(&dev_base_lock);
    list_del_rcu(&dev->dev_list);
    netdev_name_node_del(dev->name_node);
    hlist_del_init_rcu(&dev->index_hlist);
    if (lock)
        write_unlock(&dev_base_lock);
    dev_base_seq_inc(net);
}

static int dev_index_reserve(struct net *net, u32 ifindex)
{
    int err;
    if (ifindex > INT_MAX)
        return -EINVAL;
    if (!ifindex)
        err = xa_alloc_cyclic(&net->dev_by_index, &ifindex, nullptr, xa_limit_31b, &net->ifindex, GFP_KERNEL);
    else
        err = xa_insert(&net->dev_by_index, ifindex, nullptr, GFP_KERNEL);
    if (err < 0)
        return err;
    return ifindex;
}

static void dev_index_release(struct net *net, int ifindex)
{
    WARN_ON(xa_erase(&net->dev_by_index, ifindex));
}

int register_netdevice(struct net_device *dev)
{
    struct net *net = dev_net(dev);
    char name[IFNAMSIZ];
    int ret;

    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
    BUG_ON(!net);

    spin_lock_init(&dev->addr_list_lock);

    ret = dev_prep_valid_name(net, dev, dev->name, name);
    if (ret < 0)
        return ret;
    memcpy(dev->name, name, IFNAMSIZ);

    ret = -ENOMEM;
    dev->name_node = netdev_name_node_head_alloc(dev);
    if (!dev->name_node)
        return ret;

    if (dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            goto err_free_name;
        }
    }

    if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
        (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
        netdev_WARN(dev, "Buggy VLAN acceleration in driver!\n");
        ret = -EINVAL;
        goto err_uninit;
    }

    ret = netdev_do_alloc_pcpu_stats(dev);
    if (ret)
        goto err_uninit;

    ret = dev_index_reserve(net, dev->ifindex);
    if (ret < 0)
        goto err_free_pcpu;
    dev->ifindex = ret;

    dev->hw_features |= NETIF_F_SOFT_FEATURES | NETIF_F_SOFT_FEATURES_OFF;
    dev->features |= NETIF_F_SOFT_FEATURES;
    dev->wanted_features = dev->features & dev->hw_features;
    if (!(dev->flags & IFF_LOOPBACK))
        dev->hw_features |= NETIF_F_NOCACHE_COPY;
    if (dev->hw_features & NETIF_F_TSO)
        dev->hw_features |= NETIF_F_TSO_MANGLEID;
    if (dev->vlan_features & NETIF_F_TSO)
        dev->vlan_features |= NETIF_F_TSO_MANGLEID;
    if (dev->mpls_features & NETIF_F_TSO)
        dev->mpls_features |= NETIF_F_TSO_MANGLEID;
    if (dev->hw_enc_features & NETIF_F_TSO)
        dev->hw_enc_features |= NETIF_F_TSO_MANGLEID;
    dev->vlan_features |= NETIF_F_HIGHDMA;
    dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
    dev->mpls_features |= NETIF_F_SG;

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_ifindex_release;

    ret = netdev_register_kobject(dev);
    write_lock(&dev_base_lock);
    dev->reg_state = ret ? NETREG_UNREGISTERED : NETREG_REGISTERED;
    write_unlock(&dev_base_lock);
    if (ret)
        goto err_uninit_notify;

    __netdev_update_features(dev);
    set_bit(__LINK_STATE_PRESENT, &dev->state);
    linkwatch_init_dev(dev);
    dev_init_scheduler(dev);

    dev_hold(dev);
    list_netdevice(dev);

    add_device_randomness(dev->dev_addr, dev->addr_len);
    if (dev->addr_assign_type == NET_ADDR_PERM)
        memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        // The caller frees the device once the RTNL is dropped.
        dev->needs_free_netdev = false;
        unregister_netdevice_queue(dev, nullptr);
        return ret;
    }
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == 0)
        rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL, 0, nullptr);
    return 0;

err_uninit_notify:
    call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
err_ifindex_release:
    dev_index_release(net, dev->ifindex);
err_free_pcpu:
    netdev_do_free_pcpu_stats(dev);
err_uninit:
    if (dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    if (dev->priv_destructor)
        dev->priv_destructor(dev);
err_free_name:
    netdev_name_node_free(dev->name_node);
    return ret;
}

int register_netdev(struct net_device *dev)
{
    if (rtnl_lock_killable())
        return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
    } else {
        LIST_HEAD(single);
        list_add(&dev->unreg_list, &single);
        unregister_netdevice_many(&single);
    }
}

void unregister_netdevice_many(struct list_head *head) { unregister_netdevice_many_notify(head, 0, nullptr); }

void unregister_netdevice_many_notify(struct list_head *head, u32 portid, const void *nlh)
{
    struct net_device *dev, *tmp;
    LIST_HEAD(close_head);

    BUG_ON(dev_boot_phase);
    ASSERT_RTNL();
    if (list_empty(head))
        return;

    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
            WARN_ON(1);
            list_del(&dev->unreg_list);
            continue;
        }
        dev->dismantle = true;
        BUG_ON(dev->reg_state != NETREG_REGISTERED);
    }

    list_for_each_entry(dev, head, unreg_list)
        list_add_tail(&dev->close_list, &close_head);
    dev_close_many(&close_head, true);

    list_for_each_entry(dev, head, unreg_list) {
        write_lock(&dev_base_lock);
        unlist_netdevice(dev, false);
        dev->reg_state = NETREG_UNREGISTERING;
        write_unlock(&dev_base_lock);
    }
    flush_all_backlogs();
    synchronize_net();

    list_for_each_entry(dev, head, unreg_list) {
        dev_shutdown(dev);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        bool announce = !dev->rtnl_link_ops || dev->rtnl_link_state == 0;
        // The deletion message describes the device as it was: build it
        // before the names and addresses go, send it once they are gone.
        struct sk_buff *skb = nullptr;
        if (announce)
            skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, 0, GFP_KERNEL, nullptr, 0, portid,
                                         (const struct nlmsghdr *)nlh);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netdev_name_node_alt_flush(dev);
        netdev_name_node_free(dev->name_node);
        call_netdevice_notifiers(NETDEV_PRE_UNINIT, dev);
        if (dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        if (skb)
            rtmsg_ifinfo_send(skb, dev, GFP_KERNEL, portid, (const struct nlmsghdr *)nlh);
        WARN_ON(!list_empty(&dev->adj_list.upper));
        WARN_ON(!list_empty(&dev->adj_list.lower));
        netdev_unregister_kobject(dev);
    }
    synchronize_net();

    list_for_each_entry(dev, head, unreg_list) {
        dev_put(dev);
        list_add_tail(&dev->todo_list, &net_todo_list);
        atomic_inc(&dev_net(dev)->dev_unreg_count);
    }
    list_del(head);
}

void unregister_netdev(struct net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

static struct net_device *netdev_wait_allrefs_any(struct list_head *list)
{
    unsigned long rebroadcast_time, warning_time;
    struct net_device *dev;
    int wait = 0;

    rebroadcast_time = warning_time = jiffies;
    list_for_each_entry(dev, list, todo_list)
        if (netdev_refcnt_read(dev) == 1)
            return dev;

    while (true) {
        if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
            rtnl_lock();
            list_for_each_entry(dev, list, todo_list)
                call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
            __rtnl_unlock();
            rcu_barrier();
            rtnl_lock();
            list_for_each_entry(dev, list, todo_list)
                if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
                    linkwatch_run_queue();
                    break;
                }
            __rtnl_unlock();
            rebroadcast_time = jiffies;
        }
        rcu_barrier();
        if (!wait) {
            wait = 1;
        } else {
            msleep(wait);
            wait = wait >= 128 ? 250 : wait * 2;
        }
        list_for_each_entry(dev, list, todo_list)
            if (netdev_refcnt_read(dev) == 1)
                return dev;
        if (time_after(jiffies, warning_time + (unsigned long)netdev_unregister_timeout_secs * HZ)) {
            list_for_each_entry(dev, list, todo_list)
                pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
                         netdev_refcnt_read(dev));
            warning_time = jiffies;
        }
    }
}

void netdev_run_todo(void)
{
    struct net_device *dev, *tmp;
    LIST_HEAD(list);

    list_replace_init(&net_todo_list, &list);
    __rtnl_unlock();
    if (!list_empty(&list))
        rcu_barrier();

    list_for_each_entry_safe(dev, tmp, &list, todo_list) {
        if (unlikely(dev->reg_state != NETREG_UNREGISTERING)) {
            netdev_WARN(dev, "run_todo but not unregistering\n");
            list_del(&dev->todo_list);
            continue;
        }
        write_lock(&dev_base_lock);
        dev->reg_state = NETREG_UNREGISTERED;
        write_unlock(&dev_base_lock);
        linkwatch_forget_dev(dev);
    }

    while (!list_empty(&list)) {
        dev = netdev_wait_allrefs_any(&list);
        list_del(&dev->todo_list);
        BUG_ON(netdev_refcnt_read(dev) != 1);
        BUG_ON(!list_empty(&dev->ptype_all));
        BUG_ON(!list_empty(&dev->ptype_specific));
        WARN_ON(dev->ip_ptr);
        WARN_ON(dev->ip6_ptr);
        netdev_do_free_pcpu_stats(dev);
        if (dev->priv_destructor)
            dev->priv_destructor(dev);
        if (dev->needs_free_netdev)
            free_netdev(dev);
        if (atomic_dec_and_test(&dev_net(dev)->dev_unreg_count))
            wake_up(&netdev_unregistering_wq);
        kobject_put(&dev->dev.kobj);
    }
}

// ---- Per-namespace device tables -----------------------------------------

static struct hlist_head *netdev_create_hash(void)
{
    struct hlist_head *hash = (struct hlist_head *)kmalloc_array(NETDEV_HASHENTRIES, sizeof(*hash), GFP_KERNEL);
    if (hash)
        for (int i = 0; i < NETDEV_HASHENTRIES; i++)
            INIT_HLIST_HEAD(&hash[i]);
    return hash;
}

static int netdev_init(struct net *net)
{
    INIT_LIST_HEAD(&net->dev_base_head);
    net->dev_name_head = netdev_create_hash();
    if (!net->dev_name_head)
        return -ENOMEM;
    net->dev_index_head = netdev_create_hash();
    if (!net->dev_index_head) {
        kfree(net->dev_name_head);
        return -ENOMEM;
    }
    xa_init_flags(&net->dev_by_index, XA_FLAGS_ALLOC1);
    RAW_INIT_NOTIFIER_HEAD(&net->netdev_chain);
    return 0;
}

static void netdev_exit(struct net *net)
{
    kfree(net->dev_name_head);
    kfree(net->dev_index_head);
    xa_destroy(&net->dev_by_index);
    if (net != &init_net)
        WARN_ON_ONCE(!list_empty(&net->dev_base_head));
}

struct pernet_operations netdev_net_ops = {.init = netdev_init, .exit = netdev_exit};

// A dying namespace's devices go away with it (moving physical devices
// back to the initial namespace needs namespace moves, not built).
static void default_device_exit_batch(struct list_head *net_list)
{
    struct net_device *dev, *aux;
    struct net *net;
    LIST_HEAD(dev_kill_list);

    rtnl_lock();
    list_for_each_entry(net, net_list, exit_list) {
        list_for_each_entry_safe(dev, aux, &net->dev_base_head, dev_list)
            unregister_netdevice_queue(dev, &dev_kill_list);
    }
    unregister_netdevice_many(&dev_kill_list);
    rtnl_unlock();
}

struct pernet_operations default_device_ops = {.exit_batch = default_device_exit_batch};
