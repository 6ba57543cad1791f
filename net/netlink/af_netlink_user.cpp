// Netlink sockets as user space sees them: creation, binding and automatic
// port ids, connect, options, send and receive, release and the family's
// registration at boot.
#include "af_netlink.h"
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/init.h>
#include <norix/kmod.h>
#include <norix/module.h>
#include <norix/net_namespace.h>
#include <norix/pid.h>
#include <norix/printk.h>
#include <norix/random.h>
#include <norix/rtnetlink.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/uaccess.h>
#include <norix/uio.h>
#include <net/rtnetlink.h>
#include <net/scm.h>

atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

struct proto netlink_proto = {
    .name = "NETLINK",
    .owner = nullptr,
    .obj_size = sizeof(struct netlink_sock),
};

static inline bool netlink_allowed(const struct socket *sock, unsigned int flag)
{
    return (nl_table[sock->sk->sk_protocol].flags & flag) || ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

void netlink_sock_destruct(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->cb_running) {
        if (nlk->cb.done)
            nlk->cb.done(&nlk->cb);
        module_put(nlk->cb.module);
        kfree_skb(nlk->cb.skb);
    }
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Freeing alive netlink socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc) != 1 && refcount_read(&sk->sk_wmem_alloc) != 0);
    WARN_ON(nlk->groups);
}

int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol, int kern)
{
    sock->ops = &netlink_ops;
    struct sock *sk = sk_alloc(net, PF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
    if (!sk)
        return -ENOMEM;
    sock_init_data(sock, sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    if (cb_mutex) {
        nlk->cb_mutex = cb_mutex;
    } else {
        nlk->cb_mutex = &nlk->cb_def_mutex;
        mutex_init(nlk->cb_mutex);
    }
    init_waitqueue_head(&nlk->wait);
    sk->sk_destruct = netlink_sock_destruct;
    sk->sk_protocol = protocol;
    return 0;
}

static int netlink_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    struct module *module = nullptr;
    struct mutex *cb_mutex;
    int (*bind)(struct net *net, int group);
    void (*unbind)(struct net *net, int group);
    void (*release)(struct sock *sock, unsigned long *groups);
    int err = 0;

    sock->state = SS_UNCONNECTED;
    if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= MAX_LINKS)
        return -EPROTONOSUPPORT;

    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        netlink_unlock_table();
        request_module("net-pf-%d-proto-%d", PF_NETLINK, protocol);
        netlink_lock_table();
    }
    if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
        module = nl_table[protocol].module;
    else
        err = -EPROTONOSUPPORT;
    cb_mutex = nl_table[protocol].cb_mutex;
    bind = nl_table[protocol].bind;
    unbind = nl_table[protocol].unbind;
    release = nl_table[protocol].release;
    netlink_unlock_table();
    if (err < 0)
        return err;

    err = __netlink_create(net, sock, cb_mutex, protocol, kern);
    if (err < 0) {
        module_put(module);
        return err;
    }
    sock_prot_inuse_add(net, &netlink_proto, 1);
    struct netlink_sock *nlk = nlk_sk(sock->sk);
    nlk->module = module;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    nlk->netlink_release = release;
    return 0;
}

static void deferred_put_nlk_sk(struct rcu_head *head)
{
    struct netlink_sock *nlk = container_of(head, struct netlink_sock, rcu);
    struct sock *sk = &nlk->sk;
    kfree(nlk->groups);
    nlk->groups = nullptr;
    if (!refcount_dec_and_test(&sk->sk_refcnt))
        return;
    // A running dump's done callback may sleep: run it from process context.
    if (nlk->cb_running && nlk->cb.done) {
        schedule_work(&nlk->work);
        return;
    }
    sk_free(sk);
}

static void netlink_sock_destruct_work(struct work_struct *work)
{
    struct netlink_sock *nlk = container_of(work, struct netlink_sock, work);
    sk_free(&nlk->sk);
}

static int netlink_release(struct socket *sock)
{
    struct sock *sk = sock->sk;
    if (!sk)
        return 0;
    struct netlink_sock *nlk = nlk_sk(sk);

    if (nlk->bound || netlink_is_kernel(sk)) {
        struct netlink_table *table = &nl_table[sk->sk_protocol];
        if (!rhashtable_remove_fast(&table->hash, &nlk->node, netlink_rhashtable_params))
            WARN_ON(refcount_dec_and_test(&sk->sk_refcnt));
    }

    netlink_table_grab();
    if (nlk->subscriptions) {
        netlink_update_subscriptions(sk, 0);
        netlink_update_listeners(sk);
    }
    if (sk->sk_protocol == NETLINK_GENERIC)
        atomic_inc(&genl_sk_destructing_cnt);
    netlink_table_ungrab();

    sock_orphan(sk);

    if (nlk->netlink_release)
        nlk->netlink_release(sk, nlk->groups);
    if (nlk->netlink_unbind && nlk->groups) {
        for (u32 i = 0; i < nlk->ngroups; i++)
            if (test_bit(i, nlk->groups))
                nlk->netlink_unbind(sock_net(sk), i + 1);
    }
    if (sk->sk_protocol == NETLINK_GENERIC && atomic_dec_return(&genl_sk_destructing_cnt) == 0)
        wake_up(&genl_sk_destructing_waitq);

    sock->sk = nullptr;
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);

    if (nlk->portid && nlk->bound)
        netlink_notify_release(sock_net(sk), nlk->portid, sk->sk_protocol);

    module_put(nlk->module);

    if (netlink_is_kernel(sk)) {
        netlink_table_grab();
        BUG_ON(nl_table[sk->sk_protocol].registered == 0);
        if (--nl_table[sk->sk_protocol].registered == 0) {
            struct listeners *old = nl_table[sk->sk_protocol].listeners;
            RCU_INIT_POINTER(nl_table[sk->sk_protocol].listeners, nullptr);
            kfree_rcu(old, rcu);
            nl_table[sk->sk_protocol].module = nullptr;
            nl_table[sk->sk_protocol].bind = nullptr;
            nl_table[sk->sk_protocol].unbind = nullptr;
            nl_table[sk->sk_protocol].release = nullptr;
            nl_table[sk->sk_protocol].flags = 0;
            nl_table[sk->sk_protocol].registered = 0;
        }
        netlink_table_ungrab();
    }

    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    // Kernel sockets hold no namespace reference; park them in the initial
    // namespace so the deferred free never reads a dead one.
    if (!sk->sk_net_refcnt && !net_eq(sock_net(sk), &init_net))
        sock_net_set(sk, &init_net);
    call_rcu(&nlk->rcu, deferred_put_nlk_sk);
    return 0;
}

static int netlink_autobind(struct socket *sock)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct netlink_table *table = &nl_table[sk->sk_protocol];
    s32 portid = task_tgid_vnr(current);
    static s32 rover = -4096;
    bool ok;
    int err;

retry:
    rcu_read_lock();
    ok = !__netlink_lookup(table, portid, net);
    rcu_read_unlock();
    if (!ok) {
        // Taken: fall back to negative ids, starting at a random point.
        if (rover == -4096) {
            u32 lo, hi;
            do {
                u64 m = (u64)get_random_u32() * 0x7FFFF000ULL;
                lo = (u32)m;
                hi = (u32)(m >> 32);
            } while (lo < 0x2000);
            rover = (s32)(hi + 0x80000000U);
        } else if (rover > -4097) {
            rover = -4097;
        }
        portid = rover--;
        goto retry;
    }

    err = netlink_insert(sk, portid);
    if (err == -EADDRINUSE)
        goto retry;
    // Another thread bound the socket meanwhile: that is fine too.
    if (err == -EBUSY)
        err = 0;
    return err;
}

static int netlink_realloc_groups(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    unsigned int groups;
    unsigned long *new_groups;
    int err = 0;

    netlink_table_grab();
    groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
        goto out_unlock;
    }
    if (nlk->ngroups >= groups)
        goto out_unlock;
    new_groups = (unsigned long *)krealloc(nlk->groups, netlink_group_mask_words(groups) * sizeof(unsigned long),
                                           GFP_ATOMIC);
    if (new_groups == nullptr) {
        err = -ENOMEM;
        goto out_unlock;
    }
    memset((char *)new_groups + netlink_group_mask_words(nlk->ngroups) * sizeof(unsigned long), 0,
           (netlink_group_mask_words(groups) - netlink_group_mask_words(nlk->ngroups)) * sizeof(unsigned long));
    nlk->groups = new_groups;
    nlk->ngroups = groups;
out_unlock:
    netlink_table_ungrab();
    return err;
}

static void netlink_undo_bind(int group, long unsigned int groups, struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!nlk->netlink_unbind)
        return;
    for (int undo = 0; undo < group; undo++)
        if (test_bit(undo, &groups))
            nlk->netlink_unbind(sock_net(sk), undo + 1);
}

static int netlink_bind(struct socket *sock, struct sockaddr *addr, int addr_len)
{
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;
    int err = 0;
    unsigned long groups;
    bool bound;

    if (addr_len < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;
    if (nladdr->nl_family != AF_NETLINK)
        return -EINVAL;
    groups = nladdr->nl_groups;

    if (groups) {
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
    }
    if (nlk->ngroups < BITS_PER_LONG)
        groups &= (1UL << nlk->ngroups) - 1;

    bound = READ_ONCE(nlk->bound);
    if (bound) {
        smp_rmb();
        if (nladdr->nl_pid != nlk->portid)
            return -EINVAL;
    }

    if (nlk->netlink_bind && groups) {
        for (int group = 0; group < (int)nlk->ngroups && group < BITS_PER_LONG; group++) {
            if (!test_bit(group, &groups))
                continue;
            err = nlk->netlink_bind(net, group + 1);
            if (!err)
                continue;
            netlink_undo_bind(group, groups, sk);
            return err;
        }
    }

    // Hooks and inserts may sleep: hold the table as a sleeping reader.
    netlink_lock_table();
    if (!bound) {
        err = nladdr->nl_pid ? netlink_insert(sk, nladdr->nl_pid) : netlink_autobind(sock);
        if (err) {
            netlink_undo_bind(nlk->ngroups, groups, sk);
            goto unlock;
        }
    }

    if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0]))
        goto unlock;
    netlink_unlock_table();

    netlink_table_grab();
    netlink_update_subscriptions(sk, nlk->subscriptions + hweight32(groups) - hweight32(nlk->groups[0] & 0xffffffffUL));
    nlk->groups[0] = (nlk->groups[0] & ~0xffffffffUL) | groups;
    netlink_update_listeners(sk);
    netlink_table_ungrab();
    return 0;

unlock:
    netlink_unlock_table();
    return err;
}

static int netlink_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
    int err = 0;
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;

    if (alen < (int)sizeof(addr->sa_family))
        return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        WRITE_ONCE(sk->sk_state, NETLINK_UNCONNECTED);
        WRITE_ONCE(nlk->dst_portid, 0);
        WRITE_ONCE(nlk->dst_group, 0);
        return 0;
    }
    if (addr->sa_family != AF_NETLINK)
        return -EINVAL;
    if (alen < (int)sizeof(struct sockaddr_nl))
        return -EINVAL;
    if ((nladdr->nl_groups || nladdr->nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
        return -EPERM;
    if (!READ_ONCE(nlk->bound))
        err = netlink_autobind(sock);
    if (err == 0) {
        WRITE_ONCE(sk->sk_state, NETLINK_CONNECTED);
        WRITE_ONCE(nlk->dst_portid, nladdr->nl_pid);
        WRITE_ONCE(nlk->dst_group, ffs(nladdr->nl_groups));
    }
    return err;
}

static int netlink_getname(struct socket *sock, struct sockaddr *addr, int peer)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *nladdr = (struct sockaddr_nl *)addr;

    nladdr->nl_family = AF_NETLINK;
    nladdr->nl_pad = 0;
    if (peer) {
        nladdr->nl_pid = READ_ONCE(nlk->dst_portid);
        nladdr->nl_groups = netlink_group_mask(READ_ONCE(nlk->dst_group));
    } else {
        nladdr->nl_pid = READ_ONCE(nlk->portid);
        netlink_lock_table();
        nladdr->nl_groups = nlk->groups ? (u32)nlk->groups[0] : 0;
        netlink_unlock_table();
    }
    return sizeof(*nladdr);
}

static int netlink_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -ENOIOCTLCMD; }

static int netlink_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    unsigned int val = 0;
    unsigned int nr = -1;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
        return -EFAULT;

    switch (optname) {
    case NETLINK_PKTINFO:
        nr = NETLINK_F_RECV_PKTINFO;
        break;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: {
        int err;
        if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV))
            return -EPERM;
        err = netlink_realloc_groups(sk);
        if (err)
            return err;
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
            err = nlk->netlink_bind(sock_net(sk), val);
            if (err)
                return err;
        }
        netlink_table_grab();
        netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
        netlink_table_ungrab();
        if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind)
            nlk->netlink_unbind(sock_net(sk), val);
        return 0;
    }
    case NETLINK_BROADCAST_ERROR:
        nr = NETLINK_F_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        nr = NETLINK_F_RECV_NO_ENOBUFS;
        if (val) {
            clear_bit(NETLINK_S_CONGESTED, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        }
        break;
    case NETLINK_LISTEN_ALL_NSID:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
            return -EPERM;
        nr = NETLINK_F_LISTEN_ALL_NSID;
        break;
    case NETLINK_CAP_ACK:
        nr = NETLINK_F_CAP_ACK;
        break;
    case NETLINK_EXT_ACK:
        nr = NETLINK_F_EXT_ACK;
        break;
    case NETLINK_GET_STRICT_CHK:
        nr = NETLINK_F_STRICT_CHK;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (val)
        set_bit(nr, &nlk->flags);
    else
        clear_bit(nr, &nlk->flags);
    return 0;
}

static int netlink_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    unsigned int flag;
    int len, val;

    if (level != SOL_NETLINK)
        return -ENOPROTOOPT;
    if (get_user(len, optlen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    switch (optname) {
    case NETLINK_PKTINFO:
        flag = NETLINK_F_RECV_PKTINFO;
        break;
    case NETLINK_BROADCAST_ERROR:
        flag = NETLINK_F_BROADCAST_SEND_ERROR;
        break;
    case NETLINK_NO_ENOBUFS:
        flag = NETLINK_F_RECV_NO_ENOBUFS;
        break;
    case NETLINK_CAP_ACK:
        flag = NETLINK_F_CAP_ACK;
        break;
    case NETLINK_EXT_ACK:
        flag = NETLINK_F_EXT_ACK;
        break;
    case NETLINK_GET_STRICT_CHK:
        flag = NETLINK_F_STRICT_CHK;
        break;
    case NETLINK_LIST_MEMBERSHIPS: {
        int pos, idx, shift, err = 0;
        netlink_lock_table();
        for (pos = 0; pos * 8 < (int)nlk->ngroups; pos += sizeof(u32)) {
            if (len - pos < (int)sizeof(u32))
                break;
            idx = pos / sizeof(unsigned long);
            shift = (pos % sizeof(unsigned long)) * 8;
            if (put_user((u32)(nlk->groups[idx] >> shift), (u32 *)(optval + pos))) {
                err = -EFAULT;
                break;
            }
        }
        if (put_user(ALIGN(BITS_TO_BYTES(nlk->ngroups), sizeof(u32)), optlen))
            err = -EFAULT;
        netlink_unlock_table();
        return err;
    }
    default:
        return -ENOPROTOOPT;
    }

    if (len < (int)sizeof(int))
        return -EINVAL;
    len = sizeof(int);
    val = test_bit(flag, &nlk->flags);
    if (put_user(len, optlen) || copy_to_user(optval, &val, len))
        return -EFAULT;
    return 0;
}

static void netlink_cmsg_recv_pktinfo(struct msghdr *msg, struct sk_buff *skb)
{
    struct nl_pktinfo info = {.group = NETLINK_CB(skb).dst_group};
    put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(info), &info);
}

static void netlink_cmsg_listen_all_nsid(struct sock *sk, struct msghdr *msg, struct sk_buff *skb)
{
    if (!NETLINK_CB(skb).nsid_is_set)
        return;
    put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(int), &NETLINK_CB(skb).nsid);
}

// The sender's credentials as a control message, for readers that ask.
static void netlink_recv_creds(struct socket *sock, struct msghdr *msg, const struct netlink_creds *creds)
{
    bool want = test_bit(SOCK_PASSCRED, &sock->flags);
    if (!msg->msg_control) {
        if (want || test_bit(SOCK_PASSPIDFD, &sock->flags))
            msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    if (want) {
        struct user_namespace *ns = current_user_ns();
        struct ucred ucreds = {
            .pid = creds->pid,
            .uid = from_kuid_munged(ns, creds->uid),
            .gid = from_kgid_munged(ns, creds->gid),
        };
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
    }
}

static int netlink_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
    u32 dst_portid;
    u32 dst_group;
    struct sk_buff *skb;
    int err;
    u32 netlink_skb_flags = 0;

    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (len == 0) {
        pr_warn_once("Zero length message leads to an empty skb\n");
        return -ENODATA;
    }
    // The sender as it is, unless its control messages claim other
    // credentials (which the socket core checks).
    struct scm_cookie scm = {};
    scm.creds.pid = task_tgid_vnr(current);
    scm.creds.uid = current_uid();
    scm.creds.gid = current_gid();
    if (msg->msg_controllen) {
        err = __scm_send(sock, msg, &scm);
        if (err < 0) {
            scm_destroy(&scm);
            return err;
        }
    }
    if (msg->msg_namelen) {
        err = -EINVAL;
        if (msg->msg_namelen < (int)sizeof(struct sockaddr_nl))
            goto out;
        if (addr->nl_family != AF_NETLINK)
            goto out;
        dst_portid = addr->nl_pid;
        dst_group = ffs(addr->nl_groups);
        err = -EPERM;
        if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND))
            goto out;
        netlink_skb_flags |= NETLINK_SKB_DST;
    } else {
        dst_portid = READ_ONCE(nlk->dst_portid);
        dst_group = READ_ONCE(nlk->dst_group);
    }

    if (!READ_ONCE(nlk->bound)) {
        err = netlink_autobind(sock);
        if (err)
            goto out;
    } else {
        smp_rmb();
    }

    err = -EMSGSIZE;
    if (len > (size_t)sk->sk_sndbuf - 32)
        goto out;
    err = -ENOBUFS;
    skb = alloc_skb(len, GFP_KERNEL);
    if (skb == nullptr)
        goto out;

    NETLINK_CB(skb).portid = nlk->portid;
    NETLINK_CB(skb).dst_group = dst_group;
    NETLINK_CB(skb).creds.pid = scm.creds.pid;
    NETLINK_CB(skb).creds.uid = scm.creds.uid;
    NETLINK_CB(skb).creds.gid = scm.creds.gid;
    NETLINK_CB(skb).flags = netlink_skb_flags;

    err = -EFAULT;
    if (copy_from_iter(skb_put(skb, len), len, &msg->msg_iter) != len) {
        kfree_skb(skb);
        goto out;
    }

    if (dst_group) {
        refcount_inc(&skb->users);
        netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
    }
    err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
out:
    scm_destroy(&scm);
    return err;
}

static int netlink_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags)
{
    struct sock *sk = sock->sk;
    struct netlink_sock *nlk = nlk_sk(sk);
    size_t copied, max_recvmsg_len;
    struct netlink_creds creds;
    struct sk_buff *skb;
    int err, ret;

    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    copied = 0;
    skb = skb_recv_datagram(sk, flags, &err);
    if (skb == nullptr)
        goto out;

    // Remember the largest buffer offered, so later dump batches fill it.
    max_recvmsg_len = max(READ_ONCE(nlk->max_recvmsg_len), len);
    max_recvmsg_len = min_t(size_t, max_recvmsg_len, NETLINK_MAX_RECVMSG_LEN);
    WRITE_ONCE(nlk->max_recvmsg_len, max_recvmsg_len);

    copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // Netlink messages are always linear.
    err = copy_to_iter(skb->data, copied, &msg->msg_iter) == copied ? 0 : -EFAULT;

    if (msg->msg_name) {
        struct sockaddr_nl *addr = (struct sockaddr_nl *)msg->msg_name;
        addr->nl_family = AF_NETLINK;
        addr->nl_pad = 0;
        addr->nl_pid = NETLINK_CB(skb).portid;
        addr->nl_groups = netlink_group_mask(NETLINK_CB(skb).dst_group);
        msg->msg_namelen = sizeof(*addr);
    }
    if (test_bit(NETLINK_F_RECV_PKTINFO, &nlk->flags))
        netlink_cmsg_recv_pktinfo(msg, skb);
    if (test_bit(NETLINK_F_LISTEN_ALL_NSID, &nlk->flags))
        netlink_cmsg_listen_all_nsid(sk, msg, skb);

    creds = NETLINK_CB(skb).creds;
    if (flags & MSG_TRUNC)
        copied = skb->len;

    skb_free_datagram(sk, skb);

    if (READ_ONCE(nlk->cb_running) && atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf / 2) {
        ret = netlink_dump(sk, false);
        if (ret) {
            WRITE_ONCE(sk->sk_err, -ret);
            sk_error_report(sk);
        }
    }
    netlink_recv_creds(sock, msg, &creds);
out:
    if (skb_queue_empty(&sk->sk_receive_queue))
        clear_bit(NETLINK_S_CONGESTED, &nlk->state);
    if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
        wake_up_interruptible(&nlk->wait);
    return err ? err : copied;
}

const struct proto_ops netlink_ops = {
    .family = PF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = netlink_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
};

static const struct net_proto_family netlink_family_ops = {
    .family = PF_NETLINK,
    .create = netlink_create,
    .owner = nullptr,
};

void netlink_tap_init(void);
int netlink_proc_init(void);

static int __init netlink_proto_init(void)
{
    int err = proto_register(&netlink_proto, 0);
    if (err)
        goto out;

    nl_table = (struct netlink_table *)kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL);
    if (!nl_table)
        goto panic;
    for (int i = 0; i < MAX_LINKS; i++) {
        if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0) {
            while (--i > 0)
                rhashtable_destroy(&nl_table[i].hash);
            kfree(nl_table);
            goto panic;
        }
    }

    // User-to-user messaging needs no kernel socket: register it by hand.
    {
        struct listeners *listeners =
            (struct listeners *)kzalloc(sizeof(*listeners) + netlink_group_mask_words(32) * sizeof(unsigned long),
                                        GFP_KERNEL);
        if (!listeners)
            panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
        netlink_table_grab();
        nl_table[NETLINK_USERSOCK].groups = 32;
        rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, listeners);
        nl_table[NETLINK_USERSOCK].module = nullptr;
        nl_table[NETLINK_USERSOCK].registered = 1;
        nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
        netlink_table_ungrab();
    }

    sock_register(&netlink_family_ops);
    netlink_proc_init();
    netlink_tap_init();
    rtnetlink_init();
out:
    return err;
panic:
    panic("netlink_init: Cannot allocate nl_table\n");
}
core_initcall_sync(netlink_proto_init);
