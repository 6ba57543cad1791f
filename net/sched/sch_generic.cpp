// The queueing-discipline core: allocation and release, the run-state
// protocol, the dequeue / direct-transmit / requeue loop, the noop and
// noqueue kinds, device activation and the transmit watchdog.
#include <norix/sch_generic.h>
#include <norix/rtnetlink.h>
#include <norix/slab.h>
#include <norix/interrupt.h>
#include <norix/jiffies.h>
#include <norix/timer.h>
#include <norix/printk.h>
#include <norix/sched.h>

bool net_ratelimit(void);
void linkwatch_fire_event(struct net_device *dev);

int dev_tx_weight = 64;

// ---- noop and noqueue ------------------------------------------------------

static int noop_enqueue(struct sk_buff *skb, struct Qdisc *qdisc, struct sk_buff **to_free)
{
    __qdisc_drop(skb, to_free);
    return NET_XMIT_CN;
}

static struct sk_buff *noop_dequeue(struct Qdisc *qdisc) { return nullptr; }

struct Qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

static struct netdev_queue noop_netdev_queue = {
    .qdisc = &noop_qdisc,
    .qdisc_sleeping = &noop_qdisc,
};

struct Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = QDISC_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .refcnt = REFCOUNT_INIT(1),
};

static int noqueue_init(struct Qdisc *qdisc, struct nlattr *opt, struct netlink_ext_ack *extack)
{
    // No enqueue: the transmit path calls the driver directly.
    qdisc->enqueue = nullptr;
    return 0;
}

struct Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
    .init = noqueue_init,
};

const struct Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

// ---- Object -----------------------------------------------------------------

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops,
                          struct netlink_ext_ack *extack)
{
    if (!dev_queue)
        return (struct Qdisc *)ERR_PTR(-EINVAL);
    // The private area is cache-line aligned.
    struct Qdisc *sch = (struct Qdisc *)kvmalloc_node(sizeof(*sch) + ops->priv_size, GFP_KERNEL | __GFP_ZERO, -1);
    if (!sch)
        return (struct Qdisc *)ERR_PTR(-ENOBUFS);
    __skb_queue_head_init(&sch->gso_skb);
    __skb_queue_head_init(&sch->skb_bad_txq);
    spin_lock_init(&sch->q.lock);
    spin_lock_init(&sch->busylock);
    spin_lock_init(&sch->seqlock);
    sch->ops = ops;
    sch->flags = ops->static_flags;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    dev_hold(dev_queue->dev);
    refcount_set(&sch->refcnt, 1);
    return sch;
}

struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, unsigned int parentid,
                                struct netlink_ext_ack *extack)
{
    struct Qdisc *sch = qdisc_alloc(dev_queue, ops, extack);
    if (IS_ERR(sch))
        return nullptr;
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr, extack) == 0)
        return sch;
    qdisc_put(sch);
    return nullptr;
}

void qdisc_reset(struct Qdisc *qdisc)
{
    if (qdisc->ops->reset)
        qdisc->ops->reset(qdisc);
    __skb_queue_purge(&qdisc->gso_skb);
    __skb_queue_purge(&qdisc->skb_bad_txq);
    qdisc->q.qlen = 0;
    qdisc->qstats.backlog = 0;
}

static void qdisc_free_cb(struct rcu_head *head) { kvfree(container_of(head, struct Qdisc, rcu)); }

static void __qdisc_destroy(struct Qdisc *qdisc)
{
    qdisc_reset(qdisc);
    if (qdisc->ops->destroy)
        qdisc->ops->destroy(qdisc);
    dev_put(qdisc_dev(qdisc));
    call_rcu(&qdisc->rcu, qdisc_free_cb);
}

void qdisc_put(struct Qdisc *qdisc)
{
    if (!qdisc || (qdisc->flags & QDISC_F_BUILTIN))
        return;
    if (!refcount_dec_and_test(&qdisc->refcnt))
        return;
    __qdisc_destroy(qdisc);
}

// ---- Run state --------------------------------------------------------------

bool qdisc_run_begin(struct Qdisc *qdisc)
{
    if (qdisc->flags & QDISC_F_NOLOCK) {
        if (spin_trylock(&qdisc->seqlock))
            return true;
        // The owner reschedules when it ends; one try more in case it
        // ended meanwhile.
        if (test_and_set_bit(__QDISC_STATE_MISSED, &qdisc->state))
            return false;
        return spin_trylock(&qdisc->seqlock);
    }
    if (test_bit(__QDISC_STATE2_RUNNING, &qdisc->state2))
        return false;
    __set_bit(__QDISC_STATE2_RUNNING, &qdisc->state2);
    return true;
}

void qdisc_run_end(struct Qdisc *qdisc)
{
    if (qdisc->flags & QDISC_F_NOLOCK) {
        spin_unlock(&qdisc->seqlock);
        smp_mb();
        if (unlikely(test_bit(__QDISC_STATE_MISSED, &qdisc->state)))
            __netif_schedule(qdisc);
    } else {
        __clear_bit(__QDISC_STATE2_RUNNING, &qdisc->state2);
    }
}

static bool qdisc_is_running(struct Qdisc *qdisc)
{
    if (qdisc->flags & QDISC_F_NOLOCK)
        return spin_is_locked(&qdisc->seqlock);
    return test_bit(__QDISC_STATE2_RUNNING, &qdisc->state2);
}

void __netif_schedule(struct Qdisc *q)
{
    if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    q->next_sched = nullptr;
    *sd->output_queue_tailp = q;
    sd->output_queue_tailp = &q->next_sched;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

// The transmit softirq's half: run every qdisc this CPU was asked to.
void qdisc_run_output_queue(struct softnet_data *sd)
{
    if (!sd->output_queue)
        return;
    local_irq_disable();
    struct Qdisc *head = sd->output_queue;
    sd->output_queue = nullptr;
    sd->output_queue_tailp = &sd->output_queue;
    local_irq_enable();

    rcu_read_lock();
    while (head) {
        struct Qdisc *q = head;
        spinlock_t *root_lock = nullptr;
        head = head->next_sched;
        smp_mb__before_atomic();
        if (!(q->flags & QDISC_F_NOLOCK)) {
            root_lock = qdisc_lock(q);
            spin_lock(root_lock);
        } else if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
            clear_bit(__QDISC_STATE_SCHED, &q->state);
            continue;
        }
        clear_bit(__QDISC_STATE_SCHED, &q->state);
        qdisc_run(q);
        if (root_lock)
            spin_unlock(root_lock);
    }
    rcu_read_unlock();
}

// ---- The run loop ------------------------------------------------------------

static void qdisc_maybe_clear_missed(struct Qdisc *q, const struct netdev_queue *txq)
{
    clear_bit(__QDISC_STATE_MISSED, &q->state);
    smp_mb__after_atomic();
    // A wake-up may have raced with the clear.
    if (!netif_xmit_frozen_or_drv_stopped(txq) && !netif_tx_queue_stopped(txq))
        set_bit(__QDISC_STATE_MISSED, &q->state);
    else
        set_bit(__QDISC_STATE_DRAINING, &q->state);
}

static bool txq_usable(const struct netdev_queue *txq)
{
    return !(txq->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF) |
                           (1UL << __QUEUE_STATE_FROZEN)));
}

static void dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
    spinlock_t *lock = nullptr;
    if (q->flags & QDISC_F_NOLOCK) {
        lock = qdisc_lock(q);
        spin_lock(lock);
    }
    while (skb) {
        struct sk_buff *next = skb->next;
        __skb_queue_tail(&q->gso_skb, skb);
        q->qstats.requeues++;
        q->qstats.backlog += qdisc_pkt_len(skb);
        q->q.qlen++;
        skb = next;
    }
    if (lock) {
        spin_unlock(lock);
        set_bit(__QDISC_STATE_MISSED, &q->state);
    } else {
        __netif_schedule(q);
    }
}

static struct sk_buff *dequeue_skb(struct Qdisc *q, bool *validate, int *packets)
{
    const struct netdev_queue *txq = q->dev_queue;
    struct sk_buff *skb = nullptr;

    *packets = 1;
    if (unlikely(!skb_queue_empty(&q->gso_skb))) {
        spinlock_t *lock = nullptr;
        if (q->flags & QDISC_F_NOLOCK) {
            lock = qdisc_lock(q);
            spin_lock(lock);
        }
        skb = skb_peek(&q->gso_skb);
        if (!skb) {
            if (lock)
                spin_unlock(lock);
            goto validate;
        }
        *validate = false;
        txq = netdev_get_tx_queue(qdisc_dev(q), skb_get_queue_mapping(skb));
        if (txq_usable(txq)) {
            __skb_unlink(skb, &q->gso_skb);
            q->qstats.backlog -= qdisc_pkt_len(skb);
            q->q.qlen--;
        } else {
            skb = nullptr;
            qdisc_maybe_clear_missed(q, txq);
        }
        if (lock)
            spin_unlock(lock);
        return skb;
    }
validate:
    *validate = true;
    if ((q->flags & QDISC_F_ONETXQUEUE) && !txq_usable(txq)) {
        qdisc_maybe_clear_missed(q, txq);
        return skb;
    }
    skb = q->dequeue(q);
    if (skb) {
        // A burst of up to 8 more packets of the same queue.
        struct sk_buff *tail = skb;
        int mapping = skb_get_queue_mapping(skb);
        for (int cnt = 0; cnt < 8; cnt++) {
            struct sk_buff *nskb = q->dequeue(q);
            if (!nskb)
                break;
            if (!(q->flags & QDISC_F_ONETXQUEUE) && skb_get_queue_mapping(nskb) != mapping) {
                __skb_queue_tail(&q->skb_bad_txq, nskb);
                q->qstats.backlog += qdisc_pkt_len(nskb);
                q->q.qlen++;
                break;
            }
            tail->next = nskb;
            tail = nskb;
            (*packets)++;
        }
        tail->next = nullptr;
    }
    return skb;
}

bool sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
                     spinlock_t *root_lock, bool validate)
{
    int ret = NETDEV_TX_BUSY;
    bool again = false;

    if (root_lock)
        spin_unlock(root_lock);
    if (validate)
        skb = validate_xmit_skb_list(skb, dev, &again);
    if (unlikely(!skb)) {
        if (root_lock)
            spin_lock(root_lock);
        return true;
    }
    bool lltx = dev->features & NETIF_F_LLTX;
    if (!lltx)
        __netif_tx_lock(txq, smp_processor_id());
    if (!netif_xmit_frozen_or_drv_stopped(txq) && !netif_tx_queue_stopped(txq))
        skb = dev_hard_start_xmit(skb, dev, txq, &ret);
    else
        qdisc_maybe_clear_missed(q, txq);
    if (!lltx)
        __netif_tx_unlock(txq);
    if (root_lock)
        spin_lock(root_lock);

    if (dev_xmit_complete(ret))
        return true;
    if (unlikely(ret != NETDEV_TX_BUSY) && net_ratelimit())
        pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
    dev_requeue_skb(skb, q);
    return false;
}

void __qdisc_run(struct Qdisc *q)
{
    int quota = READ_ONCE(dev_tx_weight);
    int packets;
    bool validate;
    struct sk_buff *skb;

    while ((skb = dequeue_skb(q, &validate, &packets))) {
        spinlock_t *root_lock = (q->flags & QDISC_F_NOLOCK) ? nullptr : qdisc_lock(q);
        struct net_device *dev = qdisc_dev(q);
        struct netdev_queue *txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));
        if (!sch_direct_xmit(skb, q, dev, txq, root_lock, validate))
            break;
        quota -= packets;
        if (quota <= 0) {
            if (q->flags & QDISC_F_NOLOCK)
                set_bit(__QDISC_STATE_MISSED, &q->state);
            else
                __netif_schedule(q);
            break;
        }
    }
}

unsigned long dev_trans_start(struct net_device *dev)
{
    unsigned long res = READ_ONCE(netdev_get_tx_queue(dev, 0)->trans_start);
    for (unsigned int i = 1; i < dev->num_tx_queues; i++) {
        unsigned long val = READ_ONCE(netdev_get_tx_queue(dev, i)->trans_start);
        if (val && time_after(val, res))
            res = val;
    }
    return res;
}

// ---- Activation -----------------------------------------------------------

static void attach_one_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue)
{
    const struct Qdisc_ops *ops = default_qdisc_ops;
    if (dev->priv_flags & IFF_NO_QUEUE)
        ops = &noqueue_qdisc_ops;
    struct Qdisc *qdisc = qdisc_create_dflt(dev_queue, ops, TC_H_ROOT, nullptr);
    if (!qdisc)
        return;
    if (dev->num_tx_queues < 2)
        qdisc->flags |= QDISC_F_ONETXQUEUE | QDISC_F_NOPARENT;
    rcu_assign_pointer(dev_queue->qdisc_sleeping, qdisc);
}

static void shutdown_scheduler_queue(struct net_device *dev, struct netdev_queue *dev_queue,
                                     struct Qdisc *qdisc_default)
{
    struct Qdisc *qdisc = dev_queue->qdisc_sleeping;
    if (qdisc) {
        rcu_assign_pointer(dev_queue->qdisc, qdisc_default);
        rcu_assign_pointer(dev_queue->qdisc_sleeping, qdisc_default);
        qdisc_put(qdisc);
    }
}

static void attach_default_qdiscs(struct net_device *dev)
{
    // Every queue gets its own default qdisc; the root is queue 0's (a
    // multiqueue root is the registry's business, not built).
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
    struct Qdisc *qdisc = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    dev->qdisc = qdisc;
    if (qdisc != &noop_qdisc) {
        refcount_inc(&qdisc->refcnt);
        return;
    }
    netdev_warn(dev, "default qdisc (%s) fail, fallback to %s\n", default_qdisc_ops->id, noqueue_qdisc_ops.id);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        shutdown_scheduler_queue(dev, netdev_get_tx_queue(dev, i), &noop_qdisc);
    dev->priv_flags |= IFF_NO_QUEUE;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
    qdisc = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    dev->qdisc = qdisc;
    if (qdisc != &noop_qdisc)
        refcount_inc(&qdisc->refcnt);
    dev->priv_flags ^= IFF_NO_QUEUE;
}

void dev_activate(struct net_device *dev)
{
    if (dev->qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    if (!netif_carrier_ok(dev))
        return;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *dev_queue = netdev_get_tx_queue(dev, i);
        struct Qdisc *new_qdisc = dev_queue->qdisc_sleeping;
        if (!(new_qdisc->flags & QDISC_F_BUILTIN))
            clear_bit(__QDISC_STATE_DEACTIVATED, &new_qdisc->state);
        rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
        WRITE_ONCE(dev_queue->trans_start, 0);
    }
    if (dev->num_tx_queues) {
        txq_trans_cond_update(netdev_get_tx_queue(dev, 0));
        __netdev_watchdog_up(dev);
    }
}

static void netif_freeze_queues(struct net_device *dev)
{
    int cpu = smp_processor_id();
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, cpu);
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        __netif_tx_unlock(txq);
    }
}

static void netif_unfreeze_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
        if (!netif_tx_queue_stopped(txq))
            __netif_schedule(txq->qdisc);
    }
}

static void dev_watchdog_down(struct net_device *dev)
{
    spin_lock_bh(&dev->tx_global_lock);
    netif_freeze_queues(dev);
    if (timer_delete(&dev->watchdog_timer))
        dev_put(dev);
    netif_unfreeze_queues(dev);
    spin_unlock_bh(&dev->tx_global_lock);
}

static bool some_qdisc_is_busy(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        spin_lock_bh(qdisc_lock(q));
        bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
        spin_unlock_bh(qdisc_lock(q));
        if (busy)
            return true;
    }
    return false;
}

void dev_deactivate_many(struct list_head *head)
{
    struct net_device *dev;
    list_for_each_entry(dev, head, close_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            struct netdev_queue *dev_queue = netdev_get_tx_queue(dev, i);
            struct Qdisc *qdisc = dev_queue->qdisc;
            if (qdisc) {
                if (!(qdisc->flags & QDISC_F_BUILTIN))
                    set_bit(__QDISC_STATE_DEACTIVATED, &qdisc->state);
                rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
            }
        }
        dev_watchdog_down(dev);
    }
    synchronize_net();
    list_for_each_entry(dev, head, close_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
            if (!q)
                continue;
            if (q->flags & QDISC_F_NOLOCK) {
                spin_lock_bh(&q->seqlock);
                spin_lock_bh(qdisc_lock(q));
                qdisc_reset(q);
                spin_unlock_bh(qdisc_lock(q));
                clear_bit(__QDISC_STATE_MISSED, &q->state);
                clear_bit(__QDISC_STATE_DRAINING, &q->state);
                spin_unlock_bh(&q->seqlock);
            } else {
                spin_lock_bh(qdisc_lock(q));
                qdisc_reset(q);
                spin_unlock_bh(qdisc_lock(q));
            }
        }
    }
    list_for_each_entry(dev, head, close_list)
        while (some_qdisc_is_busy(dev))
            schedule_timeout_uninterruptible(1);
}

void dev_deactivate(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    list_del(&single);
}

struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
    struct Qdisc *oqdisc = dev_queue->qdisc_sleeping;
    spinlock_t *root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    if (!qdisc)
        qdisc = &noop_qdisc;
    rcu_assign_pointer(dev_queue->qdisc_sleeping, qdisc);
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}

// ---- The transmit watchdog --------------------------------------------------

static void dev_watchdog(struct timer_list *t)
{
    struct net_device *dev = container_of(t, struct net_device, watchdog_timer);
    bool release = true;

    spin_lock(&dev->tx_global_lock);
    if (dev->qdisc != &noop_qdisc) {
        if (netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
            unsigned int timedout_ms = 0;
            unsigned int i;
            for (i = 0; i < dev->num_tx_queues; i++) {
                struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
                unsigned long trans_start = READ_ONCE(txq->trans_start);
                if (netif_xmit_stopped(txq) && time_after(jiffies, trans_start + dev->watchdog_timeo)) {
                    timedout_ms = jiffies_to_msecs(jiffies - trans_start);
                    atomic_long_inc(&txq->trans_timeout);
                    break;
                }
            }
            if (unlikely(timedout_ms)) {
                netdev_crit(dev, "NETDEV WATCHDOG: CPU: %d: transmit queue %u timed out %u ms\n",
                            raw_smp_processor_id(), i, timedout_ms);
                netif_freeze_queues(dev);
                dev->netdev_ops->ndo_tx_timeout(dev, i);
                netif_unfreeze_queues(dev);
            }
            if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo)))
                release = false;
        }
    }
    spin_unlock(&dev->tx_global_lock);
    if (release)
        dev_put(dev);
}

void __netdev_watchdog_up(struct net_device *dev)
{
    if (!dev->netdev_ops->ndo_tx_timeout)
        return;
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * HZ;
    if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + dev->watchdog_timeo)))
        dev_hold(dev);
}

void dev_init_scheduler(struct net_device *dev)
{
    rcu_assign_pointer(dev->qdisc, &noop_qdisc);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *q = netdev_get_tx_queue(dev, i);
        rcu_assign_pointer(q->qdisc, &noop_qdisc);
        rcu_assign_pointer(q->qdisc_sleeping, &noop_qdisc);
    }
    timer_setup(&dev->watchdog_timer, dev_watchdog, 0);
}

void dev_shutdown(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        shutdown_scheduler_queue(dev, netdev_get_tx_queue(dev, i), &noop_qdisc);
    qdisc_put(dev->qdisc);
    rcu_assign_pointer(dev->qdisc, &noop_qdisc);
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

// ---- Carrier --------------------------------------------------------------

void netif_carrier_on(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_up_count);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_down_count);
        linkwatch_fire_event(dev);
    }
}

void netif_carrier_event(struct net_device *dev)
{
    if (dev->reg_state == NETREG_UNINITIALIZED)
        return;
    atomic_inc(&dev->carrier_up_count);
    atomic_inc(&dev->carrier_down_count);
    linkwatch_fire_event(dev);
}
