// Netlink core: the per-protocol tables and their lock, port look-up,
// unicast and multicast delivery with receive-buffer accounting, group
// listener masks, kernel sockets, taps and capability checks.
#include "af_netlink.h"
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/file.h>
#include <norix/interrupt.h>
#include <norix/jhash.h>
#include <norix/module.h>
#include <norix/net_namespace.h>
#include <norix/netdevice.h>
#include <norix/notifier.h>
#include <norix/printk.h>
#include <norix/rwlock.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/slab.h>

struct netlink_table *nl_table;
DEFINE_RWLOCK(nl_table_lock);
static atomic_t nl_table_users = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
static BLOCKING_NOTIFIER_HEAD(netlink_chain);

// Writers wait until no sleeping reader holds the table: readers that may
// sleep (bind hooks, module requests) only count themselves in.
void netlink_table_grab(void)
{
    write_lock_irq(&nl_table_lock);
    while (atomic_read(&nl_table_users)) {
        write_unlock_irq(&nl_table_lock);
        wait_event(nl_table_wait, atomic_read(&nl_table_users) == 0);
        write_lock_irq(&nl_table_lock);
    }
}

void netlink_table_ungrab(void)
{
    write_unlock_irq(&nl_table_lock);
    wake_up(&nl_table_wait);
}

void netlink_lock_table(void)
{
    unsigned long flags;
    read_lock_irqsave(&nl_table_lock, flags);
    atomic_inc(&nl_table_users);
    read_unlock_irqrestore(&nl_table_lock, flags);
}

void netlink_unlock_table(void)
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

// ---- Port hash ----

static void netlink_compare_arg_init(struct netlink_compare_arg *arg, struct net *net, u32 portid)
{
    memset(arg, 0, sizeof(*arg));
    arg->pnet = net;
    arg->portid = portid;
}

static u32 netlink_key_hash(const void *data, u32 len, u32 seed)
{
    return jhash2((const u32 *)data, sizeof(struct netlink_compare_arg) / sizeof(u32), seed);
}

static u32 netlink_hash(const void *data, u32 len, u32 seed)
{
    const struct netlink_sock *nlk = (const struct netlink_sock *)data;
    struct netlink_compare_arg arg;
    netlink_compare_arg_init(&arg, sock_net(&nlk->sk), nlk->portid);
    return netlink_key_hash(&arg, len, seed);
}

static int netlink_compare(struct rhashtable_compare_arg *arg, const void *ptr)
{
    const struct netlink_compare_arg *x = (const struct netlink_compare_arg *)arg->key;
    const struct netlink_sock *nlk = (const struct netlink_sock *)ptr;
    return nlk->portid != x->portid || !net_eq(sock_net(&nlk->sk), x->pnet);
}

const struct rhashtable_params netlink_rhashtable_params = {
    .head_offset = offsetof(struct netlink_sock, node),
    .key_len = sizeof(struct netlink_compare_arg),
    .hashfn = netlink_key_hash,
    .obj_hashfn = netlink_hash,
    .obj_cmpfn = netlink_compare,
    .automatic_shrinking = true,
};

struct sock *__netlink_lookup(struct netlink_table *table, u32 portid, struct net *net)
{
    struct netlink_compare_arg arg;
    netlink_compare_arg_init(&arg, net, portid);
    struct netlink_sock *nlk =
        (struct netlink_sock *)rhashtable_lookup_fast(&table->hash, &arg, netlink_rhashtable_params);
    return nlk ? &nlk->sk : nullptr;
}

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid)
{
    struct netlink_table *table = &nl_table[protocol];
    rcu_read_lock();
    struct sock *sk = __netlink_lookup(table, portid, net);
    if (sk)
        sock_hold(sk);
    rcu_read_unlock();
    return sk;
}

int netlink_insert(struct sock *sk, u32 portid)
{
    struct netlink_table *table = &nl_table[sk->sk_protocol];
    int err;

    lock_sock(sk);
    err = nlk_sk(sk)->portid == portid ? 0 : -EBUSY;
    if (nlk_sk(sk)->bound)
        goto err;

    nlk_sk(sk)->portid = portid;
    sock_hold(sk);
    {
        struct netlink_compare_arg arg;
        netlink_compare_arg_init(&arg, sock_net(sk), portid);
        err = rhashtable_lookup_insert_key(&table->hash, &arg, &nlk_sk(sk)->node, netlink_rhashtable_params);
    }
    if (err) {
        if (err == -EEXIST)
            err = -EADDRINUSE;
        else if (err == -EBUSY)
            err = -EOVERFLOW;
        sock_put(sk);
        goto err;
    }
    // Readers of `bound` see the port id once they see the flag.
    smp_wmb();
    nlk_sk(sk)->bound = portid != 0;
err:
    release_sock(sk);
    return err;
}

// ---- Groups and listeners ----

void netlink_update_listeners(struct sock *sk)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    struct listeners *listeners = tbl->listeners;
    if (!listeners)
        return;
    for (unsigned long i = 0; i < netlink_group_mask_words(tbl->groups); i++) {
        unsigned long mask = 0;
        struct sock *member;
        sk_for_each_bound(member, &tbl->mc_list)
        {
            if (i < netlink_group_mask_words(nlk_sk(member)->ngroups))
                mask |= nlk_sk(member)->groups[i];
        }
        listeners->masks[i] = mask;
    }
}

void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        hlist_del_init(&sk->sk_bind_node);
    else if (!nlk->subscriptions && subscriptions)
        hlist_add_head(&sk->sk_bind_node, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, int is_new)
{
    int old = test_bit(group - 1, nlk->groups);
    int subscriptions = nlk->subscriptions - old + is_new;
    if (is_new)
        __set_bit(group - 1, nlk->groups);
    else
        __clear_bit(group - 1, nlk->groups);
    netlink_update_subscriptions(&nlk->sk, subscriptions);
    netlink_update_listeners(&nlk->sk);
}

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
    BUG_ON(!netlink_is_kernel(sk));
    int res = 0;
    rcu_read_lock();
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    struct listeners *listeners = rcu_dereference(tbl->listeners);
    if (listeners && group - 1 < tbl->groups)
        res = test_bit(group - 1, listeners->masks);
    rcu_read_unlock();
    return res;
}

static void listeners_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct listeners, rcu)); }

int __netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    struct netlink_table *tbl = &nl_table[sk->sk_protocol];
    if (groups < 32)
        groups = 32;
    if (netlink_group_mask_words(tbl->groups) < netlink_group_mask_words(groups)) {
        size_t words = netlink_group_mask_words(groups);
        struct listeners *nl = (struct listeners *)kzalloc(sizeof(*nl) + words * sizeof(unsigned long), GFP_ATOMIC);
        if (!nl)
            return -ENOMEM;
        struct listeners *old = tbl->listeners;
        if (old)
            memcpy(nl->masks, old->masks, netlink_group_mask_words(tbl->groups) * sizeof(unsigned long));
        rcu_assign_pointer(tbl->listeners, nl);
        if (old)
            call_rcu(&old->rcu, listeners_free_rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_change_ngroups(struct sock *sk, unsigned int groups)
{
    netlink_table_grab();
    int err = __netlink_change_ngroups(sk, groups);
    netlink_table_ungrab();
    return err;
}

void __netlink_clear_multicast_users(struct sock *ksk, unsigned int group)
{
    struct netlink_table *tbl = &nl_table[ksk->sk_protocol];
    struct sock *sk;
    struct hlist_node *tmp;
    hlist_for_each_entry_safe(sk, tmp, &tbl->mc_list, sk_bind_node)
    {
        if (group - 1 < nlk_sk(sk)->ngroups)
            netlink_update_socket_mc(nlk_sk(sk), group, 0);
    }
}

// ---- Delivery ----

static void netlink_skb_destructor(struct sk_buff *skb)
{
    if (skb->sk)
        sock_rfree(skb);
}

void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    WARN_ON(skb->sk != nullptr);
    skb->sk = sk;
    skb->destructor = netlink_skb_destructor;
    atomic_add(skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, skb->truesize);
}

void netlink_overrun(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (!test_bit(NETLINK_F_RECV_NO_ENOBUFS, &nlk->flags)) {
        if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
            WRITE_ONCE(sk->sk_err, ENOBUFS);
            sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

static bool netlink_rcv_full(struct sock *sk)
{
    return atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || test_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state);
}

int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (netlink_rcv_full(sk)) {
        DEFINE_WAIT(wait);
        if (!*timeo) {
            if (!ssk || netlink_is_kernel(ssk))
                netlink_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
        if (netlink_rcv_full(sk) && !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        finish_wait(&nlk->wait, &wait);
        sock_put(sk);
        if (signal_pending(current)) {
            kfree_skb(skb);
            return sock_intr_errno(*timeo);
        }
        return 1;
    }
    netlink_skb_set_owner_r(skb, sk);
    return 0;
}

int __netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    int len = skb->len;
    netlink_deliver_tap(sock_net(sk), skb);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
    return len;
}

int netlink_sendskb(struct sock *sk, struct sk_buff *skb)
{
    int len = __netlink_sendskb(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_detachskb(struct sock *sk, struct sk_buff *skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

// Give back the unused tail of a large buffer before it is queued, so a
// reader's receive budget is charged for what the message holds.
static struct sk_buff *netlink_trim(struct sk_buff *skb, gfp_t allocation)
{
    int delta = skb->end - skb->tail;
    if (delta * 2 < (int)skb->truesize)
        return skb;
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, allocation);
        if (!nskb)
            return skb;
        consume_skb(skb);
        skb = nskb;
    }
    pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    return skb;
}

static struct sock *netlink_getsockbyportid(struct sock *ssk, u32 portid)
{
    struct sock *sock = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sock)
        return (struct sock *)ERR_PTR(-ECONNREFUSED);
    // A connected socket accepts unicasts only from its peer.
    struct netlink_sock *nlk = nlk_sk(sock);
    if (sock->sk_state == NETLINK_CONNECTED && nlk->dst_portid != nlk_sk(ssk)->portid) {
        sock_put(sock);
        return (struct sock *)ERR_PTR(-ECONNREFUSED);
    }
    return sock;
}

static int netlink_unicast_kernel(struct sock *sk, struct sk_buff *skb, struct sock *ssk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv != nullptr) {
        ret = skb->len;
        netlink_skb_set_owner_r(skb, sk);
        NETLINK_CB(skb).sk = ssk;
        netlink_deliver_tap_kernel(sk, ssk, skb);
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock)
{
    struct sock *sk;
    int err;
    long timeo;

    skb = netlink_trim(skb, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    timeo = sock_sndtimeo(ssk, nonblock);
retry:
    sk = netlink_getsockbyportid(ssk, portid);
    if (IS_ERR(sk)) {
        kfree_skb(skb);
        return PTR_ERR(sk);
    }
    if (netlink_is_kernel(sk))
        return netlink_unicast_kernel(sk, skb, ssk);

    if (sk_filter(sk, skb)) {
        err = skb->len;
        kfree_skb(skb);
        sock_put(sk);
        return err;
    }
    err = netlink_attachskb(sk, skb, &timeo, ssk);
    if (err == 1)
        goto retry;
    if (err)
        return err;
    return netlink_sendskb(sk, skb);
}

// ---- Multicast ----

struct netlink_broadcast_data {
    struct sock *exclude_sk;
    struct net *net;
    u32 portid;
    u32 group;
    int failure;
    int delivery_failure;
    int congested;
    int delivered;
    gfp_t allocation;
    struct sk_buff *skb, *skb2;
    int (*tx_filter)(struct sock *dsk, struct sk_buff *skb, void *data);
    void *tx_data;
};

static int netlink_broadcast_deliver(struct sock *sk, struct sk_buff *skb)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf && !test_bit(NETLINK_S_CONGESTED, &nlk->state)) {
        netlink_skb_set_owner_r(skb, sk);
        __netlink_sendskb(sk, skb);
        return atomic_read(&sk->sk_rmem_alloc) > (sk->sk_rcvbuf >> 1);
    }
    return -1;
}

static void do_one_broadcast(struct sock *sk, struct netlink_broadcast_data *p)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    int val;

    if (p->exclude_sk == sk)
        return;
    if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !test_bit(p->group - 1, nlk->groups))
        return;
    if (!net_eq(sock_net(sk), p->net)) {
        if (!test_bit(NETLINK_F_LISTEN_ALL_NSID, &nlk->flags))
            return;
        if (!peernet_has_id(sock_net(sk), p->net))
            return;
        if (!file_ns_capable(sk->sk_socket->file, p->net->user_ns, CAP_NET_BROADCAST))
            return;
    }
    if (p->failure) {
        netlink_overrun(sk);
        return;
    }

    sock_hold(sk);
    if (p->skb2 == nullptr) {
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            // The caller's copy may still be charged to the sender.
            skb_orphan(p->skb2);
        }
    }
    if (p->skb2 == nullptr) {
        netlink_overrun(sk);
        p->failure = 1;
        if (test_bit(NETLINK_F_BROADCAST_SEND_ERROR, &nlk->flags))
            p->delivery_failure = 1;
        goto out;
    }
    if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    if (sk_filter(sk, p->skb2)) {
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
        goto out;
    }
    NETLINK_CB(p->skb2).nsid = peernet2id(sock_net(sk), p->net);
    if (NETLINK_CB(p->skb2).nsid != -1)
        NETLINK_CB(p->skb2).nsid_is_set = true;
    val = netlink_broadcast_deliver(sk, p->skb2);
    if (val < 0) {
        netlink_overrun(sk);
        if (test_bit(NETLINK_F_BROADCAST_SEND_ERROR, &nlk->flags))
            p->delivery_failure = 1;
    } else {
        p->congested |= val;
        p->delivered = 1;
        p->skb2 = nullptr;
    }
out:
    sock_put(sk);
}

int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data), void *filter_data)
{
    struct netlink_broadcast_data info = {};
    struct sock *sk;

    skb = netlink_trim(skb, allocation);
    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.tx_filter = filter;
    info.tx_data = filter_data;

    unsigned long flags;
    read_lock_irqsave(&nl_table_lock, flags);
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list) do_one_broadcast(sk, &info);
    consume_skb(skb);
    read_unlock_irqrestore(&nl_table_lock, flags);

    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (info.delivered) {
        if (info.congested && gfpflags_allow_blocking(allocation))
            yield();
        return 0;
    }
    return -ESRCH;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code)
{
    int skipped = 0;
    struct sock *sk;
    // Listeners that asked not to hear of overruns are only counted.
    unsigned long flags;
    read_lock_irqsave(&nl_table_lock, flags);
    sk_for_each_bound(sk, &nl_table[ssk->sk_protocol].mc_list)
    {
        struct netlink_sock *nlk = nlk_sk(sk);
        if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)))
            continue;
        if (nlk->portid == portid || group - 1 >= nlk->ngroups || !test_bit(group - 1, nlk->groups))
            continue;
        if (code == -ENOBUFS && test_bit(NETLINK_F_RECV_NO_ENOBUFS, &nlk->flags)) {
            skipped++;
            continue;
        }
        WRITE_ONCE(sk->sk_err, -code);
        sk_error_report(sk);
    }
    read_unlock_irqrestore(&nl_table_lock, flags);
    return skipped;
}

// ---- Kernel sockets ----

static void netlink_data_ready(struct sock *sk) { BUG(); }

struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
                                     struct netlink_kernel_cfg *cfg)
{
    struct socket *sock;
    struct sock *sk;
    struct netlink_sock *nlk;
    struct listeners *listeners = nullptr;
    struct mutex *cb_mutex = cfg ? cfg->cb_mutex : nullptr;
    unsigned int groups;

    BUG_ON(!nl_table);
    if (unit < 0 || unit >= MAX_LINKS)
        return nullptr;
    if (sock_create_lite(PF_NETLINK, SOCK_DGRAM, unit, &sock))
        return nullptr;
    if (__netlink_create(net, sock, cb_mutex, unit, 1) < 0)
        goto out_sock_release_nosk;

    sk = sock->sk;
    groups = (cfg && cfg->groups >= 32) ? cfg->groups : 32;
    listeners = (struct listeners *)kzalloc(sizeof(*listeners) + netlink_group_mask_words(groups) *
                                                                      sizeof(unsigned long),
                                            GFP_KERNEL);
    if (!listeners)
        goto out_sock_release;

    sk->sk_data_ready = netlink_data_ready;
    if (cfg && cfg->input)
        nlk_sk(sk)->netlink_rcv = cfg->input;
    if (netlink_insert(sk, 0))
        goto out_sock_release;

    nlk = nlk_sk(sk);
    set_bit(NETLINK_F_KERNEL_SOCKET, &nlk->flags);

    netlink_table_grab();
    if (!nl_table[unit].registered) {
        nl_table[unit].groups = groups;
        rcu_assign_pointer(nl_table[unit].listeners, listeners);
        nl_table[unit].cb_mutex = cb_mutex;
        nl_table[unit].module = module;
        if (cfg) {
            nl_table[unit].bind = cfg->bind;
            nl_table[unit].unbind = cfg->unbind;
            nl_table[unit].release = cfg->release;
            nl_table[unit].flags = cfg->flags;
        }
        nl_table[unit].registered = 1;
    } else {
        kfree(listeners);
        nl_table[unit].registered++;
    }
    netlink_table_ungrab();
    return sk;

out_sock_release:
    kfree(listeners);
    netlink_kernel_release(sk);
    return nullptr;
out_sock_release_nosk:
    sock_release(sock);
    return nullptr;
}

void netlink_kernel_release(struct sock *sk)
{
    if (sk == nullptr || sk->sk_socket == nullptr)
        return;
    sock_release(sk->sk_socket);
}

// ---- Release notification and capabilities ----

int netlink_register_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&netlink_chain, nb); }

int netlink_unregister_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&netlink_chain, nb);
}

void netlink_notify_release(struct net *net, u32 portid, int protocol)
{
    struct netlink_notify n = {.net = net, .portid = portid, .protocol = protocol};
    blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
}

bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *user_ns, int cap)
{
    // A message sent to an explicit destination may have been crafted by
    // anyone holding the socket: then only the sender task counts. Otherwise
    // the opener of the sending socket must have had the right as well.
    return ((nsp->flags & NETLINK_SKB_DST) || file_ns_capable(nsp->sk->sk_socket->file, user_ns, cap)) &&
           ns_capable(user_ns, cap);
}

bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *user_ns, int cap)
{
    return __netlink_ns_capable(&NETLINK_CB(skb), user_ns, cap);
}

bool netlink_capable(const struct sk_buff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const struct sk_buff *skb, int cap)
{
    return netlink_ns_capable(skb, sock_net(NETLINK_CB(skb).sk)->user_ns, cap);
}

bool netlink_strict_get_check(struct sk_buff *skb)
{
    return test_bit(NETLINK_F_STRICT_CHK, &nlk_sk(NETLINK_CB(skb).sk)->flags);
}
