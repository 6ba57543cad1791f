#pragma once
// The protocol-independent network socket (struct sock), the protocol
// operation table (struct proto), the socket lock with its backlog, and the
// accessors every protocol uses.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/atomic.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/rwlock.h>
#include <norix/seqlock_types.h>
#include <norix/wait.h>
#include <norix/timer.h>
#include <norix/uidgid.h>
#include <norix/rcupdate.h>
#include <norix/skbuff.h>
#include <norix/gfp.h>
#include <norix/bitops.h>
#include <norix/net.h>
#include <norix/netdev_features.h>
#include <norix/percpu_counter.h>
#include <norix/dst.h>

struct net;
struct proto;
struct pid;
struct cred;
struct cgroup;
struct mem_cgroup;
struct module;
struct dst_entry;
struct sk_filter;
struct xfrm_policy;
struct sock_reuseport;
struct request_sock_ops;
struct timewait_sock_ops;
struct kmem_cache;
struct bpf_local_storage;

// Connection states, in TCP's numbering, shared by every protocol.
enum {
    TCP_ESTABLISHED = 1,
    TCP_SYN_SENT,
    TCP_SYN_RECV,
    TCP_FIN_WAIT1,
    TCP_FIN_WAIT2,
    TCP_TIME_WAIT,
    TCP_CLOSE,
    TCP_CLOSE_WAIT,
    TCP_LAST_ACK,
    TCP_LISTEN,
    TCP_CLOSING,
    TCP_NEW_SYN_RECV,
    TCP_BOUND_INACTIVE,
    TCP_MAX_STATES,
};

// Bits of sk_shutdown.
#define RCV_SHUTDOWN 1
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

// Bits of sk_userlocks.
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

// The smallest stream packet's truesize: 2048 data bytes and the descriptor.
#define TCP_SKB_MIN_TRUESIZE (2048 + 192)
#define SOCK_MIN_SNDBUF (TCP_SKB_MIN_TRUESIZE * 2)
#define SOCK_MIN_RCVBUF TCP_SKB_MIN_TRUESIZE

// Jiffies meaning "wait forever".
#define MAX_SCHEDULE_TIMEOUT_SOCK 0x7fffffffL

struct sock_common {
    union {
        u64 skc_addrpair;
        struct {
            u32 skc_daddr;
            u32 skc_rcv_saddr;
        };
    };
    union {
        unsigned int skc_hash;
        u16 skc_u16hashes[2];
    };
    union {
        u32 skc_portpair;
        struct {
            u16 skc_dport;
            u16 skc_num;
        };
    };
    unsigned short skc_family;
    volatile unsigned char skc_state;
    unsigned char skc_reuse : 4;
    unsigned char skc_reuseport : 1;
    unsigned char skc_ipv6only : 1;
    unsigned char skc_net_refcnt : 1;
    int skc_bound_dev_if;
    union {
        struct hlist_node skc_bind_node;
        struct hlist_node skc_portaddr_node;
    };
    struct proto *skc_prot;
    struct net *skc_net;
    u8 skc_v6_daddr[16];
    u8 skc_v6_rcv_saddr[16];
    atomic64_t skc_cookie;
    union {
        unsigned long skc_flags;
        struct sock *skc_listener;
        void *skc_tw_dr;
    };
    int skc_dontcopy_begin[0];
    union {
        struct hlist_node skc_node;
        struct hlist_node skc_nulls_node;
    };
    unsigned short skc_tx_queue_mapping;
    unsigned short skc_rx_queue_mapping;
    union {
        int skc_incoming_cpu;
        u32 skc_rcv_wnd;
        u32 skc_tw_rcv_nxt;
    };
    refcount_t skc_refcnt;
    int skc_dontcopy_end[0];
    union {
        u32 skc_rxhash;
        u32 skc_window_clamp;
        u32 skc_tw_snd_nxt;
    };
};

typedef struct {
    spinlock_t slock;
    int owned;
    wait_queue_head_t wq;
} socket_lock_t;

struct sock_cgroup_data {
    struct cgroup *cgroup;
    u32 classid;
    u16 prioidx;
};

enum sk_pacing {
    SK_PACING_NONE = 0,
    SK_PACING_NEEDED = 1,
    SK_PACING_FQ = 2,
};

struct sock {
    struct sock_common __sk_common;
#define sk_node __sk_common.skc_node
#define sk_nulls_node __sk_common.skc_nulls_node
#define sk_refcnt __sk_common.skc_refcnt
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_rx_queue_mapping __sk_common.skc_rx_queue_mapping
#define sk_dontcopy_begin __sk_common.skc_dontcopy_begin
#define sk_dontcopy_end __sk_common.skc_dontcopy_end
#define sk_hash __sk_common.skc_hash
#define sk_portpair __sk_common.skc_portpair
#define sk_num __sk_common.skc_num
#define sk_dport __sk_common.skc_dport
#define sk_addrpair __sk_common.skc_addrpair
#define sk_daddr __sk_common.skc_daddr
#define sk_rcv_saddr __sk_common.skc_rcv_saddr
#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_ipv6only __sk_common.skc_ipv6only
#define sk_net_refcnt __sk_common.skc_net_refcnt
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_bind_node __sk_common.skc_bind_node
#define sk_prot __sk_common.skc_prot
#define sk_net __sk_common.skc_net
#define sk_cookie __sk_common.skc_cookie
#define sk_incoming_cpu __sk_common.skc_incoming_cpu
#define sk_flags __sk_common.skc_flags
#define sk_rxhash __sk_common.skc_rxhash
    struct dst_entry *sk_rx_dst;
    int sk_rx_dst_ifindex;
    u32 sk_rx_dst_cookie;
    socket_lock_t sk_lock;
    atomic_t sk_drops;
    int sk_rcvlowat;
    struct sk_buff_head sk_error_queue;
    struct sk_buff_head sk_receive_queue;
    struct {
        atomic_t rmem_alloc;
        int len;
        struct sk_buff *head;
        struct sk_buff *tail;
    } sk_backlog;
#define sk_rmem_alloc sk_backlog.rmem_alloc
    int sk_forward_alloc;
    u32 sk_reserved_mem;
    unsigned int sk_ll_usec;
    unsigned int sk_napi_id;
    int sk_rcvbuf;
    int sk_disconnects;
    struct sk_filter *sk_filter;
    union {
        struct socket_wq *sk_wq;
        struct socket_wq *sk_wq_raw;
    };
    struct xfrm_policy *sk_policy[2];
    struct dst_entry *sk_dst_cache;
    atomic_t sk_omem_alloc;
    int sk_sndbuf;
    int sk_wmem_queued;
    refcount_t sk_wmem_alloc;
    unsigned long sk_tsq_flags;
    union {
        struct sk_buff *sk_send_head;
        struct rb_root *tcp_rtx_queue;
    };
    struct sk_buff_head sk_write_queue;
    s32 sk_peek_off;
    int sk_write_pending;
    u32 sk_dst_pending_confirm;
    u32 sk_pacing_status;
    long sk_sndtimeo;
    struct timer_list sk_timer;
    u32 sk_priority;
    u32 sk_mark;
    unsigned long sk_pacing_rate;
    unsigned long sk_max_pacing_rate;
    struct page_frag sk_frag;
    netdev_features_t sk_route_caps;
    int sk_gso_type;
    unsigned int sk_gso_max_size;
    gfp_t sk_allocation;
    u32 sk_txhash;
    u8 sk_gso_disabled : 1, sk_kern_sock : 1, sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks : 4;
    u8 sk_pacing_shift;
    u16 sk_type;
    u16 sk_protocol;
    u16 sk_gso_max_segs;
    unsigned long sk_lingertime;
    struct proto *sk_prot_creator;
    rwlock_t sk_callback_lock;
    int sk_err, sk_err_soft;
    u32 sk_ack_backlog;
    u32 sk_max_ack_backlog;
    kuid_t sk_uid;
    u8 sk_txrehash;
    u8 sk_prefer_busy_poll;
    u16 sk_busy_poll_budget;
    spinlock_t sk_peer_lock;
    int sk_bind_phc;
    struct pid *sk_peer_pid;
    const struct cred *sk_peer_cred;
    long sk_rcvtimeo;
    ktime_t sk_stamp;
    seqlock_t sk_stamp_seq;
    atomic_t sk_tskey;
    atomic_t sk_zckey;
    u32 sk_tsflags;
    u8 sk_shutdown;
    u8 sk_clockid;
    u8 sk_txtime_deadline_mode : 1, sk_txtime_report_errors : 1, sk_txtime_unused : 6;
    bool sk_use_task_frag;
    struct socket *sk_socket;
    void *sk_user_data;
    struct sock_cgroup_data sk_cgrp_data;
    struct mem_cgroup *sk_memcg;
    void (*sk_state_change)(struct sock *sk);
    void (*sk_data_ready)(struct sock *sk);
    void (*sk_write_space)(struct sock *sk);
    void (*sk_error_report)(struct sock *sk);
    int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    void (*sk_destruct)(struct sock *sk);
    struct sock_reuseport *sk_reuseport_cb;
    struct bpf_local_storage *sk_bpf_storage;
    struct rcu_head sk_rcu;
    struct hlist_node sk_bind2_node;
};

// Bit numbers in skc_flags.
enum sock_flags {
    SOCK_DEAD,
    SOCK_DONE,
    SOCK_URGINLINE,
    SOCK_KEEPOPEN,
    SOCK_LINGER,
    SOCK_DESTROY,
    SOCK_BROADCAST,
    SOCK_TIMESTAMP,
    SOCK_ZAPPED,
    SOCK_USE_WRITE_QUEUE,
    SOCK_DBG,
    SOCK_RCVTSTAMP,
    SOCK_RCVTSTAMPNS,
    SOCK_LOCALROUTE,
    SOCK_MEMALLOC,
    SOCK_TIMESTAMPING_RX_SOFTWARE,
    SOCK_FASYNC,
    SOCK_RXQ_OVFL,
    SOCK_ZEROCOPY,
    SOCK_WIFI_STATUS,
    SOCK_NOFCS,
    SOCK_FILTER_LOCKED,
    SOCK_SELECT_ERR_QUEUE,
    SOCK_RCU_FREE,
    SOCK_TXTIME,
    SOCK_XDP,
    SOCK_TSTAMP_NEW,
    SOCK_RCVMARK,
};

// Memory-pressure kinds for sk_mem_schedule and friends.
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1

struct proto {
    void (*close)(struct sock *sk, long timeout);
    int (*pre_connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
    int (*disconnect)(struct sock *sk, int flags);
    struct sock *(*accept)(struct sock *sk, int flags, int *err, bool kern);
    int (*ioctl)(struct sock *sk, int cmd, int *karg);
    int (*init)(struct sock *sk);
    void (*destroy)(struct sock *sk);
    void (*shutdown)(struct sock *sk, int how);
    int (*setsockopt)(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, char *optval, int *option);
    void (*keepalive)(struct sock *sk, int valbool);
    int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
    int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
    void (*splice_eof)(struct socket *sock);
    int (*bind)(struct sock *sk, struct sockaddr *addr, int addr_len);
    int (*bind_add)(struct sock *sk, struct sockaddr *addr, int addr_len);
    int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
    bool (*bpf_bypass_getsockopt)(int level, int optname);
    void (*release_cb)(struct sock *sk);
    int (*hash)(struct sock *sk);
    void (*unhash)(struct sock *sk);
    void (*rehash)(struct sock *sk);
    int (*get_port)(struct sock *sk, unsigned short snum);
    void (*put_port)(struct sock *sk);
    int (*psock_update_sk_prot)(struct sock *sk, void *psock, bool restore);
    unsigned int inuse_idx;
    bool (*stream_memory_free)(const struct sock *sk, int wake);
    bool (*sock_is_readable)(struct sock *sk);
    void (*enter_memory_pressure)(struct sock *sk);
    void (*leave_memory_pressure)(struct sock *sk);
    atomic_long_t *memory_allocated;
    int *per_cpu_fw_alloc;
    struct percpu_counter *sockets_allocated;
    unsigned long *memory_pressure;
    long *sysctl_mem;
    int *sysctl_wmem;
    int *sysctl_rmem;
    u32 sysctl_wmem_offset;
    u32 sysctl_rmem_offset;
    int max_header;
    bool no_autobind;
    struct kmem_cache *slab;
    unsigned int obj_size;
    unsigned int ipv6_pinfo_offset;
    unsigned int slab_flags;
    unsigned int useroffset;
    unsigned int usersize;
    unsigned int *orphan_count;
    struct request_sock_ops *rsk_prot;
    struct timewait_sock_ops *twsk_prot;
    union {
        void *hashinfo;
        void *udp_table;
        void *raw_hash;
        void *smc_hash;
    } h;
    struct module *owner;
    char name[32];
    struct list_head node;
    int (*diag_destroy)(struct sock *sk, int err);
};

// ---- Flags, references and small accessors ----

static inline bool sock_flag(const struct sock *sk, enum sock_flags flag) { return test_bit(flag, &sk->sk_flags); }
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag) { __set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag) { __clear_bit(flag, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
    if (valbool)
        sock_set_flag(sk, bit);
    else
        sock_reset_flag(sk, bit);
}

static inline struct net *sock_net(const struct sock *sk) { return sk->sk_net; }
static inline void sock_net_set(struct sock *sk, struct net *net) { sk->sk_net = net; }

void sk_free(struct sock *sk);
static inline void sock_hold(struct sock *sk) { refcount_inc(&sk->sk_refcnt); }
// Drops a reference that the caller knows is not the last one.
static inline void __sock_put(struct sock *sk) { refcount_dec(&sk->sk_refcnt); }
static inline void sock_put(struct sock *sk)
{
    if (refcount_dec_and_test(&sk->sk_refcnt))
        sk_free(sk);
}
static inline bool sock_take_ref_unless_dead(struct sock *sk) { return refcount_inc_not_zero(&sk->sk_refcnt); }

static inline bool sk_fullsock(const struct sock *sk)
{
    return (1 << sk->sk_state) & ~((1 << TCP_TIME_WAIT) | (1 << TCP_NEW_SYN_RECV));
}

static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc); }
static inline int sk_wmem_alloc_get(const struct sock *sk) { return refcount_read(&sk->sk_wmem_alloc) - 1; }
static inline bool sk_has_allocations(const struct sock *sk) { return sk_wmem_alloc_get(sk) || sk_rmem_alloc_get(sk); }
static inline void sk_wmem_alloc_add(struct sock *sk, int delta) { refcount_add(delta, &sk->sk_wmem_alloc); }

static inline struct wait_queue_head *sk_sleep(struct sock *sk) { return &sk->sk_wq_raw->wait; }
static inline bool sk_has_account(const struct sock *sk) { return !!sk->sk_prot->memory_allocated; }
static inline int sk_stream_min_wspace(const struct sock *sk) { return READ_ONCE(sk->sk_wmem_queued) >> 1; }
static inline int sk_stream_wspace(const struct sock *sk)
{
    return READ_ONCE(sk->sk_sndbuf) - READ_ONCE(sk->sk_wmem_queued);
}
static inline bool sock_writeable(const struct sock *sk)
{
    return refcount_read(&sk->sk_wmem_alloc) < (unsigned int)(READ_ONCE(sk->sk_sndbuf) >> 1);
}
static inline int sock_error(struct sock *sk)
{
    if (likely(!READ_ONCE(sk->sk_err)))
        return 0;
    int err = xchg(&sk->sk_err, 0);
    return -err;
}
static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_rcvtimeo; }
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : sk->sk_sndtimeo; }
static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
    int v = waitall ? len : (READ_ONCE(sk->sk_rcvlowat) < len ? READ_ONCE(sk->sk_rcvlowat) : len);
    return v ?: 1;
}
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR; }

static inline struct socket_wq *sk_wq_of(struct sock *sk) { return rcu_dereference(sk->sk_wq); }
static inline bool skwq_has_sleeper(struct socket_wq *wq) { return wq && waitqueue_active(&wq->wait); }
static inline void sk_wake_async(const struct sock *sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC)) {
        rcu_read_lock();
        sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
        rcu_read_unlock();
    }
}

static inline void sk_set_bit(int nr, struct sock *sk)
{
    if (sk->sk_wq_raw)
        set_bit(nr, &sk->sk_wq_raw->flags);
}
static inline void sk_clear_bit(int nr, struct sock *sk)
{
    if (sk->sk_wq_raw)
        clear_bit(nr, &sk->sk_wq_raw->flags);
}

// Detaches a closing socket from its user-visible side.
static inline void sock_orphan(struct sock *sk)
{
    write_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    write_unlock_bh(&sk->sk_callback_lock);
}
static inline void sock_graft(struct sock *sk, struct socket *parent)
{
    write_lock_bh(&sk->sk_callback_lock);
    rcu_assign_pointer(sk->sk_wq, &parent->wq);
    parent->sk = sk;
    sk->sk_socket = parent;
    write_unlock_bh(&sk->sk_callback_lock);
}

kuid_t sock_i_uid(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
static inline kuid_t sk_uid(const struct sock *sk) { return sk->sk_uid; }

// ---- Allocation and lifetime ----

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern);
void sk_free(struct sock *sk);
void __sk_free(struct sock *sk);
void sk_destruct(struct sock *sk);
void sk_free_unlock_clone(struct sock *sk);
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority);
void sock_init_data(struct socket *sock, struct sock *sk);
void sock_init_data_uid(struct socket *sock, struct sock *sk, kuid_t uid);
void sk_common_release(struct sock *sk);
void sk_destruct_prepare(struct sock *sk);

// ---- The socket lock ----

void lock_sock_nested(struct sock *sk, int subclass);
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }
void release_sock(struct sock *sk);
bool __lock_sock_fast(struct sock *sk);
static inline bool lock_sock_fast(struct sock *sk) { return __lock_sock_fast(sk); }
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
    if (slow)
        release_sock(sk);
    else
        spin_unlock_bh(&sk->sk_lock.slock);
}
#define bh_lock_sock(sk) spin_lock(&((sk)->sk_lock.slock))
#define bh_lock_sock_nested(sk) spin_lock(&((sk)->sk_lock.slock))
#define bh_unlock_sock(sk) spin_unlock(&((sk)->sk_lock.slock))
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned; }
static inline bool sock_owned_by_user_nocheck(const struct sock *sk) { return sk->sk_lock.owned; }
void __release_sock(struct sock *sk);
void __sk_flush_backlog(struct sock *sk);
static inline bool sk_flush_backlog(struct sock *sk)
{
    if (unlikely(READ_ONCE(sk->sk_backlog.tail))) {
        __sk_flush_backlog(sk);
        return true;
    }
    return false;
}
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb);
// Sleeps with the socket released until the condition holds, the time runs
// out or a wake-up comes; a disconnect meanwhile makes the result -EPIPE.
#define sk_wait_event(__sk, __timeo, __condition, __wait)                          \
    ({                                                                             \
        int __rc, __dis = READ_ONCE((__sk)->sk_disconnects);                       \
        release_sock(__sk);                                                        \
        __rc = __condition;                                                        \
        if (!__rc)                                                                 \
            *(__timeo) = wait_woken(__wait, TASK_INTERRUPTIBLE, *(__timeo));       \
        lock_sock(__sk);                                                           \
        __rc = __dis != READ_ONCE((__sk)->sk_disconnects) ? -EPIPE : (__condition); \
        __rc;                                                                      \
    })
void sockopt_lock_sock(struct sock *sk);
void sockopt_release_sock(struct sock *sk);

// ---- The backlog ----

// Turns a borrowed route reference into a counted one, for a packet that
// outlives the RCU section it was routed in; a route being freed is dropped.
static inline bool skb_dst_force(struct sk_buff *skb)
{
    if (skb->_skb_refdst & 1UL) {
        struct dst_entry *dst = skb_dst(skb);
        if (!dst_hold_safe(dst))
            dst = nullptr;
        skb->_skb_refdst = (unsigned long)dst;
    }
    return skb->_skb_refdst != 0;
}

static inline void __sk_add_backlog(struct sock *sk, struct sk_buff *skb)
{
    skb_dst_force(skb);
    if (!sk->sk_backlog.tail)
        WRITE_ONCE(sk->sk_backlog.head, skb);
    else
        sk->sk_backlog.tail->next = skb;
    WRITE_ONCE(sk->sk_backlog.tail, skb);
    skb->next = nullptr;
}
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
    unsigned int qsize = sk->sk_backlog.len + atomic_read(&sk->sk_rmem_alloc);
    return qsize > limit;
}
static inline int sk_add_backlog(struct sock *sk, struct sk_buff *skb, unsigned int limit)
{
    if (sk_rcvqueues_full(sk, limit))
        return -ENOBUFS;
    if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    __sk_add_backlog(sk, skb);
    sk->sk_backlog.len += skb->truesize;
    return 0;
}
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
static inline int sk_backlog_rcv(struct sock *sk, struct sk_buff *skb)
{
    if (atomic_read(&memalloc_socks_key) > 0 && skb_pfmemalloc(skb))
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap,
                     bool refcounted);
static inline int sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested)
{
    return __sk_receive_skb(sk, skb, nested, 1, true);
}

// ---- Packet ownership and callbacks ----

void sk_mem_charge(struct sock *sk, int size);

void sock_wfree(struct sk_buff *skb);
void __sock_wfree(struct sk_buff *skb);
void sock_rfree(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
void sock_edemux(struct sk_buff *skb);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void skb_orphan_partial(struct sk_buff *skb);
static inline void skb_set_owner_r(struct sk_buff *skb, struct sock *sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add(skb->truesize, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, skb->truesize);
}
void sock_def_readable(struct sock *sk);
void sock_def_wakeup(struct sock *sk);
void sock_def_write_space(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sock_def_destruct(struct sock *sk);
static inline void sk_error_report(struct sock *sk) { sk->sk_error_report(sk); }
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason);
static inline int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    return sock_queue_rcv_skb_reason(sk, skb, nullptr);
}
int sock_queue_err_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);

// ---- Memory accounting and sends ----

struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
                                     int *errcode, int max_page_order);
static inline struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
    return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void *sock_kmemdup(struct sock *sk, const void *src, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
void __sk_mem_reclaim(struct sock *sk, int amount);
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(struct sock *sk, int amount);
void sk_mem_charge(struct sock *sk, int size);
void sk_mem_uncharge(struct sock *sk, int size);
bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size);
bool sk_wmem_schedule(struct sock *sk, int size);
void sk_mem_reclaim(struct sock *sk);
long sk_memory_allocated(const struct sock *sk);
void sk_get_meminfo(const struct sock *sk, u32 *meminfo);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
void sk_stream_kill_queues(struct sock *sk);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
int sock_reserve_memory(struct sock *sk, int bytes);
void sk_enter_memory_pressure(struct sock *sk);
void sk_leave_memory_pressure(struct sock *sk);

enum sk_meminfo {
    SK_MEMINFO_RMEM_ALLOC,
    SK_MEMINFO_RCVBUF,
    SK_MEMINFO_WMEM_ALLOC,
    SK_MEMINFO_SNDBUF,
    SK_MEMINFO_FWD_ALLOC,
    SK_MEMINFO_WMEM_QUEUED,
    SK_MEMINFO_OPTMEM,
    SK_MEMINFO_BACKLOG,
    SK_MEMINFO_DROPS,
    SK_MEMINFO_VARS,
};

// ---- Options ----

int sk_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int sk_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
int sock_setsockopt(struct socket *sock, int level, int op, sockptr_t optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int op, char *optval, int *optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addr_len);
bool sockopt_ns_capable(struct user_namespace *ns, int cap);
bool sockopt_capable(int cap);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_capable(const struct sock *sk, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
void sock_set_reuseaddr(struct sock *sk);
void sock_set_reuseport(struct sock *sk);
void sock_no_linger(struct sock *sk);
void sock_set_priority(struct sock *sk, u32 priority);
void sock_set_sndtimeo(struct sock *sk, s64 secs);
void sock_set_keepalive(struct sock *sk);
void sock_set_rcvbuf(struct sock *sk, int val);
void sock_set_mark(struct sock *sk, u32 val);
void sock_enable_timestamps(struct sock *sk);
int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk);
void sock_enable_timestamp(struct sock *sk, enum sock_flags flag);
int sock_gettstamp(struct socket *sock, void *userstamp, bool timeval, bool time32);
int sk_set_peek_off(struct sock *sk, int val);

int sock_no_bind(struct socket *, struct sockaddr *, int);
int sock_no_connect(struct socket *, struct sockaddr *, int, int);
int sock_no_socketpair(struct socket *, struct socket *);
int sock_no_accept(struct socket *, struct socket *, int, bool);
int sock_no_getname(struct socket *, struct sockaddr *, int);
int sock_no_ioctl(struct socket *, unsigned int, unsigned long);
int sock_no_listen(struct socket *, int);
int sock_no_shutdown(struct socket *, int);
int sock_no_sendmsg(struct socket *, struct msghdr *, size_t);
int sock_no_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t len);
int sock_no_recvmsg(struct socket *, struct msghdr *, size_t, int);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);

// ---- Protocol registration and in-use counters ----

int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
void sock_prot_inuse_add(const struct net *net, const struct proto *prot, int val);
int sock_prot_inuse_get(struct net *net, struct proto *proto);
void sock_inuse_add(const struct net *net, int val);
int sock_inuse_get(struct net *net);

// Namespace-wide buffer settings (net.core), in bytes.
extern u32 sysctl_wmem_max;
extern u32 sysctl_rmem_max;
extern u32 sysctl_wmem_default;
extern u32 sysctl_rmem_default;
extern int sysctl_optmem_max;
extern int sysctl_tstamp_allow_data;
extern unsigned int sysctl_net_busy_read;
extern unsigned int sysctl_net_busy_poll;

// ---- Receive stamps ----

static inline void sock_write_timestamp(struct sock *sk, ktime_t kt)
{
    write_seqlock(&sk->sk_stamp_seq);
    sk->sk_stamp = kt;
    write_sequnlock(&sk->sk_stamp_seq);
}
static inline ktime_t sock_read_timestamp(struct sock *sk)
{
    unsigned int seq;
    ktime_t kt;
    do {
        seq = read_seqbegin(&sk->sk_stamp_seq);
        kt = sk->sk_stamp;
    } while (read_seqretry(&sk->sk_stamp_seq, seq));
    return kt;
}

// ---- Datagram receive and copies ----

static inline void sock_poll_wait(struct file *filp, struct socket *sock, poll_table *p)
{
    if (p && p->_qproc) {
        poll_wait(filp, &sock->wq.wait, p);
        // Pairs with the barrier of the wake-up callbacks: a packet queued
        // after this point is seen by the wake-up or by the caller.
        smp_mb();
    }
}
int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err, long *timeo_p,
                                const struct sk_buff *skb);
struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
                                          int *off, int *err, struct sk_buff **last);
struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags, int *off,
                                        int *err, struct sk_buff **last);
struct sk_buff *__skb_recv_datagram(struct sock *sk, struct sk_buff_head *sk_queue, unsigned int flags, int *off,
                                    int *err);
struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len);
static inline void skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb)
{
    __skb_free_datagram_locked(sk, skb, 0);
}
int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *sk_queue, struct sk_buff *skb, unsigned int flags,
                        void (*destructor)(struct sock *sk, struct sk_buff *skb));
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len);
static inline int skb_copy_datagram_msg(const struct sk_buff *from, int offset, struct msghdr *msg, int size)
{
    return skb_copy_datagram_iter(from, offset, &msg->msg_iter, size);
}
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
__poll_t datagram_poll(struct file *file, struct socket *sock, poll_table *wait);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);

static inline int sk_peek_offset(const struct sock *sk, int flags)
{
    if (unlikely(flags & MSG_PEEK))
        return READ_ONCE(sk->sk_peek_off);
    return 0;
}
static inline void sk_peek_offset_bwd(struct sock *sk, int val)
{
    s32 off = READ_ONCE(sk->sk_peek_off);
    if (unlikely(off >= 0)) {
        off = off - val > 0 ? off - val : 0;
        WRITE_ONCE(sk->sk_peek_off, off);
    }
}
static inline void sk_peek_offset_fwd(struct sock *sk, int val) { sk_peek_offset_bwd(sk, -val); }

// Receive-side control messages for stamps, drops, marks and Wi-Fi status.
void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
// Delivers the packet's receive stamp when the socket asked for one, else
// only records it as the socket's last stamp.
void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags);
static inline void sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    __sock_recv_cmsgs(msg, sk, skb);
}

// ---- Stream sockets ----

static inline bool __sk_stream_memory_free(const struct sock *sk, int wake)
{
    if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk, wake) : true;
}
static inline bool sk_stream_memory_free(const struct sock *sk) { return __sk_stream_memory_free(sk, 0); }
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_write_space(struct sock *sk);
void sk_stream_wait_close(struct sock *sk, long timeo_p);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);
void sk_stream_moderate_sndbuf(struct sock *sk);
void sk_mem_reclaim_final(struct sock *sk);

