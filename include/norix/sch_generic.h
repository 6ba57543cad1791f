#pragma once
// Queueing disciplines: the object between the stack and a device's
// transmit queue, its operation table and the run-state protocol.
#include <norix/netdevice.h>
#include <norix/spinlock.h>
#include <norix/rcupdate.h>

struct Qdisc;
struct nlattr;
struct netlink_ext_ack;

#define TC_H_ROOT 0xFFFFFFFFU
#define TC_HANDLE_ROOT TC_H_ROOT
#define TC_PRIO_MAX 15

enum {
    QDISC_F_BUILTIN = 0x1,
    QDISC_F_INGRESS = 0x2,
    QDISC_F_CAN_BYPASS = 0x4,
    QDISC_F_MQROOT = 0x8,
    QDISC_F_ONETXQUEUE = 0x10,
    QDISC_F_CPUSTATS = 0x20,
    QDISC_F_NOPARENT = 0x40,
    QDISC_F_INVISIBLE = 0x80,
    QDISC_F_NOLOCK = 0x100,
    QDISC_F_OFFLOADED = 0x200,
    QDISC_F_WARN_NONWC = 0x10000,
};

enum qdisc_state_t {
    __QDISC_STATE_SCHED,
    __QDISC_STATE_DEACTIVATED,
    __QDISC_STATE_MISSED,
    __QDISC_STATE_DRAINING,
};
#define QDISC_STATE_MISSED (1UL << __QDISC_STATE_MISSED)
#define QDISC_STATE_DRAINING (1UL << __QDISC_STATE_DRAINING)
#define QDISC_STATE_NON_EMPTY (QDISC_STATE_MISSED | QDISC_STATE_DRAINING)
enum qdisc_state2_t {
    __QDISC_STATE2_RUNNING,
};

#define __NET_XMIT_STOLEN 0x00010000
#define __NET_XMIT_BYPASS 0x00020000

struct qdisc_skb_head {
    struct sk_buff *head;
    struct sk_buff *tail;
    u32 qlen;
    spinlock_t lock;
};

struct gnet_stats_basic_sync {
    u64 bytes;
    u64 packets;
};

struct gnet_stats_queue {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};

struct Qdisc_ops {
    struct Qdisc_ops *next;
    const void *cl_ops;
    char id[16];
    int priv_size;
    unsigned int static_flags;
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
    struct sk_buff *(*dequeue)(struct Qdisc *sch);
    struct sk_buff *(*peek)(struct Qdisc *sch);
    int (*init)(struct Qdisc *sch, struct nlattr *arg, struct netlink_ext_ack *extack);
    void (*reset)(struct Qdisc *sch);
    void (*destroy)(struct Qdisc *sch);
    int (*change)(struct Qdisc *sch, struct nlattr *arg, struct netlink_ext_ack *extack);
    void (*attach)(struct Qdisc *sch);
    int (*change_tx_queue_len)(struct Qdisc *sch, unsigned int new_len);
};

struct Qdisc {
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free);
    struct sk_buff *(*dequeue)(struct Qdisc *sch);
    unsigned int flags;
    u32 limit;
    const struct Qdisc_ops *ops;
    struct hlist_node hash;
    u32 handle;
    u32 parent;
    struct netdev_queue *dev_queue;
    refcount_t refcnt;
    struct sk_buff_head gso_skb;
    struct qdisc_skb_head q;
    struct gnet_stats_basic_sync bstats;
    struct gnet_stats_queue qstats;
    unsigned long state;
    unsigned long state2;
    struct Qdisc *next_sched;
    struct sk_buff_head skb_bad_txq;
    spinlock_t busylock;
    spinlock_t seqlock;
    struct rcu_head rcu;
    alignas(64) long privdata[];
};

// The qdisc view of a packet's control block.
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 slave_dev_queue_mapping;
    u16 tc_classid;
    unsigned char data[20];
};
static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb) { return (struct qdisc_skb_cb *)skb->cb; }
static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb) { return qdisc_skb_cb(skb)->pkt_len; }
static inline void *qdisc_priv(struct Qdisc *q) { return q->privdata; }
static inline struct net_device *qdisc_dev(const struct Qdisc *qdisc) { return qdisc->dev_queue->dev; }
static inline spinlock_t *qdisc_lock(struct Qdisc *qdisc) { return &qdisc->q.lock; }
static inline u32 qdisc_qlen(const struct Qdisc *q) { return q->q.qlen; }

extern struct Qdisc noop_qdisc;
extern struct Qdisc_ops noop_qdisc_ops;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern struct Qdisc_ops pfifo_fast_ops;
extern const struct Qdisc_ops *default_qdisc_ops;
extern int dev_tx_weight;

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
                          struct netlink_ext_ack *extack);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, unsigned int parentid,
                                struct netlink_ext_ack *extack);
void qdisc_put(struct Qdisc *qdisc);
void qdisc_reset(struct Qdisc *qdisc);
bool qdisc_run_begin(struct Qdisc *qdisc);
void qdisc_run_end(struct Qdisc *qdisc);
void __qdisc_run(struct Qdisc *q);
static inline void qdisc_run(struct Qdisc *q)
{
    if (qdisc_run_begin(q)) {
        __qdisc_run(q);
        qdisc_run_end(q);
    }
}
bool sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
                     spinlock_t *root_lock, bool validate);
void __netif_schedule(struct Qdisc *q);
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void __netdev_watchdog_up(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);
void qdisc_run_output_queue(struct softnet_data *sd);

static inline void qdisc_qstats_drop(struct Qdisc *sch) { sch->qstats.drops++; }
static inline void __qdisc_drop(struct sk_buff *skb, struct sk_buff **to_free)
{
    skb->next = *to_free;
    *to_free = skb;
}
static inline int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
    __qdisc_drop(skb, to_free);
    qdisc_qstats_drop(sch);
    return NET_XMIT_DROP;
}
