#pragma once
// Destination entries: the cached routing decision a packet or socket
// carries (output device, input/output functions, metrics), and the
// netevent chain on which neighbour and route changes are announced.
#include <norix/types.h>
#include <norix/rcuref.h>
#include <norix/refcount.h>
#include <norix/rcupdate.h>
#include <norix/list.h>
#include <norix/percpu_counter.h>

struct net_device;
struct net;
struct sock;
struct sk_buff;
struct neighbour;
struct kmem_cache;
struct notifier_block;

enum {
    RTAX_UNSPEC,
    RTAX_LOCK,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_HOPLIMIT,
    RTAX_INITCWND,
    RTAX_FEATURES,
    RTAX_RTO_MIN,
    RTAX_INITRWND,
    RTAX_QUICKACK,
    RTAX_CC_ALGO,
    RTAX_FASTOPEN_NO_COOKIE,
};
#define RTAX_MAX RTAX_FASTOPEN_NO_COOKIE

#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_REFCOUNTED 0x2UL
#define DST_METRICS_FLAGS 0x3UL

#define DST_NOCOUNT 0x0008
#define DST_METADATA 0x0080

#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2

struct dst_metrics {
    u32 metrics[RTAX_MAX];
    refcount_t refcnt;
};
extern struct dst_metrics dst_default_metrics;

struct dst_ops;

struct dst_entry {
    struct net_device *dev;
    struct dst_ops *ops;
    unsigned long _metrics;
    unsigned long expires;
    void *xfrm;
    int (*input)(struct sk_buff *skb);
    int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
    unsigned short flags;
    short obsolete;
    unsigned short header_len;
    unsigned short trailer_len;
    int __use;
    unsigned long lastuse;
    struct rcu_head callback_head;
    short error;
    short __pad;
    u32 tclassid;
    void *lwtstate;
    rcuref_t __rcuref;
    int rt_uncached;
    struct list_head rt_uncached_list;
};

struct dst_ops {
    unsigned short family;
    unsigned int gc_thresh;
    void (*gc)(struct dst_ops *ops);
    struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
    unsigned int (*default_advmss)(const struct dst_entry *dst);
    unsigned int (*mtu)(const struct dst_entry *dst);
    u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
    void (*destroy)(struct dst_entry *dst);
    void (*ifdown)(struct dst_entry *dst, struct net_device *dev);
    struct dst_entry *(*negative_advice)(struct sock *sk, struct dst_entry *dst);
    void (*link_failure)(struct sk_buff *skb);
    void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
    void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
    int (*local_out)(struct net *net, struct sock *sk, struct sk_buff *skb);
    struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
    void (*confirm_neigh)(const struct dst_entry *dst, const void *daddr);
    struct kmem_cache *kmem_cachep;
    struct percpu_counter pcpuc_entries;
};

enum netevent_notif_type {
    NETEVENT_NEIGH_UPDATE = 1,
    NETEVENT_REDIRECT,
    NETEVENT_DELAY_PROBE_TIME_UPDATE,
    NETEVENT_IPV4_MPATH_HASH_UPDATE,
    NETEVENT_IPV6_MPATH_HASH_UPDATE,
    NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE,
};

extern struct dst_ops dst_blackhole_ops;

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags);
void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
              int initial_obsolete, unsigned short flags);
int dst_discard(struct sk_buff *skb);
int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb);
void dst_release(struct dst_entry *dst);
void dst_release_immediate(struct dst_entry *dst);
void dst_dev_put(struct dst_entry *dst);
struct dst_entry *dst_destroy(struct dst_entry *dst);
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);
static inline void dst_hold(struct dst_entry *dst) { WARN_ON(!rcuref_get(&dst->__rcuref)); }
static inline bool dst_hold_safe(struct dst_entry *dst) { return rcuref_get(&dst->__rcuref); }
static inline u32 *dst_metrics_ptr(const struct dst_entry *dst) { return (u32 *)(dst->_metrics & ~DST_METRICS_FLAGS); }
static inline bool dst_metrics_read_only(const struct dst_entry *dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }
static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
    if (dst_metrics_read_only(dst))
        return dst->ops->cow_metrics(dst, dst->_metrics);
    return dst_metrics_ptr(dst);
}
static inline void dst_metric_set(struct dst_entry *dst, int metric, u32 val)
{
    u32 *p = dst_metrics_write_ptr(dst);
    if (p)
        p[metric - 1] = val;
}

struct dst_entry *dst_blackhole_check(struct dst_entry *dst, u32 cookie);
unsigned int dst_blackhole_mtu(const struct dst_entry *dst);
u32 *dst_blackhole_cow_metrics(struct dst_entry *dst, unsigned long old);
void dst_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
                               bool confirm_neigh);
void dst_blackhole_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
struct neighbour *dst_blackhole_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);

int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long event, void *ptr);
