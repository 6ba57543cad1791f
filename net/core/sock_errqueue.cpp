// The locked packet-queue operations not kept inline, the socket error
// queue with its extended-error records, and transmit time stamps and
// wireless acknowledgements delivered through it.
#include <net/sock.h>
#include <net/scm.h>
#include <norix/netdevice.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/timekeeping.h>
#include <norix/time64.h>
#include <norix/file.h>
#include <norix/cred.h>

#define ENOMSG_ERR 42
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4
#define SO_EE_ORIGIN_ZEROCOPY 5
#define SCM_TSTAMP_SND 0
#define SOF_TIMESTAMPING_SOFTWARE (1 << 4)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1 << 3)
#define SOF_TIMESTAMPING_RAW_HARDWARE (1 << 6)
#define SOF_TIMESTAMPING_OPT_ID (1 << 7)
#define SOF_TIMESTAMPING_OPT_TSONLY (1 << 11)
#define SOF_TIMESTAMPING_OPT_TX_SWHW (1 << 14)
#define SKBTX_ANY_TSTAMP (SKBTX_HW_TSTAMP | SKBTX_HW_TSTAMP_USE_CYCLES | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP)

struct sock_extended_err {
    u32 ee_errno;
    u8 ee_origin;
    u8 ee_type;
    u8 ee_code;
    u8 ee_pad;
    u32 ee_info;
    u32 ee_data;
};

// The record overlaid on the control block of an error-queue packet.
struct sock_exterr_skb {
    union {
        u8 header[24];
        int iif;
    } header;
    struct sock_extended_err ee;
    u16 addr_offset;
    u16 port;
    u8 opt_stats : 1, unused : 7;
};
#define SKB_EXT_ERR(skb) ((struct sock_exterr_skb *)((skb)->cb))

// ---- Queue operations ----

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    struct sk_buff *skb = skb_peek_tail(list);
    if (skb)
        __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_insert(newsk, old, old->next, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

// ---- The error queue ----

static void sock_rmem_free(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    atomic_sub(skb->truesize, &sk->sk_rmem_alloc);
}

int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb)
{
    if (atomic_read(&sk->sk_rmem_alloc) + skb->truesize >= (unsigned int)READ_ONCE(sk->sk_rcvbuf))
        return -ENOMEM;
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rmem_free;
    atomic_add(skb->truesize, &sk->sk_rmem_alloc);
    // Local receivers never see this class: it marks error-queue packets.
    skb->pkt_type = PACKET_OUTGOING;
    skb_dst_force(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk_error_report(sk);
    return 0;
}

static bool is_icmp_err_skb(const struct sk_buff *skb)
{
    return skb &&
           (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP || SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ICMP6);
}

struct sk_buff *sock_dequeue_err_skb(struct sock *sk)
{
    struct sk_buff_head *q = &sk->sk_error_queue;
    struct sk_buff *skb, *skb_next = nullptr;
    bool icmp_next = false;
    unsigned long flags;

    spin_lock_irqsave(&q->lock, flags);
    skb = __skb_dequeue(q);
    if (skb && (skb_next = skb_peek(q))) {
        icmp_next = is_icmp_err_skb(skb_next);
        if (icmp_next)
            sk->sk_err = SKB_EXT_ERR(skb_next)->ee.ee_errno;
    }
    spin_unlock_irqrestore(&q->lock, flags);

    if (is_icmp_err_skb(skb) && !icmp_next)
        sk->sk_err = 0;
    if (skb_next)
        sk_error_report(sk);
    return skb;
}

void skb_errqueue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb, *next;
    struct sk_buff_head kill;
    unsigned long flags;

    __skb_queue_head_init(&kill);
    spin_lock_irqsave(&list->lock, flags);
    skb_queue_walk_safe(list, skb, next)
    {
        if (SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_ZEROCOPY ||
            SKB_EXT_ERR(skb)->ee.ee_origin == SO_EE_ORIGIN_TIMESTAMPING)
            continue;
        __skb_unlink(skb, list);
        __skb_queue_tail(&kill, skb);
    }
    spin_unlock_irqrestore(&list->lock, flags);
    __skb_queue_purge(&kill);
}

int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type)
{
    struct sk_buff *skb = sock_dequeue_err_skb(sk);
    if (!skb)
        return -EAGAIN;

    int copied = skb->len;
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_msg(skb, 0, msg, copied);
    if (!err) {
        sock_recv_timestamp(msg, sk, skb);
        if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
            __sock_recv_wifi_status(msg, sk, skb);
        struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
        put_cmsg(msg, level, type, sizeof(serr->ee), &serr->ee);
        msg->msg_flags |= MSG_ERRQUEUE;
        err = copied;
    }
    kfree_skb(skb);
    return err;
}

// ---- Transmit time stamps ----

// Whether a record carrying packet data may reach this socket's owner.
static bool skb_may_tx_timestamp(struct sock *sk, bool tsonly)
{
    if (!sk)
        return false;
    if (READ_ONCE(sysctl_tstamp_allow_data) || tsonly)
        return true;
    read_lock_bh(&sk->sk_callback_lock);
    bool ret = sk->sk_socket && sk->sk_socket->file &&
               cred_ns_capable(sk->sk_socket->file->f_cred, &init_user_ns, CAP_NET_RAW);
    read_unlock_bh(&sk->sk_callback_lock);
    return ret;
}

static bool sk_is_tcp_sock(const struct sock *sk)
{
    return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
           sk->sk_protocol == 6;
}

static void __skb_complete_tx_timestamp(struct sk_buff *skb, struct sock *sk, int tstype, bool opt_stats)
{
    memset(skb->cb, 0, sizeof(skb->cb));
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = ENOMSG_ERR;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    serr->ee.ee_info = tstype;
    serr->opt_stats = opt_stats;
    serr->header.iif = skb->dev ? skb->dev->ifindex : 0;
    if (READ_ONCE(sk->sk_tsflags) & SOF_TIMESTAMPING_OPT_ID) {
        serr->ee.ee_data = skb_shinfo(skb)->tskey;
        if (sk_is_tcp_sock(sk))
            serr->ee.ee_data -= atomic_read(&sk->sk_tskey);
    }
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void __skb_tstamp_tx(struct sk_buff *orig_skb, const struct sk_buff *ack_skb, struct skb_shared_hwtstamps *hwtstamps,
                     struct sock *sk, int tstype)
{
    struct sk_buff *skb;
    bool tsonly;

    if (!sk)
        return;
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if (!hwtstamps && !(tsflags & SOF_TIMESTAMPING_OPT_TX_SWHW) && (skb_shinfo(orig_skb)->tx_flags & SKBTX_IN_PROGRESS))
        return;
    tsonly = tsflags & SOF_TIMESTAMPING_OPT_TSONLY;
    if (!skb_may_tx_timestamp(sk, tsonly))
        return;

    if (tsonly) {
        // Statistics records belong to the TCP stack, which is not part of
        // this kernel: the record is always empty.
        skb = alloc_skb(0, GFP_ATOMIC);
        if (!skb)
            return;
        skb_shinfo(skb)->tx_flags |= skb_shinfo(orig_skb)->tx_flags & SKBTX_ANY_TSTAMP;
        skb_shinfo(skb)->tskey = skb_shinfo(orig_skb)->tskey;
    } else {
        skb = skb_clone(orig_skb, GFP_ATOMIC);
        if (!skb)
            return;
    }
    if (hwtstamps)
        skb_shinfo(skb)->hwtstamps = *hwtstamps;
    else
        skb->tstamp = ktime_get_real();
    __skb_complete_tx_timestamp(skb, sk, tstype, false);
}

void skb_tstamp_tx(struct sk_buff *orig_skb, struct skb_shared_hwtstamps *hwtstamps)
{
    __skb_tstamp_tx(orig_skb, nullptr, hwtstamps, orig_skb->sk, SCM_TSTAMP_SND);
}

void skb_tx_timestamp(struct sk_buff *skb)
{
    if (skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}

void skb_complete_tx_timestamp(struct sk_buff *skb, struct skb_shared_hwtstamps *hwtstamps)
{
    struct sock *sk = skb->sk;
    if (!skb_may_tx_timestamp(sk, false))
        goto err;
    // The driver's clone holds a socket reference; the socket may be going
    // away already.
    if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
        *skb_hwtstamps(skb) = *hwtstamps;
        __skb_complete_tx_timestamp(skb, sk, SCM_TSTAMP_SND, false);
        sock_put(sk);
        return;
    }
err:
    kfree_skb(skb);
}

void skb_complete_wifi_ack(struct sk_buff *skb, bool acked)
{
    struct sock *sk = skb->sk;
    int err = 1;

    skb->wifi_acked_valid = 1;
    skb->wifi_acked = acked;
    memset(skb->cb, 0, sizeof(skb->cb));
    struct sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    serr->ee.ee_errno = ENOMSG_ERR;
    serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
    if (likely(refcount_inc_not_zero(&sk->sk_refcnt))) {
        err = sock_queue_err_skb(sk, skb);
        sock_put(sk);
    }
    if (err)
        kfree_skb(skb);
}
