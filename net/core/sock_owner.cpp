// The default socket callbacks, the ownership of packets charged to a
// socket and released through their destructors, receive queueing with its
// charge, the cached output route, reclaim sockets and socket timers.
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/netdevice.h>
#include <norix/fcntl.h>
#include <norix/signal.h>
#include <norix/poll.h>
#include <norix/timer.h>
#include <norix/bug.h>

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);

#define EPOLL_READ_KEY (EPOLLIN | EPOLLPRI | EPOLLRDNORM | EPOLLRDBAND)
#define EPOLL_WRITE_KEY (EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND)

void sock_def_wakeup(struct sock *sk)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    smp_mb();
    if (skwq_has_sleeper(wq))
        wake_up_interruptible_all(&wq->wait);
    rcu_read_unlock();
}

void sock_def_error_report(struct sock *sk)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    smp_mb();
    if (skwq_has_sleeper(wq))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 0, (void *)(unsigned long)EPOLLERR);
    sk_wake_async(sk, SOCK_WAKE_IO, POLL_ERR);
    rcu_read_unlock();
}

void sock_def_readable(struct sock *sk)
{
    rcu_read_lock();
    struct socket_wq *wq = rcu_dereference(sk->sk_wq);
    smp_mb();
    if (skwq_has_sleeper(wq))
        __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void *)(unsigned long)EPOLL_READ_KEY);
    sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
    rcu_read_unlock();
}

// Wakes a writer only once half the send buffer is free again, so that it
// can make real progress.
static void sock_write_space_wake(struct sock *sk)
{
    if ((refcount_read(&sk->sk_wmem_alloc) << 1) <= (unsigned int)READ_ONCE(sk->sk_sndbuf)) {
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        smp_mb();
        if (skwq_has_sleeper(wq))
            __wake_up_sync_key(&wq->wait, TASK_INTERRUPTIBLE, (void *)(unsigned long)EPOLL_WRITE_KEY);
        if (sock_writeable(sk))
            sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
}

void sock_def_write_space(struct sock *sk)
{
    rcu_read_lock();
    sock_write_space_wake(sk);
    rcu_read_unlock();
}

void sock_def_destruct(struct sock *sk) {}

void sk_send_sigurg(struct sock *sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        if (send_sigurg(&sk->sk_socket->file->f_owner))
            sk_wake_async(sk, SOCK_WAKE_URG, POLL_PRI);
}

// ---- Packet ownership ----

void sock_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    bool free;

    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        if (sock_flag(sk, SOCK_RCU_FREE) && sk->sk_write_space == sock_def_write_space) {
            rcu_read_lock();
            free = refcount_sub_and_test(len, &sk->sk_wmem_alloc);
            sock_write_space_wake(sk);
            rcu_read_unlock();
            if (unlikely(free))
                __sk_free(sk);
            return;
        }
        // Keep one unit so that the socket survives its write-space call.
        WARN_ON(refcount_sub_and_test(len - 1, &sk->sk_wmem_alloc));
        sk->sk_write_space(sk);
        len = 1;
    }
    if (refcount_sub_and_test(len, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

void __sock_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (refcount_sub_and_test(skb->truesize, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

void sock_rfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    unsigned int len = skb->truesize;
    atomic_sub(len, &sk->sk_rmem_alloc);
    sk_mem_uncharge(sk, len);
}

void sock_efree(struct sk_buff *skb) { sock_put(skb->sk); }

// Mini-sockets are not built here: the early-demux owner is a full socket
// reference.
void sock_edemux(struct sk_buff *skb) { sock_put(skb->sk); }

void sock_ofree(struct sk_buff *skb) { atomic_sub(skb->truesize, &skb->sk->sk_omem_alloc); }

void sock_pfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (!(sk_fullsock(sk) && sock_flag(sk, SOCK_RCU_FREE)))
        sock_put(sk);
}

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    if (unlikely(!sk_fullsock(sk))) {
        skb->destructor = sock_edemux;
        sock_hold(sk);
        return;
    }
    skb->destructor = sock_wfree;
    if (sk->sk_txhash)
        skb_set_hash(skb, sk->sk_txhash, PKT_HASH_TYPE_L4);
    refcount_add(skb->truesize, &sk->sk_wmem_alloc);
}

void tcp_wfree(struct sk_buff *skb);

void skb_orphan_partial(struct sk_buff *skb)
{
    // A pure acknowledgement carries truesize 2 and owns no memory.
    if (skb->truesize == 2)
        return;
    if (skb->destructor == sock_wfree || skb->destructor == tcp_wfree) {
        struct sock *sk = skb->sk;
        if (refcount_inc_not_zero(&sk->sk_refcnt)) {
            WARN_ON(refcount_sub_and_test(skb->truesize, &sk->sk_wmem_alloc));
            skb->destructor = sock_efree;
            return;
        }
    }
    skb_orphan(skb);
}

// ---- Receive queueing ----

int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    struct sk_buff_head *list = &sk->sk_receive_queue;

    if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    if (!sk_rmem_schedule(sk, skb, skb->truesize)) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_force(skb);

    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    *(u32 *)&skb->cb[40] = sock_flag(sk, SOCK_RXQ_OVFL) ? (u32)atomic_read(&sk->sk_drops) : 0;
    __skb_queue_tail(list, skb);
    spin_unlock_irqrestore(&list->lock, flags);

    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason)
{
    enum skb_drop_reason drop_reason;
    int err = sk_filter_trim_cap(sk, skb, 1);
    if (err) {
        drop_reason = SKB_DROP_REASON_SOCKET_FILTER;
        goto out;
    }
    err = __sock_queue_rcv_skb(sk, skb);
    switch (err) {
    case -ENOMEM:
        drop_reason = SKB_DROP_REASON_SOCKET_RCVBUFF;
        break;
    case -ENOBUFS:
        drop_reason = SKB_DROP_REASON_PROTO_MEM;
        break;
    default:
        drop_reason = SKB_NOT_DROPPED_YET;
        break;
    }
out:
    if (reason)
        *reason = drop_reason;
    return err;
}

// ---- Routes ----

void __sk_dst_reset(struct sock *sk)
{
    sk->sk_tx_queue_mapping = 0xffff;
    sk->sk_dst_pending_confirm = 0;
    struct dst_entry *old = xchg(&sk->sk_dst_cache, (struct dst_entry *)nullptr);
    dst_release(old);
}

struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
        sk->sk_tx_queue_mapping = 0xffff;
        sk->sk_dst_pending_confirm = 0;
        sk->sk_dst_cache = nullptr;
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
    rcu_read_lock();
    struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
    if (dst && !dst_hold_safe(dst))
        dst = nullptr;
    rcu_read_unlock();
    if (dst && dst->obsolete && (!dst->ops->check || !dst->ops->check(dst, cookie))) {
        __sk_dst_reset(sk);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

// ---- Reclaim sockets and timers ----

void sk_set_memalloc(struct sock *sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    atomic_inc(&memalloc_socks_key);
}

void sk_clear_memalloc(struct sock *sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    atomic_dec(&memalloc_socks_key);
    sk_mem_reclaim(sk);
}

void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires)
{
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}

void sk_stop_timer(struct sock *sk, struct timer_list *timer)
{
    if (timer_delete(timer))
        __sock_put(sk);
}

void sk_stop_timer_sync(struct sock *sk, struct timer_list *timer)
{
    if (timer_delete_sync(timer))
        __sock_put(sk);
}
