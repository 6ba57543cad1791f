#pragma once
// The netlink family's private structures: the socket, the per-protocol
// table, and the table lock shared by the core, user sockets and dumps.
#include <net/netlink.h>
#include <net/sock.h>
#include <norix/net.h>
#include <norix/rhashtable.h>
#include <norix/mutex.h>
#include <norix/wait.h>
#include <norix/workqueue.h>

// Bits of netlink_sock::flags.
#define NETLINK_F_KERNEL_SOCKET 0
#define NETLINK_F_RECV_PKTINFO 1
#define NETLINK_F_BROADCAST_SEND_ERROR 2
#define NETLINK_F_RECV_NO_ENOBUFS 3
#define NETLINK_F_LISTEN_ALL_NSID 4
#define NETLINK_F_CAP_ACK 5
#define NETLINK_F_EXT_ACK 6
#define NETLINK_F_STRICT_CHK 7

// Bit of netlink_sock::state: an overrun was reported and not cleared.
#define NETLINK_S_CONGESTED 0

// The largest dump buffer tried when a reader offers a big receive buffer.
#define NETLINK_MAX_RECVMSG_LEN 32512

struct netlink_sock {
    struct sock sk; // first: the socket core allocates netlink_proto.obj_size
    unsigned long flags;
    u32 portid;
    u32 dst_portid;
    u32 dst_group;
    u32 subscriptions;
    u32 ngroups;
    unsigned long *groups;
    unsigned long state;
    size_t max_recvmsg_len;
    struct wait_queue_head wait;
    bool bound;
    bool cb_running;
    int dump_done_errno;
    struct netlink_callback cb;
    struct mutex *cb_mutex;
    struct mutex cb_def_mutex;
    void (*netlink_rcv)(struct sk_buff *skb);
    int (*netlink_bind)(struct net *net, int group);
    void (*netlink_unbind)(struct net *net, int group);
    void (*netlink_release)(struct sock *sk, unsigned long *groups);
    struct module *module;
    struct rhash_head node;
    struct rcu_head rcu;
    struct work_struct work;
};

static inline struct netlink_sock *nlk_sk(struct sock *sk) { return container_of(sk, struct netlink_sock, sk); }

struct listeners {
    struct rcu_head rcu;
    unsigned long masks[];
};

// The port-hash key: namespace and port id.
struct netlink_compare_arg {
    struct net *pnet;
    u32 portid;
};

struct netlink_table {
    struct rhashtable hash;
    struct hlist_head mc_list;
    struct listeners *listeners;
    unsigned int flags;
    unsigned int groups;
    struct mutex *cb_mutex;
    struct module *module;
    int (*bind)(struct net *net, int group);
    void (*unbind)(struct net *net, int group);
    void (*release)(struct sock *sk, unsigned long *groups);
    int registered;
};

extern struct netlink_table *nl_table;
extern rwlock_t nl_table_lock;
extern const struct rhashtable_params netlink_rhashtable_params;
extern struct proto netlink_proto;
extern const struct proto_ops netlink_ops;

// Sockets on the multicast list are linked through the socket's bind node.
#define sk_for_each_bound(__sk, list) hlist_for_each_entry(__sk, list, sk_bind_node)

static inline bool netlink_is_kernel(struct sock *sk)
{
    return test_bit(NETLINK_F_KERNEL_SOCKET, &nlk_sk(sk)->flags);
}
static inline size_t netlink_group_mask_words(unsigned int groups)
{
    return BITS_TO_LONGS(groups);
}
static inline u32 netlink_group_mask(u32 group) { return (group && group <= 32) ? 1U << (group - 1) : 0; }

void netlink_table_grab(void);
void netlink_table_ungrab(void);
void netlink_lock_table(void);
void netlink_unlock_table(void);

struct sock *netlink_lookup(struct net *net, int protocol, u32 portid);
struct sock *__netlink_lookup(struct netlink_table *table, u32 portid, struct net *net);
int netlink_insert(struct sock *sk, u32 portid);
void netlink_update_listeners(struct sock *sk);
void netlink_update_subscriptions(struct sock *sk, unsigned int subscriptions);
void netlink_update_socket_mc(struct netlink_sock *nlk, unsigned int group, int is_new);
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
int __netlink_sendskb(struct sock *sk, struct sk_buff *skb);
void netlink_skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
void netlink_overrun(struct sock *sk);
int __netlink_create(struct net *net, struct socket *sock, struct mutex *cb_mutex, int protocol, int kern);
void netlink_sock_destruct(struct sock *sk);
int netlink_dump(struct sock *sk, bool lock_taken);
int netlink_deliver_tap_kernel(struct sock *dst, struct sock *src, struct sk_buff *skb);
void netlink_deliver_tap(struct net *net, struct sk_buff *skb);
void netlink_notify_release(struct net *net, u32 portid, int protocol);

// From the socket core and credentials.
int sk_filter(struct sock *sk, struct sk_buff *skb);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);

extern atomic_t genl_sk_destructing_cnt;
extern struct wait_queue_head genl_sk_destructing_waitq;
