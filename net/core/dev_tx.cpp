// The transmit path for devices without a queueing discipline: copies
// to taps, offload validation (software checksums, linearising), and the
// direct driver call guarded against recursion.
#include <norix/netdevice.h>
#include <norix/rculist.h>
#include <norix/if_ether.h>
#include <norix/byteorder.h>
#include <norix/printk.h>
#include <norix/dst.h>
#include <norix/sch_generic.h>

bool net_ratelimit(void);
// Taps on every device (receive core).
extern struct list_head ptype_all;

void netif_tx_wake_queue(struct netdev_queue *dev_queue)
{
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
        rcu_read_lock();
        struct Qdisc *q = rcu_dereference(dev_queue->qdisc);
        __netif_schedule(q);
        rcu_read_unlock();
    }
}

static int dev_qdisc_enqueue(struct sk_buff *skb, struct Qdisc *q, struct sk_buff **to_free,
                             struct netdev_queue *txq)
{
    return q->enqueue(skb, q, to_free) & NET_XMIT_MASK;
}

static void free_qdisc_drops(struct sk_buff *to_free)
{
    while (to_free) {
        struct sk_buff *next = to_free->next;
        kfree_skb_reason(to_free, SKB_DROP_REASON_QDISC_DROP);
        to_free = next;
    }
}

// Hand a packet to the queue's discipline, or past it to the driver when
// an empty work-conserving one may be bypassed.
static int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq)
{
    spinlock_t *root_lock = qdisc_lock(q);
    struct sk_buff *to_free = nullptr;
    bool contended;
    int rc;

    if (q->flags & QDISC_F_NOLOCK) {
        if ((q->flags & QDISC_F_CAN_BYPASS) && !(READ_ONCE(q->state) & QDISC_STATE_NON_EMPTY) &&
            qdisc_run_begin(q)) {
            // Retest under the run lock: another CPU may have queued.
            if (unlikely(qdisc_qlen(q) || (READ_ONCE(q->state) & QDISC_STATE_NON_EMPTY))) {
                rc = dev_qdisc_enqueue(skb, q, &to_free, txq);
                __qdisc_run(q);
                qdisc_run_end(q);
                goto no_lock_out;
            }
            q->bstats.bytes += qdisc_pkt_len(skb);
            q->bstats.packets++;
            if (sch_direct_xmit(skb, q, dev, txq, nullptr, true) && qdisc_qlen(q))
                __qdisc_run(q);
            qdisc_run_end(q);
            return NET_XMIT_SUCCESS;
        }
        rc = dev_qdisc_enqueue(skb, q, &to_free, txq);
        qdisc_run(q);
no_lock_out:
        free_qdisc_drops(to_free);
        return rc;
    }

    contended = test_bit(__QDISC_STATE2_RUNNING, &q->state2);
    if (unlikely(contended))
        spin_lock(&q->busylock);
    spin_lock(root_lock);
    if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
        __qdisc_drop(skb, &to_free);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & QDISC_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_run_begin(q)) {
        q->bstats.bytes += qdisc_pkt_len(skb);
        q->bstats.packets++;
        if (sch_direct_xmit(skb, q, dev, txq, root_lock, true)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
        }
        qdisc_run_end(q);
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = dev_qdisc_enqueue(skb, q, &to_free, txq);
        if (qdisc_run_begin(q)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busylock);
                contended = false;
            }
            __qdisc_run(q);
            qdisc_run_end(q);
        }
    }
    spin_unlock(root_lock);
    free_qdisc_drops(to_free);
    if (unlikely(contended))
        spin_unlock(&q->busylock);
    return rc;
}

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    struct list_head *ptype_list = &ptype_all;
    struct sk_buff *skb2 = nullptr;

    rcu_read_lock();
again:
    list_for_each_entry_rcu(ptype, ptype_list, list) {
        if (ptype->ignore_outgoing)
            continue;
        if (pt_prev) {
            refcount_inc(&skb2->users);
            pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
            pt_prev = ptype;
            continue;
        }
        skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            goto out_unlock;
        skb_reset_mac_header(skb2);
        skb2->pkt_type = PACKET_OUTGOING;
        pt_prev = ptype;
    }
    if (ptype_list == &ptype_all) {
        ptype_list = &dev->ptype_all;
        goto again;
    }
out_unlock:
    if (pt_prev)
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
    rcu_read_unlock();
}

static struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again)
{
    netdev_features_t features = dev->features;
    if (dev->netdev_ops->ndo_features_check)
        features &= dev->netdev_ops->ndo_features_check(skb, dev, features);

    // Segmentation offload is not built: no GSO packet can be sent yet.
    if (skb_is_gso(skb)) {
        kfree_skb_reason(skb, SKB_DROP_REASON_SKB_GSO_SEG);
        dev_core_stats_tx_dropped_inc(dev);
        return nullptr;
    }
    if (skb_is_nonlinear(skb) && !(features & NETIF_F_SG) && skb_linearize(skb))
        goto out_kfree;
    if (skb->ip_summed == CHECKSUM_PARTIAL && !(features & NETIF_F_CSUM_MASK)) {
        skb_set_transport_header(skb, skb_checksum_start_offset(skb));
        if (skb_checksum_help(skb))
            goto out_kfree;
    }
    return skb;

out_kfree:
    kfree_skb(skb);
    dev_core_stats_tx_dropped_inc(dev);
    return nullptr;
}

struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again)
{
    struct sk_buff *next, *head = nullptr, *tail = nullptr;
    for (; skb; skb = next) {
        next = skb->next;
        skb_mark_not_on_list(skb);
        skb = validate_xmit_skb(skb, dev, again);
        if (!skb)
            continue;
        if (!head)
            head = skb;
        else
            tail->next = skb;
        tail = skb;
    }
    return head;
}

static int xmit_one(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq, bool more)
{
    if (dev_nit_active(dev))
        dev_queue_xmit_nit(skb, dev);
    this_cpu_ptr(&softnet_data)->xmit.more = more;
    int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK)
        txq_trans_cond_update(txq);
    return rc;
}

struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
                                    int *ret)
{
    struct sk_buff *skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        struct sk_buff *next = skb->next;
        skb_mark_not_on_list(skb);
        rc = xmit_one(skb, dev, txq, next != nullptr);
        if (unlikely(!dev_xmit_complete(rc))) {
            skb->next = next;
            goto out;
        }
        skb = next;
        if (netif_tx_queue_stopped(txq) && skb) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
out:
    *ret = rc;
    return skb;
}

static struct netdev_queue *netdev_core_pick_tx(struct net_device *dev, struct sk_buff *skb,
                                                struct net_device *sb_dev)
{
    int index = 0;
    if (dev->real_num_tx_queues != 1) {
        if (dev->netdev_ops->ndo_select_queue)
            index = dev->netdev_ops->ndo_select_queue(dev, skb, sb_dev);
        else
            index = skb_get_queue_mapping(skb) % dev->real_num_tx_queues;
    }
    skb_set_queue_mapping(skb, index);
    return netdev_get_tx_queue(dev, index);
}

int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev)
{
    struct net_device *dev = skb->dev;
    struct softnet_data *sd;
    int rc = -ENOMEM;
    bool again = false;

    skb_reset_mac_header(skb);
    // Bottom halves off for the whole send: a driver's transmit completion
    // (a softirq) takes the same queue lock on this CPU.
    local_bh_disable();
    rcu_read_lock();
    skb->tc_at_ingress = 0;
    if (dev->priv_flags & IFF_XMIT_DST_RELEASE)
        skb_dst_drop(skb);
    struct netdev_queue *txq = netdev_core_pick_tx(dev, skb, sb_dev);
    qdisc_skb_cb(skb)->pkt_len = skb->len;

    struct Qdisc *q = rcu_dereference(txq->qdisc);
    if (q->enqueue) {
        rc = __dev_xmit_skb(skb, q, dev, txq);
        goto out;
    }

    // Devices without a queue: call the driver directly.
    if (dev->flags & IFF_UP) {
        int cpu = smp_processor_id();
        sd = this_cpu_ptr(&softnet_data);
        if (READ_ONCE(txq->xmit_lock_owner) != cpu) {
            if (sd->xmit.recursion > XMIT_RECURSION_LIMIT)
                goto recursion_alert;
            skb = validate_xmit_skb(skb, dev, &again);
            if (!skb)
                goto out;
            bool lltx = dev->features & NETIF_F_LLTX;
            if (!lltx)
                __netif_tx_lock(txq, cpu);
            if (!netif_xmit_stopped(txq)) {
                sd->xmit.recursion++;
                skb = dev_hard_start_xmit(skb, dev, txq, &rc);
                sd->xmit.recursion--;
                if (dev_xmit_complete(rc)) {
                    if (!lltx)
                        __netif_tx_unlock(txq);
                    goto out;
                }
            }
            if (!lltx)
                __netif_tx_unlock(txq);
            if (net_ratelimit())
                netdev_crit(dev, "Virtual device %s asks to queue packet!\n", dev->name);
        } else {
recursion_alert:
            if (net_ratelimit())
                netdev_crit(dev, "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        }
    }
    rc = -ENETDOWN;
    rcu_read_unlock();
    local_bh_enable();
    dev_core_stats_tx_dropped_inc(dev);
    kfree_skb_list(skb);
    return rc;
out:
    rcu_read_unlock();
    local_bh_enable();
    return rc;
}
