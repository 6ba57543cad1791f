// Packet sockets: creation, the tap registered with the device layer,
// binding, device events, link-layer memberships, names and ioctls.
//
// A socket is hooked (its tap registered, PACKET_SOCK_RUNNING) or not; the
// running bit, num, the tap's type and device, ifindex and cached_dev
// change only under bind_lock. Receive handlers run under RCU and the
// socket holds a reference while hooked, so removing a tap frees nothing.
#include "internal.h"
#include <norix/rculist.h>
#include <norix/capability.h>
#include <norix/etherdevice.h>
#include <norix/init.h>
#include <norix/net_namespace.h>
#include <norix/printk.h>
#include <norix/proc_fs.h>
#include <norix/seq_file_net.h>
#include <norix/rtnetlink.h>
#include <net/rtnetlink.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/timekeeping.h>
#include <norix/uaccess.h>

unsigned int packet_net_id;

static struct proto packet_proto = {
    .obj_size = sizeof(struct packet_sock),
    .owner = nullptr,
    .name = "PACKET",
};

struct net_device *packet_cached_dev_get(struct packet_sock *po)
{
    rcu_read_lock();
    struct net_device *dev = rcu_dereference(po->cached_dev);
    if (dev)
        dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

static void packet_cached_dev_assign(struct packet_sock *po, struct net_device *dev)
{
    rcu_assign_pointer(po->cached_dev, dev);
}

static void packet_cached_dev_reset(struct packet_sock *po) { RCU_INIT_POINTER(po->cached_dev, nullptr); }

void __register_prot_hook(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);

    if (packet_sock_flag(po, PACKET_SOCK_RUNNING))
        return;
    dev_add_pack(&po->prot_hook);
    sock_hold(sk);
    packet_sock_flag_set(po, PACKET_SOCK_RUNNING, true);
}

static void register_prot_hook(struct sock *sk)
{
    lockdep_assert_held(&pkt_sk(sk)->bind_lock);
    __register_prot_hook(sk);
}

void __unregister_prot_hook(struct sock *sk, bool sync)
{
    struct packet_sock *po = pkt_sk(sk);

    lockdep_assert_held(&po->bind_lock);
    packet_sock_flag_set(po, PACKET_SOCK_RUNNING, false);
    __dev_remove_pack(&po->prot_hook);
    __sock_put(sk);

    if (sync) {
        // No receive path may still be on the old tap when a rebind
        // changes it.
        spin_unlock(&po->bind_lock);
        synchronize_net();
        spin_lock(&po->bind_lock);
    }
}

static void unregister_prot_hook(struct sock *sk, bool sync)
{
    if (packet_sock_flag(pkt_sk(sk), PACKET_SOCK_RUNNING))
        __unregister_prot_hook(sk, sync);
}

static void packet_sock_destruct(struct sock *sk)
{
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("af_packet: Attempt to release alive packet socket: %p\n", sk);
        return;
    }
}

static int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    __be16 proto = (__be16)protocol;

    if (!ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
    if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
        return -ESOCKTNOSUPPORT;

    sock->state = SS_UNCONNECTED;
    struct sock *sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto, kern);
    if (!sk)
        return -ENOBUFS;

    sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
    sock_init_data(sock, sk);

    struct packet_sock *po = pkt_sk(sk);
    init_completion(&po->skb_completion);
    sk->sk_family = PF_PACKET;
    po->num = proto;
    packet_cached_dev_reset(po);
    sk->sk_destruct = packet_sock_destruct;
    spin_lock_init(&po->bind_lock);
    mutex_init(&po->pg_vec_lock);
    po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
    po->prot_hook.af_packet_priv = sk;
    po->prot_hook.af_packet_net = sock_net(sk);

    if (proto) {
        po->prot_hook.type = proto;
        __register_prot_hook(sk);
    }

    mutex_lock(&packet_net(net)->sklist_lock);
    // The list's link holds a reference.
    sock_hold(sk);
    hlist_add_head_rcu(&sk->sk_node, &packet_net(net)->sklist);
    mutex_unlock(&packet_net(net)->sklist_lock);
    sock_prot_inuse_add(net, &packet_proto, 1);
    return 0;
}

static int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
        break;
    }
    return 0;
}

static void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp)
{
    struct packet_mclist *ml;

    while ((ml = *mlp) != nullptr) {
        if (ml->ifindex == dev->ifindex) {
            packet_dev_mc(dev, ml, -1);
            *mlp = ml->next;
            kfree(ml);
        } else {
            mlp = &ml->next;
        }
    }
}

static bool packet_mc_match(const struct packet_mclist *ml, const struct packet_mreq_max *mreq)
{
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
           memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

int packet_mc_add(struct sock *sk, struct packet_mreq_max *mreq)
{
    struct packet_sock *po = pkt_sk(sk);
    int err;

    rtnl_lock();
    err = -ENODEV;
    struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    struct packet_mclist *ml, *i;
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    err = -ENOBUFS;
    i = (struct packet_mclist *)kmalloc(sizeof(*i), GFP_KERNEL);
    if (!i)
        goto done;

    err = 0;
    for (ml = po->mclist; ml; ml = ml->next) {
        if (packet_mc_match(ml, mreq)) {
            ml->count++;
            kfree(i);
            goto done;
        }
    }

    i->type = mreq->mr_type;
    i->ifindex = mreq->mr_ifindex;
    i->alen = mreq->mr_alen;
    memcpy(i->addr, mreq->mr_address, i->alen);
    memset(i->addr + i->alen, 0, sizeof(i->addr) - i->alen);
    i->count = 1;
    i->next = po->mclist;
    po->mclist = i;
    err = packet_dev_mc(dev, i, 1);
    if (err) {
        po->mclist = i->next;
        kfree(i);
    }
done:
    rtnl_unlock();
    return err;
}

int packet_mc_drop(struct sock *sk, struct packet_mreq_max *mreq)
{
    struct packet_mclist *ml, **mlp;

    rtnl_lock();
    for (mlp = &pkt_sk(sk)->mclist; (ml = *mlp) != nullptr; mlp = &ml->next) {
        if (packet_mc_match(ml, mreq)) {
            if (--ml->count == 0) {
                *mlp = ml->next;
                struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
                if (dev)
                    packet_dev_mc(dev, ml, -1);
                kfree(ml);
            }
            break;
        }
    }
    rtnl_unlock();
    return 0;
}

static void packet_flush_mclist(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    struct packet_mclist *ml;

    if (!po->mclist)
        return;
    rtnl_lock();
    while ((ml = po->mclist) != nullptr) {
        po->mclist = ml->next;
        struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
        if (dev)
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

static int packet_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;

    struct net *net = sock_net(sk);
    struct packet_sock *po = pkt_sk(sk);

    mutex_lock(&packet_net(net)->sklist_lock);
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init_rcu(&sk->sk_node);
        __sock_put(sk);
    }
    mutex_unlock(&packet_net(net)->sklist_lock);
    sock_prot_inuse_add(net, sk->sk_prot, -1);

    spin_lock(&po->bind_lock);
    unregister_prot_hook(sk, false);
    packet_cached_dev_reset(po);
    if (po->prot_hook.dev) {
        if (po->prot_hook.dev)
        dev_put(po->prot_hook.dev);
        po->prot_hook.dev = nullptr;
    }
    spin_unlock(&po->bind_lock);

    packet_flush_mclist(sk);

    synchronize_net();
    sock_orphan(sk);
    sock->sk = nullptr;
    skb_queue_purge(&sk->sk_receive_queue);
    sock_put(sk);
    return 0;
}

static int packet_do_bind(struct sock *sk, const char *name, int ifindex, __be16 proto)
{
    struct packet_sock *po = pkt_sk(sk);
    struct net_device *dev = nullptr;
    bool unlisted = false;
    bool need_rehook;
    int ret = 0;

    lock_sock(sk);
    spin_lock(&po->bind_lock);
    if (!proto)
        proto = po->num;

    rcu_read_lock();
    if (name) {
        dev = dev_get_by_name_rcu(sock_net(sk), name);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
    } else if (ifindex) {
        dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
        if (!dev) {
            ret = -ENODEV;
            goto out_unlock;
        }
    }

    need_rehook = po->prot_hook.type != proto || po->prot_hook.dev != dev;
    if (need_rehook) {
        if (packet_sock_flag(po, PACKET_SOCK_RUNNING)) {
            rcu_read_unlock();
            // A device coming up meanwhile must not re-register the old tap.
            WRITE_ONCE(po->num, 0);
            __unregister_prot_hook(sk, true);
            rcu_read_lock();
            if (dev)
                unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
        }

        WRITE_ONCE(po->num, proto);
        po->prot_hook.type = proto;
        if (po->prot_hook.dev)
        dev_put(po->prot_hook.dev);

        if (unlikely(unlisted)) {
            po->prot_hook.dev = nullptr;
            WRITE_ONCE(po->ifindex, -1);
            packet_cached_dev_reset(po);
        } else {
            if (dev)
                dev_hold(dev);
            po->prot_hook.dev = dev;
            WRITE_ONCE(po->ifindex, dev ? dev->ifindex : 0);
            packet_cached_dev_assign(po, dev);
        }
    }

    if (proto == 0 || !need_rehook)
        goto out_unlock;

    if (!unlisted && (!dev || (dev->flags & IFF_UP))) {
        register_prot_hook(sk);
    } else {
        // The bind itself succeeds; the socket learns of the down device
        // through its pending error.
        sk->sk_err = ENETDOWN;
        if (!sock_flag(sk, SOCK_DEAD))
            sk_error_report(sk);
    }

out_unlock:
    rcu_read_unlock();
    spin_unlock(&po->bind_lock);
    release_sock(sk);
    return ret;
}

static int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    char name[sizeof(uaddr->sa_data) + 1];

    if (addr_len != sizeof(struct sockaddr))
        return -EINVAL;
    // The name is not necessarily terminated.
    memcpy(name, uaddr->sa_data, sizeof(uaddr->sa_data));
    name[sizeof(uaddr->sa_data)] = 0;
    return packet_do_bind(sock->sk, name, 0, 0);
}

static int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;

    if (addr_len < (int)sizeof(struct sockaddr_ll))
        return -EINVAL;
    if (sll->sll_family != AF_PACKET)
        return -EINVAL;
    return packet_do_bind(sock->sk, nullptr, sll->sll_ifindex, sll->sll_protocol);
}

static int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int peer)
{
    struct sock *sk = sock->sk;

    if (peer)
        return -EOPNOTSUPP;
    uaddr->sa_family = AF_PACKET;
    memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(pkt_sk(sk)->ifindex));
    if (dev)
        strscpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
    rcu_read_unlock();
    return sizeof(*uaddr);
}

static int packet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
    struct sock *sk = sock->sk;
    struct packet_sock *po = pkt_sk(sk);
    struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;
    int ifindex;

    if (peer)
        return -EOPNOTSUPP;

    ifindex = READ_ONCE(po->ifindex);
    sll->sll_family = AF_PACKET;
    sll->sll_ifindex = ifindex;
    sll->sll_protocol = READ_ONCE(po->num);
    sll->sll_pkttype = 0;
    rcu_read_lock();
    struct net_device *dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
    if (dev) {
        sll->sll_hatype = dev->type;
        sll->sll_halen = dev->addr_len;
        // The caller's buffer has room for a whole sockaddr_storage.
        memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
    } else {
        sll->sll_hatype = 0;
        sll->sll_halen = 0;
    }
    rcu_read_unlock();
    return offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
}

static int packet_notifier(struct notifier_block *self, unsigned long msg, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    struct net *net = dev_net(dev);
    struct sock *sk;

    rcu_read_lock();
    for (struct hlist_node *n = rcu_dereference(hlist_first_rcu(&packet_net(net)->sklist)); n;
         n = rcu_dereference(hlist_next_rcu(n))) {
        sk = hlist_entry(n, struct sock, sk_node);
        struct packet_sock *po = pkt_sk(sk);

        switch (msg) {
        case NETDEV_UNREGISTER:
            if (po->mclist)
                packet_dev_mclist_delete(dev, &po->mclist);
            fallthrough;
        case NETDEV_DOWN:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (packet_sock_flag(po, PACKET_SOCK_RUNNING)) {
                    __unregister_prot_hook(sk, false);
                    sk->sk_err = ENETDOWN;
                    if (!sock_flag(sk, SOCK_DEAD))
                        sk_error_report(sk);
                }
                if (msg == NETDEV_UNREGISTER) {
                    packet_cached_dev_reset(po);
                    WRITE_ONCE(po->ifindex, -1);
                    if (po->prot_hook.dev)
        dev_put(po->prot_hook.dev);
                    po->prot_hook.dev = nullptr;
                }
                spin_unlock(&po->bind_lock);
            }
            break;
        case NETDEV_UP:
            if (dev->ifindex == po->ifindex) {
                spin_lock(&po->bind_lock);
                if (po->num)
                    register_prot_hook(sk);
                spin_unlock(&po->bind_lock);
            }
            break;
        }
    }
    rcu_read_unlock();
    return NOTIFY_DONE;
}

static int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;

    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return put_user(amount, (int *)arg);
    }
    case SIOCINQ: {
        int amount = 0;
        spin_lock_bh(&sk->sk_receive_queue.lock);
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
        spin_unlock_bh(&sk->sk_receive_queue.lock);
        return put_user(amount, (int *)arg);
    }
    default:
        // The address and route ioctls go to the IPv4 datagram socket,
        // which this system does not have yet.
        return -ENOIOCTLCMD;
    }
}

const struct proto_ops packet_ops_spkt = {
    .family = PF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
};

const struct proto_ops packet_ops = {
    .family = PF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
};

static const struct net_proto_family packet_family_ops = {
    .family = PF_PACKET,
    .create = packet_create,
    .owner = nullptr,
};

static struct notifier_block packet_netdev_notifier = {
    .notifier_call = packet_notifier,
};

static int packet_net_init(struct net *net)
{
    mutex_init(&packet_net(net)->sklist_lock);
    INIT_HLIST_HEAD(&packet_net(net)->sklist);
    if (!proc_create_net("packet", 0, net->proc_net, &packet_seq_ops, sizeof(struct seq_net_private)))
        return -ENOMEM;
    return 0;
}

static void packet_net_exit(struct net *net)
{
    remove_proc_entry("packet", net->proc_net);
    WARN_ON_ONCE(!hlist_empty(&packet_net(net)->sklist));
}

static struct pernet_operations packet_net_ops = {
    .init = packet_net_init,
    .exit = packet_net_exit,
    .id = &packet_net_id,
    .size = sizeof(struct netns_packet),
};

static int __init packet_init(void)
{
    int rc = register_pernet_subsys(&packet_net_ops);
    if (rc)
        return rc;
    rc = register_netdevice_notifier(&packet_netdev_notifier);
    if (rc)
        goto out_pernet;
    rc = proto_register(&packet_proto, 0);
    if (rc)
        goto out_notifier;
    rc = sock_register(&packet_family_ops);
    if (rc)
        goto out_proto;
    return 0;

out_proto:
    proto_unregister(&packet_proto);
out_notifier:
    unregister_netdevice_notifier(&packet_netdev_notifier);
out_pernet:
    unregister_pernet_subsys(&packet_net_ops);
    return rc;
}
device_initcall(packet_init);
