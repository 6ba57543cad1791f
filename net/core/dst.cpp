// Destination entries: allocation, release after a grace period, the
// copy-on-write metrics, the blackhole operations and the netevent chain.
#include <norix/dst.h>
#include <norix/skbuff.h>
#include <norix/netdevice.h>
#include <norix/slab.h>
#include <norix/jiffies.h>
#include <norix/notifier.h>
#include <norix/atomic.h>

struct dst_metrics dst_default_metrics = {{}, REFCOUNT_INIT(1)};

int dst_discard(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_discard_out(struct net *net, struct sock *sk, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
              int initial_obsolete, unsigned short flags)
{
    dst->dev = dev;
    if (dev)
        dev_hold(dev);
    dst->ops = ops;
    dst->_metrics = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
    dst->expires = 0;
    dst->xfrm = nullptr;
    dst->input = dst_discard;
    dst->output = dst_discard_out;
    dst->error = 0;
    dst->obsolete = initial_obsolete;
    dst->header_len = 0;
    dst->trailer_len = 0;
    dst->tclassid = 0;
    dst->lwtstate = nullptr;
    rcuref_init(&dst->__rcuref, initial_ref);
    dst->rt_uncached = 0;
    INIT_LIST_HEAD(&dst->rt_uncached_list);
    dst->__use = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    if (!(flags & DST_NOCOUNT))
        percpu_counter_inc(&ops->pcpuc_entries);
}

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags)
{
    if (ops->gc && !(flags & DST_NOCOUNT) && percpu_counter_read_positive(&ops->pcpuc_entries) > ops->gc_thresh)
        ops->gc(ops);
    struct dst_entry *dst = (struct dst_entry *)kmem_cache_alloc(ops->kmem_cachep, GFP_ATOMIC);
    if (!dst)
        return nullptr;
    dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
    return dst;
}

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
    struct dst_entry *child = nullptr;
    if (!(dst->flags & DST_NOCOUNT))
        percpu_counter_dec(&dst->ops->pcpuc_entries);
    if (dst->ops->destroy)
        dst->ops->destroy(dst);
    if (dst->dev)
        dev_put(dst->dev);
    // Metadata destinations and bundles are not built: every entry goes
    // back to its operations' cache.
    kmem_cache_free(dst->ops->kmem_cachep, dst);
    if (child)
        dst_release_immediate(child);
    return nullptr;
}

static void dst_destroy_rcu(struct rcu_head *head)
{
    dst_destroy(container_of(head, struct dst_entry, callback_head));
}

void dst_release(struct dst_entry *dst)
{
    if (dst && rcuref_put(&dst->__rcuref))
        call_rcu(&dst->callback_head, dst_destroy_rcu);
}

void dst_release_immediate(struct dst_entry *dst)
{
    if (dst && rcuref_put(&dst->__rcuref))
        dst_destroy(dst);
}

void dst_dev_put(struct dst_entry *dst)
{
    struct net_device *dev = dst->dev;
    dst->obsolete = DST_OBSOLETE_DEAD;
    if (dst->ops->ifdown)
        dst->ops->ifdown(dst, dev);
    dst->input = dst_discard;
    dst->output = dst_discard_out;
    dst->dev = blackhole_netdev;
    dev_hold(dst->dev);
    if (dev)
        dev_put(dev);
}

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    struct dst_metrics *p = (struct dst_metrics *)kmalloc(sizeof(*p), GFP_ATOMIC);
    if (!p)
        return nullptr;
    u32 *old_p = (u32 *)(old & ~DST_METRICS_FLAGS);
    refcount_set(&p->refcnt, 1);
    memcpy(p->metrics, old_p, sizeof(p->metrics));

    unsigned long expected = old;
    unsigned long newv = (unsigned long)p;
    if (!__atomic_compare_exchange_n(&dst->_metrics, &expected, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        kfree(p);
        p = (struct dst_metrics *)(expected & ~DST_METRICS_FLAGS);
        if (expected & DST_METRICS_READ_ONLY)
            p = nullptr;
    } else if (old & DST_METRICS_REFCOUNTED) {
        struct dst_metrics *om = (struct dst_metrics *)old_p;
        if (refcount_dec_and_test(&om->refcnt))
            kfree(om);
    }
    return p ? p->metrics : nullptr;
}

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    unsigned long expected = old;
    unsigned long newv = (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY;
    if (__atomic_compare_exchange_n(&dst->_metrics, &expected, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        kfree((void *)(old & ~DST_METRICS_FLAGS));
}

struct dst_entry *dst_blackhole_check(struct dst_entry *dst, u32 cookie) { return nullptr; }

u32 *dst_blackhole_cow_metrics(struct dst_entry *dst, unsigned long old) { return nullptr; }

struct neighbour *dst_blackhole_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
    return nullptr;
}

void dst_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
                               bool confirm_neigh)
{
}

void dst_blackhole_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb) {}

unsigned int dst_blackhole_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst->dev->mtu;
}

struct dst_ops dst_blackhole_ops = {
    .family = 0,
    .check = dst_blackhole_check,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .neigh_lookup = dst_blackhole_neigh_lookup,
};

static ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

int register_netevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long event, void *ptr)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, event, ptr);
}
