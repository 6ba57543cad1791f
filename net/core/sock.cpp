// The sock object: allocation, defaults, the two reference counts and the
// deferred destruction, cloning for listeners, and the socket lock with
// the backlog of packets that arrive while a process owns the socket.
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <norix/net_namespace.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/cred.h>
#include <norix/pid.h>
#include <norix/fs.h>
#include <norix/printk.h>
#include <norix/bottom_half.h>
#include <norix/preempt.h>
#include <norix/smp.h>
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/netdevice.h>

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);

// Users of receive time stamps: while any exist, received packets are
// stamped on arrival.
atomic_t netstamp_needed_key;
void net_enable_timestamp(void) { atomic_inc(&netstamp_needed_key); }
void net_disable_timestamp(void) { atomic_dec(&netstamp_needed_key); }

// The first word of skc_node survives reallocation in a protocol cache:
// lock-less hash walkers may still be following it.
static void sk_prot_clear_nulls(struct sock *sk, int size)
{
    const size_t keep_end = offsetof(struct sock, sk_node) + sizeof(void *);
    memset(sk, 0, offsetof(struct sock, sk_node));
    memset((char *)sk + keep_end, 0, size - keep_end);
}

static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
    struct sock *sk;
    struct kmem_cache *slab = prot->slab;
    if (slab) {
        sk = static_cast<struct sock *>(kmem_cache_alloc(slab, priority & ~__GFP_ZERO));
        if (!sk)
            return nullptr;
        if (priority & __GFP_ZERO)
            sk_prot_clear_nulls(sk, prot->obj_size);
    } else {
        sk = static_cast<struct sock *>(kmalloc(prot->obj_size, priority));
    }
    return sk;
}

static void sk_prot_free(struct proto *prot, struct sock *sk)
{
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern)
{
    struct sock *sk = sk_prot_alloc(prot, priority | __GFP_ZERO, family);
    if (!sk)
        return nullptr;
    sk->sk_family = family;
    sk->sk_prot = sk->sk_prot_creator = prot;
    sk->sk_kern_sock = kern;
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    init_waitqueue_head(&sk->sk_lock.wq);
    sk->sk_net_refcnt = kern ? 0 : 1;
    if (likely(sk->sk_net_refcnt)) {
        get_net(net);
        sock_inuse_add(net, 1);
    }
    sock_net_set(sk, net);
    refcount_set(&sk->sk_wmem_alloc, 1);
    sk->sk_tx_queue_mapping = 0xffff;
    return sk;
}

static void __sk_destruct(struct rcu_head *head)
{
    struct sock *sk = container_of(head, struct sock, sk_rcu);

    if (sk->sk_destruct)
        sk->sk_destruct(sk);

    struct sk_filter *filter = sk->sk_filter;
    if (filter) {
        sk_filter_uncharge(sk, filter);
        sk->sk_filter = nullptr;
    }

    if (sock_flag(sk, SOCK_TIMESTAMP) || sock_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE)) {
        sock_reset_flag(sk, SOCK_TIMESTAMP);
        sock_reset_flag(sk, SOCK_TIMESTAMPING_RX_SOFTWARE);
        if (sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX)
            net_disable_timestamp();
    }

    if (atomic_read(&sk->sk_omem_alloc))
        pr_debug("sock: %s: optmem leakage (%d bytes) detected\n", "__sk_destruct", atomic_read(&sk->sk_omem_alloc));

    if (sk->sk_frag.page) {
        put_page(sk->sk_frag.page);
        sk->sk_frag.page = nullptr;
    }

    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    put_pid(sk->sk_peer_pid);
    if (likely(sk->sk_net_refcnt))
        put_net(sock_net(sk));
    sk_prot_free(sk->sk_prot_creator, sk);
}

void sk_destruct(struct sock *sk)
{
    bool use_call_rcu = sock_flag(sk, SOCK_RCU_FREE);
    if (rcu_access_pointer(sk->sk_reuseport_cb)) {
        reuseport_detach_sock(sk);
        use_call_rcu = true;
    }
    if (use_call_rcu)
        call_rcu(&sk->sk_rcu, __sk_destruct);
    else
        __sk_destruct(&sk->sk_rcu);
}

void __sk_free(struct sock *sk)
{
    if (likely(sk->sk_net_refcnt))
        sock_inuse_add(sock_net(sk), -1);
    // No socket-diagnostics listener exists in this kernel: the destroy
    // notification has nobody to reach.
    sk_destruct(sk);
}

void sk_free(struct sock *sk)
{
    // Packets still in flight hold sk_wmem_alloc: the last of them frees
    // the socket.
    if (refcount_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

static void sk_init_common(struct sock *sk)
{
    skb_queue_head_init(&sk->sk_receive_queue);
    skb_queue_head_init(&sk->sk_write_queue);
    skb_queue_head_init(&sk->sk_error_queue);
    rwlock_init(&sk->sk_callback_lock);
}

struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority)
{
    struct proto *prot = READ_ONCE(sk->sk_prot);
    struct sock *newsk = sk_prot_alloc(prot, priority, sk->sk_family);
    if (!newsk)
        return nullptr;

    // Everything but the hash link, queue mappings, incoming CPU and the
    // reference count, which the clone must not inherit.
    memcpy(newsk, sk, offsetof(struct sock, sk_dontcopy_begin));
    memcpy((char *)newsk + offsetof(struct sock, sk_dontcopy_end), (const char *)sk + offsetof(struct sock, sk_dontcopy_end),
           prot->obj_size - offsetof(struct sock, sk_dontcopy_end));

    newsk->sk_prot_creator = prot;
    if (likely(newsk->sk_net_refcnt)) {
        get_net(sock_net(newsk));
        sock_inuse_add(sock_net(newsk), 1);
    }
    newsk->sk_node.pprev = nullptr;
    spin_lock_init(&newsk->sk_lock.slock);
    newsk->sk_lock.owned = 0;
    init_waitqueue_head(&newsk->sk_lock.wq);
    // Returned locked for bottom-half users; bottom halves are already off.
    spin_lock(&newsk->sk_lock.slock);

    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    atomic_set(&newsk->sk_rmem_alloc, 0);
    refcount_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    sk_init_common(newsk);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_dst_pending_confirm = 0;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    newsk->sk_reserved_mem = 0;
    atomic_set(&newsk->sk_drops, 0);
    newsk->sk_send_head = nullptr;
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    atomic_set(&newsk->sk_zckey, 0);
    sock_reset_flag(newsk, SOCK_DONE);
    newsk->sk_memcg = nullptr;

    struct sk_filter *filter = newsk->sk_filter;
    if (filter && !sk_filter_charge(newsk, filter)) {
        // The parent's charge stays: the clone never owned the filter.
        newsk->sk_filter = nullptr;
        sk_free_unlock_clone(newsk);
        return nullptr;
    }
    if (sk_fullsock(newsk))
        newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;

    newsk->sk_reuseport_cb = nullptr;
    newsk->sk_bpf_storage = nullptr;
    if ((unsigned long)newsk->sk_user_data & 1UL)
        newsk->sk_user_data = nullptr;
    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_priority = 0;
    newsk->sk_incoming_cpu = raw_smp_processor_id();

    smp_wmb();
    refcount_set(&newsk->sk_refcnt, 2);
    newsk->sk_socket = nullptr;
    newsk->sk_tx_queue_mapping = 0xffff;
    newsk->sk_wq = nullptr;

    if (newsk->sk_prot->sockets_allocated)
        percpu_counter_add_batch(newsk->sk_prot->sockets_allocated, 1, 16);
    if (newsk->sk_family > AF_UNIX &&
        (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE)))
        net_enable_timestamp();
    return newsk;
}

void sk_free_unlock_clone(struct sock *sk)
{
    sk->sk_destruct = nullptr;
    bh_unlock_sock(sk);
    sk_free(sk);
}

void sock_init_data_uid(struct socket *sock, struct sock *sk, kuid_t uid)
{
    sk_init_common(sk);
    sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
    sk->sk_send_head = nullptr;
    timer_setup(&sk->sk_timer, nullptr, 0);
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = READ_ONCE(sysctl_rmem_default);
    sk->sk_sndbuf = READ_ONCE(sysctl_wmem_default);
    sk->sk_state = TCP_CLOSE;
    sk->sk_use_task_frag = true;
    sk->sk_socket = sock;
    sock_set_flag(sk, SOCK_ZAPPED);
    if (sock) {
        sk->sk_type = sock->type;
        RCU_INIT_POINTER(sk->sk_wq, &sock->wq);
        sock->sk = sk;
    } else {
        RCU_INIT_POINTER(sk->sk_wq, nullptr);
    }
    sk->sk_uid = uid;
    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;
    sk->sk_frag.page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    spin_lock_init(&sk->sk_peer_lock);
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_SOCK;
    sk->sk_stamp = -1000000000LL;
    seqlock_init(&sk->sk_stamp_seq);
    atomic_set(&sk->sk_zckey, 0);
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = READ_ONCE(sysctl_net_busy_read);
    sk->sk_max_pacing_rate = ~0UL;
    sk->sk_pacing_rate = ~0UL;
    sk->sk_pacing_shift = 10;
    sk->sk_incoming_cpu = -1;
    sk->sk_rx_queue_mapping = 0xffff;
    // Lock-less lookups that see the count see every field above.
    smp_wmb();
    refcount_set(&sk->sk_refcnt, 1);
    atomic_set(&sk->sk_drops, 0);
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
    kuid_t uid;
    if (sock)
        uid = SOCK_INODE(sock)->i_uid;
    else
        uid = make_kuid(sock_net(sk)->user_ns, 0);
    sock_init_data_uid(sock, sk, uid);
}

void sk_common_release(struct sock *sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    if (sk->sk_socket)
        sk->sk_socket->sk = nullptr;
    sock_orphan(sk);
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
    sock_put(sk);
}

// ---- The socket lock ----

// Waits, with the spinlock held on entry and exit, until no process owns
// the socket.
static void __lock_sock(struct sock *sk)
{
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

void lock_sock_nested(struct sock *sk, int subclass)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sock_owned_by_user(sk))
        __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    unsigned int noreclaim_flag = memalloc_noreclaim_save();
    int ret = sk->sk_backlog_rcv(sk, skb);
    memalloc_noreclaim_restore(noreclaim_flag);
    return ret;
}

// Called and returns with the spinlock held; feeds every backlogged packet
// to the protocol in arrival order with bottom halves enabled.
void __release_sock(struct sock *sk)
{
    struct sk_buff *skb;
    while ((skb = sk->sk_backlog.head) != nullptr) {
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock_bh(&sk->sk_lock.slock);
        do {
            struct sk_buff *next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            skb = next;
        } while (skb);
        spin_lock_bh(&sk->sk_lock.slock);
    }
    // Only now: what arrived during the drain still counted against the
    // limit, which bounds a producer flooding the backlog meanwhile.
    sk->sk_backlog.len = 0;
}

void __sk_flush_backlog(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    __release_sock(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    sk->sk_lock.owned = 0;
    if (waitqueue_active(&sk->sk_lock.wq))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

bool __lock_sock_fast(struct sock *sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk))
        return false;
    __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    return true;
}

int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap, bool refcounted)
{
    int rc = NET_RX_SUCCESS;

    if (sk_filter_trim_cap(sk, skb, trim_cap)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_FILTER);
        goto out;
    }
    skb->dev = nullptr;

    if (sk_rcvqueues_full(sk, sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_RCVBUFF);
        goto out;
    }
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, READ_ONCE(sk->sk_rcvbuf))) {
        bh_unlock_sock(sk);
        atomic_inc(&sk->sk_drops);
        kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_BACKLOG);
        goto out;
    }
    bh_unlock_sock(sk);
out:
    if (refcounted)
        sock_put(sk);
    return rc;
}

int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb)
{
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(sk_sleep(sk), &wait);
    if (sock_flag(sk, SOCK_FASYNC))
        sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
    int disconnects = READ_ONCE(sk->sk_disconnects);
    release_sock(sk);
    if (skb_peek_tail(&sk->sk_receive_queue) == skb)
        *timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, *timeo);
    lock_sock(sk);
    int rc;
    if (READ_ONCE(sk->sk_disconnects) != disconnects)
        rc = -EPIPE;
    else
        rc = skb_peek_tail(&sk->sk_receive_queue) != skb;
    sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
    remove_wait_queue(sk_sleep(sk), &wait);
    return rc;
}

kuid_t sock_i_uid(struct sock *sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
    read_unlock_bh(&sk->sk_callback_lock);
    return uid;
}

unsigned long sock_i_ino(struct sock *sk)
{
    read_lock_bh(&sk->sk_callback_lock);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    read_unlock_bh(&sk->sk_callback_lock);
    return ino;
}

// Socket cookies: a system-wide 64-bit number given on first use, never 0.
static atomic64_t sock_cookie_gen;

u64 __sock_gen_cookie(struct sock *sk)
{
    u64 res = atomic64_read(&sk->sk_cookie);
    if (!res) {
        u64 new_cookie = atomic64_inc_return(&sock_cookie_gen);
        atomic64_cmpxchg(&sk->sk_cookie, res, new_cookie);
        res = atomic64_read(&sk->sk_cookie);
    }
    return res;
}
