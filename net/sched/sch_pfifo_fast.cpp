// pfifo_fast: the default discipline, three priority bands held in
// lockless rings; enqueuers contend only on a band's producer lock, and
// dequeue runs under the qdisc's run lock.
#include <norix/sch_generic.h>
#include <norix/slab.h>

#define PFIFO_FAST_BANDS 3
#define RING_MAX_SLOTS (4 * 1024 * 1024)

static const u8 prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

struct skb_ring {
    alignas(64) spinlock_t producer_lock;
    unsigned int producer;
    alignas(64) spinlock_t consumer_lock;
    unsigned int consumer_head;
    unsigned int consumer_tail;
    alignas(64) unsigned int size;
    unsigned int batch;
    struct sk_buff **queue;
};

struct pfifo_fast_priv {
    struct skb_ring q[PFIFO_FAST_BANDS];
};

static unsigned int ring_batch(unsigned int size) { return size < 64 ? 1 : 32; }

static int ring_produce(struct skb_ring *r, struct sk_buff *skb)
{
    int ret = -ENOSPC;
    spin_lock(&r->producer_lock);
    if (r->size && !r->queue[r->producer]) {
        WRITE_ONCE(r->queue[r->producer], skb);
        if (++r->producer >= r->size)
            r->producer = 0;
        ret = 0;
    }
    spin_unlock(&r->producer_lock);
    return ret;
}

static struct sk_buff *ring_peek(const struct skb_ring *r)
{
    return r->size ? READ_ONCE(r->queue[r->consumer_head]) : nullptr;
}

// Take the head slot; slots are given back to the producer in batches,
// newest first, so producer and consumer rarely share a cache line.
static struct sk_buff *ring_consume(struct skb_ring *r)
{
    struct sk_buff *skb = ring_peek(r);
    if (!skb)
        return nullptr;
    int head = r->consumer_head++;
    if (unlikely(r->consumer_head - r->consumer_tail >= r->batch || r->consumer_head >= r->size)) {
        while (likely(head >= (int)r->consumer_tail))
            WRITE_ONCE(r->queue[head--], nullptr);
        r->consumer_tail = r->consumer_head;
    }
    if (unlikely(r->consumer_head >= r->size)) {
        r->consumer_head = 0;
        r->consumer_tail = 0;
    }
    return skb;
}

static int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc, struct sk_buff **to_free)
{
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
    int band = prio2band[skb->priority & TC_PRIO_MAX];
    unsigned int pkt_len = qdisc_pkt_len(skb);
    if (unlikely(ring_produce(&priv->q[band], skb))) {
        __qdisc_drop(skb, to_free);
        __atomic_add_fetch(&qdisc->qstats.drops, 1, __ATOMIC_RELAXED);
        return NET_XMIT_DROP;
    }
    __atomic_add_fetch(&qdisc->qstats.backlog, pkt_len, __ATOMIC_RELAXED);
    __atomic_add_fetch(&qdisc->q.qlen, 1, __ATOMIC_RELAXED);
    return NET_XMIT_SUCCESS;
}

static struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
    bool need_retry = true;
retry:
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        struct sk_buff *skb = ring_consume(&priv->q[band]);
        if (skb) {
            __atomic_sub_fetch(&qdisc->qstats.backlog, qdisc_pkt_len(skb), __ATOMIC_RELAXED);
            qdisc->bstats.bytes += qdisc_pkt_len(skb);
            qdisc->bstats.packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
            __atomic_sub_fetch(&qdisc->q.qlen, 1, __ATOMIC_RELAXED);
            return skb;
        }
    }
    // Empty: a MISSED or DRAINING mark may hide a packet enqueued while
    // it was being set; clear the marks and look once more.
    if (need_retry && (READ_ONCE(qdisc->state) & QDISC_STATE_NON_EMPTY)) {
        clear_bit(__QDISC_STATE_MISSED, &qdisc->state);
        clear_bit(__QDISC_STATE_DRAINING, &qdisc->state);
        smp_mb__after_atomic();
        need_retry = false;
        goto retry;
    }
    return nullptr;
}

static struct sk_buff *pfifo_fast_peek(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        struct sk_buff *skb = ring_peek(&priv->q[band]);
        if (skb)
            return skb;
    }
    return nullptr;
}

static int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *opt, struct netlink_ext_ack *extack)
{
    unsigned int qlen = qdisc_dev(qdisc)->tx_queue_len;
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
    if (!qlen)
        return -EINVAL;
    if (qlen > RING_MAX_SLOTS)
        return -ENOMEM;
    for (auto &r : priv->q) {
        spin_lock_init(&r.producer_lock);
        spin_lock_init(&r.consumer_lock);
        r.queue = (struct sk_buff **)kcalloc(qlen, sizeof(void *), GFP_KERNEL);
        if (!r.queue)
            return -ENOMEM;
        r.size = qlen;
        r.batch = ring_batch(qlen);
        r.producer = r.consumer_head = r.consumer_tail = 0;
    }
    qdisc->flags |= QDISC_F_CAN_BYPASS;
    return 0;
}

static void pfifo_fast_reset(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
    for (auto &r : priv->q) {
        if (!r.queue)
            continue;
        struct sk_buff *skb;
        while ((skb = ring_consume(&r)) != nullptr)
            kfree_skb(skb);
    }
    qdisc->q.qlen = 0;
    qdisc->qstats.backlog = 0;
}

static void pfifo_fast_destroy(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(qdisc);
    for (auto &r : priv->q)
        kfree(r.queue);
}

static int pfifo_fast_change_tx_queue_len(struct Qdisc *sch, unsigned int new_len)
{
    struct pfifo_fast_priv *priv = (struct pfifo_fast_priv *)qdisc_priv(sch);
    struct sk_buff **queues[PFIFO_FAST_BANDS] = {};
    if (new_len > RING_MAX_SLOTS)
        return -ENOMEM;
    for (auto &q : queues) {
        q = (struct sk_buff **)kcalloc(new_len, sizeof(void *), GFP_KERNEL);
        if (!q) {
            for (auto &f : queues)
                kfree(f);
            return -ENOMEM;
        }
    }
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        struct skb_ring *r = &priv->q[band];
        unsigned long flags;
        spin_lock_irqsave(&r->consumer_lock, flags);
        spin_lock(&r->producer_lock);
        unsigned int n = 0;
        struct sk_buff *skb;
        while ((skb = ring_consume(r)) != nullptr) {
            if (n < new_len)
                queues[band][n++] = skb;
            else
                kfree_skb(skb);
        }
        struct sk_buff **old = r->queue;
        r->queue = queues[band];
        queues[band] = old;
        r->size = new_len;
        r->batch = ring_batch(new_len);
        r->producer = n == new_len ? 0 : n;
        r->consumer_head = r->consumer_tail = 0;
        spin_unlock(&r->producer_lock);
        spin_unlock_irqrestore(&r->consumer_lock, flags);
    }
    for (auto &f : queues)
        kfree(f);
    return 0;
}

struct Qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(struct pfifo_fast_priv),
    .static_flags = QDISC_F_NOLOCK | QDISC_F_CPUSTATS,
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .destroy = pfifo_fast_destroy,
    .change_tx_queue_len = pfifo_fast_change_tx_queue_len,
};
