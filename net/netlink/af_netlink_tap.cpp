// Netlink monitoring taps (copies of messages handed to a monitoring
// device) and the /proc/net/netlink listing.
#include "af_netlink.h"
#include <norix/module.h>
#include <norix/net_namespace.h>
#include <norix/netdevice.h>
#include <norix/printk.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/seq_file_net.h>
#include <norix/slab.h>
#include <norix/rculist.h>
#include <norix/byteorder.h>

#define ARPHRD_NETLINK 824
// Packet types of tapped copies.
#define PACKET_USER 6
#define PACKET_KERNEL 7

struct netlink_tap {
    struct net_device *dev;
    struct module *module;
    struct list_head list;
};

struct netlink_tap_net {
    struct list_head netlink_tap_all;
    struct mutex netlink_tap_lock;
};

static unsigned int netlink_tap_net_id;

static struct netlink_tap_net *tap_net(struct net *net)
{
    return (struct netlink_tap_net *)net_generic(net, netlink_tap_net_id);
}

int netlink_add_tap(struct netlink_tap *nt)
{
    if (unlikely(nt->dev->type != ARPHRD_NETLINK))
        return -EINVAL;
    struct netlink_tap_net *nn = tap_net(dev_net(nt->dev));
    mutex_lock(&nn->netlink_tap_lock);
    list_add_rcu(&nt->list, &nn->netlink_tap_all);
    mutex_unlock(&nn->netlink_tap_lock);
    __module_get(nt->module);
    return 0;
}

int netlink_remove_tap(struct netlink_tap *nt)
{
    struct netlink_tap_net *nn = tap_net(dev_net(nt->dev));
    struct netlink_tap *tmp;
    bool found = false;
    mutex_lock(&nn->netlink_tap_lock);
    list_for_each_entry(tmp, &nn->netlink_tap_all, list)
    {
        if (nt == tmp) {
            list_del_rcu(&nt->list);
            found = true;
            break;
        }
    }
    if (found)
        module_put(nt->module);
    else
        pr_warn("__netlink_remove_tap: %p not found\n", nt);
    mutex_unlock(&nn->netlink_tap_lock);
    synchronize_net();
    return found ? 0 : -ENODEV;
}

static bool netlink_filter_tap(const struct sk_buff *skb)
{
    switch (skb->sk->sk_protocol) {
    case 0:
    case 2:
    case 4:
    case 5:
    case 6:
    case 10:
    case 12:
    case 16:
        return true;
    }
    return false;
}

static int __netlink_deliver_tap_skb(struct sk_buff *skb, struct net_device *dev)
{
    struct sock *sk = skb->sk;
    int ret = -ENOMEM;
    if (!net_eq(dev_net(dev), sock_net(sk)))
        return 0;
    dev_hold(dev);
    struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (nskb) {
        nskb->dev = dev;
        nskb->protocol = cpu_to_be16((u16)sk->sk_protocol);
        nskb->pkt_type = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
        skb_reset_network_header(nskb);
        ret = dev_queue_xmit(nskb);
        if (unlikely(ret > 0))
            ret = net_xmit_errno(ret);
    }
    dev_put(dev);
    return ret;
}

static void __netlink_deliver_tap(struct sk_buff *skb, struct netlink_tap_net *nn)
{
    if (!netlink_filter_tap(skb))
        return;
    struct netlink_tap *tmp;
    list_for_each_entry_rcu(tmp, &nn->netlink_tap_all, list)
    {
        if (unlikely(__netlink_deliver_tap_skb(skb, tmp->dev)))
            break;
    }
}

void netlink_deliver_tap(struct net *net, struct sk_buff *skb)
{
    struct netlink_tap_net *nn = tap_net(net);
    rcu_read_lock();
    if (unlikely(!list_empty(&nn->netlink_tap_all)))
        __netlink_deliver_tap(skb, nn);
    rcu_read_unlock();
}

int netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb)
{
    if (!(netlink_is_kernel(dst) && netlink_is_kernel(src)))
        netlink_deliver_tap(sock_net(dst), skb);
    return 0;
}

static int netlink_tap_init_net(struct net *net)
{
    struct netlink_tap_net *nn = tap_net(net);
    INIT_LIST_HEAD(&nn->netlink_tap_all);
    mutex_init(&nn->netlink_tap_lock);
    return 0;
}

static struct pernet_operations netlink_tap_net_ops = {
    .init = netlink_tap_init_net,
    .id = &netlink_tap_net_id,
    .size = sizeof(struct netlink_tap_net),
};

void netlink_tap_init(void) { register_pernet_subsys(&netlink_tap_net_ops); }

// ---- /proc/net/netlink ----

static int netlink_seq_show(struct seq_file *seq, void *v)
{
    struct net *net = seq_file_net(seq);
    seq_puts(seq, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
    for (int i = 0; i < MAX_LINKS; i++) {
        struct rhashtable_iter hti;
        rhashtable_walk_enter(&nl_table[i].hash, &hti);
        rhashtable_walk_start(&hti);
        for (;;) {
            struct netlink_sock *nlk = (struct netlink_sock *)rhashtable_walk_next(&hti);
            if (IS_ERR(nlk)) {
                if (PTR_ERR(nlk) == -EAGAIN)
                    continue;
                break;
            }
            if (!nlk)
                break;
            struct sock *s = &nlk->sk;
            if (!net_eq(sock_net(s), net))
                continue;
            seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", s, s->sk_protocol, nlk->portid,
                       nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s),
                       READ_ONCE(nlk->cb_running), refcount_read(&s->sk_refcnt), atomic_read(&s->sk_drops),
                       sock_i_ino(s));
        }
        rhashtable_walk_stop(&hti);
        rhashtable_walk_exit(&hti);
    }
    return 0;
}

static int netlink_net_init(struct net *net)
{
    if (!proc_create_net_single("netlink", 0444, net->proc_net, netlink_seq_show, nullptr))
        return -ENOMEM;
    return 0;
}

static void netlink_net_exit(struct net *net) { remove_proc_subtree("netlink", net->proc_net); }

static struct pernet_operations netlink_net_ops = {
    .init = netlink_net_init,
    .exit = netlink_net_exit,
};

int netlink_proc_init(void) { return register_pernet_subsys(&netlink_net_ops); }
