// The receive core: protocol handlers and taps, the per-device receive
// hook, the per-CPU backlog fed by netif_rx, and NAPI polling with GRO's
// batched delivery (packets pass through GRO unmerged).
#include <norix/netdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/rculist.h>
#include <norix/interrupt.h>
#include <norix/bottom_half.h>
#include <norix/hardirq.h>
#include <norix/jiffies.h>
#include <norix/byteorder.h>
#include <norix/if_ether.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/delay.h>
#include <norix/timer.h>
#include <norix/workqueue.h>
#include <norix/cpu.h>

#define PTYPE_HASH_SIZE 16
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)

static DEFINE_SPINLOCK(ptype_lock);
// Read by /proc/net/ptype as well.
struct list_head ptype_base[PTYPE_HASH_SIZE];
LIST_HEAD(ptype_all);
int netdev_max_backlog = 1000;
int netdev_budget = 300;
unsigned int netdev_budget_usecs = 2 * USEC_PER_SEC / HZ;
int gro_normal_batch = 8;

void dev_rx_init(void)
{
    for (auto &l : ptype_base)
        INIT_LIST_HEAD(&l);
}

static struct list_head *ptype_head(const struct packet_type *pt)
{
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        return pt->dev ? &pt->dev->ptype_all : &ptype_all;
    return pt->dev ? &pt->dev->ptype_specific : &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK];
}

void dev_add_pack(struct packet_type *pt)
{
    spin_lock(&ptype_lock);
    list_add_rcu(&pt->list, ptype_head(pt));
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(struct packet_type *pt)
{
    struct list_head *head = ptype_head(pt);
    struct packet_type *pt1;
    spin_lock(&ptype_lock);
    list_for_each_entry(pt1, head, list) {
        if (pt == pt1) {
            list_del_rcu(&pt->list);
            goto out;
        }
    }
    pr_warn("dev_remove_pack: %p not found\n", pt);
out:
    spin_unlock(&ptype_lock);
}

void dev_remove_pack(struct packet_type *pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

bool dev_nit_active(struct net_device *dev)
{
    return !list_empty(&ptype_all) || !list_empty(&dev->ptype_all);
}

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data)
{
    ASSERT_RTNL();
    if (dev->rx_handler)
        return -EBUSY;
    if (dev->priv_flags & IFF_NO_RX_HANDLER)
        return -EINVAL;
    smp_store_release(&dev->rx_handler_data, rx_handler_data);
    smp_store_release(&dev->rx_handler, (int (*)(struct sk_buff **))rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(struct net_device *dev)
{
    ASSERT_RTNL();
    WRITE_ONCE(dev->rx_handler, nullptr);
    synchronize_net();
    WRITE_ONCE(dev->rx_handler_data, nullptr);
}

static inline int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
    refcount_inc(&skb->users);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

// Every handler whose type matches becomes pending after the previous
// pending one is delivered a reference of its own.
static void deliver_ptype_list_skb(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
                                   __be16 type, struct list_head *ptype_list)
{
    struct packet_type *ptype, *pt_prev = *pt;
    list_for_each_entry_rcu(ptype, ptype_list, list) {
        if (ptype->type != type)
            continue;
        if (pt_prev)
            deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = ptype;
    }
    *pt = pt_prev;
}

static int __netif_receive_skb_core(struct sk_buff **pskb, bool pfmemalloc, struct packet_type **ppt_prev)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    struct sk_buff *skb = *pskb;
    struct net_device *orig_dev = skb->dev;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;
    __be16 type;

    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);

another_round:
    skb->skb_iif = skb->dev->ifindex;
    this_cpu_inc(softnet_data.processed);

    if (skb->tc_skip_classify) {
        skb->tc_skip_classify = 0;
        goto skip_classify;
    }
    if (!pfmemalloc) {
        list_for_each_entry_rcu(ptype, &ptype_all, list) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
        list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
    }
    skb->redirected = 0;

skip_classify:
    if (pfmemalloc) {
        switch (be16_to_cpu(skb->protocol)) {
        case ETH_P_ARP:
        case ETH_P_IP:
        case ETH_P_IPV6:
        case ETH_P_8021Q:
        case ETH_P_8021AD:
            break;
        default:
            goto drop;
        }
    }

    {
        auto rx_handler = (rx_handler_func_t *)READ_ONCE(skb->dev->rx_handler);
        if (rx_handler) {
            if (pt_prev) {
                ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = nullptr;
            }
            switch (rx_handler(&skb)) {
            case RX_HANDLER_CONSUMED:
                ret = NET_RX_SUCCESS;
                goto out;
            case RX_HANDLER_ANOTHER:
                goto another_round;
            case RX_HANDLER_EXACT:
                deliver_exact = true;
                break;
            case RX_HANDLER_PASS:
                break;
            default:
                BUG();
            }
        }
    }

    // Tags no VLAN device took: not for this host unless untagged.
    if (skb->vlan_all) {
        if (skb->vlan_tci & 0x0fff)
            skb->pkt_type = PACKET_OTHERHOST;
        skb->vlan_all = 0;
    }

    type = skb->protocol;
    if (likely(!deliver_exact))
        deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[be16_to_cpu(type) & PTYPE_HASH_MASK]);
    deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific);
    if (unlikely(skb->dev != orig_dev))
        deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific);

    if (pt_prev) {
        *ppt_prev = pt_prev;
    } else {
drop:
        if (deliver_exact) {
            struct net_device_core_stats *p = skb->dev->core_stats ? skb->dev->core_stats
                                                                   : netdev_core_stats_alloc(skb->dev);
            if (p)
                this_cpu_inc(p->rx_nohandler);
        } else {
            dev_core_stats_rx_dropped_inc(skb->dev);
        }
        kfree_skb_reason(skb, SKB_DROP_REASON_UNHANDLED_PROTO);
        ret = NET_RX_DROP;
    }
out:
    *pskb = skb;
    return ret;
}

static int __netif_receive_skb_one_core(struct sk_buff *skb, bool pfmemalloc)
{
    struct net_device *orig_dev = skb->dev;
    struct packet_type *pt_prev = nullptr;
    int ret = __netif_receive_skb_core(&skb, pfmemalloc, &pt_prev);
    if (pt_prev)
        ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    return ret;
}

static int __netif_receive_skb(struct sk_buff *skb)
{
    if (atomic_read(&memalloc_socks_key) > 0 && skb_pfmemalloc(skb)) {
        unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
        current->flags |= PF_MEMALLOC;
        int ret = __netif_receive_skb_one_core(skb, true);
        current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
        return ret;
    }
    return __netif_receive_skb_one_core(skb, false);
}

int netif_receive_skb_core(struct sk_buff *skb)
{
    rcu_read_lock();
    int ret = __netif_receive_skb_one_core(skb, false);
    rcu_read_unlock();
    return ret;
}

int netif_receive_skb(struct sk_buff *skb)
{
    rcu_read_lock();
    int ret = __netif_receive_skb(skb);
    rcu_read_unlock();
    return ret;
}

void netif_receive_skb_list(struct list_head *head)
{
    struct sk_buff *skb, *next;
    if (list_empty(head))
        return;
    rcu_read_lock();
    list_for_each_entry_safe(skb, next, head, list) {
        list_del(&skb->list);
        skb_mark_not_on_list(skb);
        __netif_receive_skb(skb);
    }
    rcu_read_unlock();
}

// ---- Backlog -----------------------------------------------------------

static void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
    list_add_tail(&napi->poll_list, &sd->poll_list);
    WRITE_ONCE(napi->list_owner, smp_processor_id());
    if (!sd->in_net_rx_action)
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

static int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
    struct softnet_data *sd = per_cpu_ptr(&softnet_data, cpu);
    enum skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;
    unsigned long flags;

    spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
    if (!netif_running(skb->dev))
        goto drop;
    reason = SKB_DROP_REASON_CPU_BACKLOG;
    {
        unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
        if (qlen > (unsigned int)netdev_max_backlog)
            goto drop;
        if (!qlen && !test_bit(NAPI_STATE_SCHED, &sd->backlog.state)) {
            __set_bit(NAPI_STATE_SCHED, &sd->backlog.state);
            ____napi_schedule(sd, &sd->backlog);
        }
    }
    __skb_queue_tail(&sd->input_pkt_queue, skb);
    *qtail = ++sd->input_queue_tail;
    spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
    return NET_RX_SUCCESS;

drop:
    sd->dropped++;
    spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
    dev_core_stats_rx_dropped_inc(skb->dev);
    kfree_skb_reason(skb, reason);
    return NET_RX_DROP;
}

static int netif_rx_internal(struct sk_buff *skb)
{
    unsigned int qtail;
    return enqueue_to_backlog(skb, smp_processor_id(), &qtail);
}

int __netif_rx(struct sk_buff *skb) { return netif_rx_internal(skb); }

int netif_rx(struct sk_buff *skb)
{
    bool need_bh_off = !(in_hardirq() || irqs_disabled() || in_softirq());
    if (need_bh_off)
        local_bh_disable();
    int ret = netif_rx_internal(skb);
    if (need_bh_off)
        local_bh_enable();
    return ret;
}

static int process_backlog(struct napi_struct *napi, int quota)
{
    struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
    bool again = true;
    int work = 0;

    napi->weight = NAPI_POLL_WEIGHT;
    while (again) {
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sd->process_queue))) {
            rcu_read_lock();
            __netif_receive_skb(skb);
            rcu_read_unlock();
            sd->input_queue_head++;
            if (++work >= quota)
                return work;
        }
        spin_lock_irq(&sd->input_pkt_queue.lock);
        if (skb_queue_empty(&sd->input_pkt_queue)) {
            // Only the scheduled bit can be set on the backlog.
            napi->state = 0;
            again = false;
        } else {
            skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
        }
        spin_unlock_irq(&sd->input_pkt_queue.lock);
    }
    return work;
}

void softnet_backlog_init(struct softnet_data *sd) { sd->backlog.poll = process_backlog; }

// ---- NAPI ---------------------------------------------------------------

static void gro_normal_list(struct napi_struct *napi)
{
    if (!napi->rx_count)
        return;
    netif_receive_skb_list(&napi->rx_list);
    INIT_LIST_HEAD(&napi->rx_list);
    napi->rx_count = 0;
}

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    skb_mark_not_on_list(skb);
    list_add_tail(&skb->list, &napi->rx_list);
    if (++napi->rx_count >= gro_normal_batch)
        gro_normal_list(napi);
    return GRO_NORMAL;
}

bool napi_schedule_prep(struct napi_struct *n)
{
    unsigned long val, newv;
    do {
        val = READ_ONCE(n->state);
        if (unlikely(val & NAPIF_STATE_DISABLE))
            return false;
        newv = val | NAPIF_STATE_SCHED;
        // Already scheduled: the owner polls once more.
        if (val & NAPIF_STATE_SCHED)
            newv |= NAPIF_STATE_MISSED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return !(val & NAPIF_STATE_SCHED);
}

void __napi_schedule(struct napi_struct *n)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(this_cpu_ptr(&softnet_data), n);
    local_irq_restore(flags);
}

void __napi_schedule_irqoff(struct napi_struct *n) { ____napi_schedule(this_cpu_ptr(&softnet_data), n); }

bool napi_complete_done(struct napi_struct *n, int work_done)
{
    unsigned long flags, val, newv;

    if (unlikely(n->state & (NAPIF_STATE_NPSVC | NAPIF_STATE_IN_BUSY_POLL)))
        return false;
    gro_normal_list(n);
    if (unlikely(!list_empty(&n->poll_list))) {
        local_irq_save(flags);
        list_del_init(&n->poll_list);
        local_irq_restore(flags);
    }
    WRITE_ONCE(n->list_owner, -1);
    do {
        val = READ_ONCE(n->state);
        WARN_ON_ONCE(!(val & NAPIF_STATE_SCHED));
        newv = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED |
                       NAPIF_STATE_PREFER_BUSY_POLL);
        // A schedule request came in meanwhile: keep it scheduled.
        if (val & NAPIF_STATE_MISSED)
            newv |= NAPIF_STATE_SCHED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (unlikely(val & NAPIF_STATE_MISSED)) {
        __napi_schedule(n);
        return false;
    }
    return true;
}

void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi,
                           int (*poll)(struct napi_struct *, int), int weight)
{
    if (WARN_ON(test_and_set_bit(NAPI_STATE_LISTED, &napi->state)))
        return;
    INIT_LIST_HEAD(&napi->poll_list);
    INIT_LIST_HEAD(&napi->rx_list);
    for (auto &g : napi->gro_hash) {
        INIT_LIST_HEAD(&g.list);
        g.count = 0;
    }
    napi->gro_bitmask = 0;
    napi->rx_count = 0;
    napi->skb = nullptr;
    if (weight > NAPI_POLL_WEIGHT)
        netdev_err_once(dev, "%s() called with weight %d\n", __func__, weight);
    napi->weight = weight;
    napi->poll = poll;
    napi->dev = dev;
    napi->list_owner = -1;
    set_bit(NAPI_STATE_SCHED, &napi->state);
    set_bit(NAPI_STATE_NPSVC, &napi->state);
    list_add_rcu(&napi->dev_list, &dev->napi_list);
}

void __netif_napi_del(struct napi_struct *napi)
{
    if (!test_and_clear_bit(NAPI_STATE_LISTED, &napi->state))
        return;
    list_del_rcu(&napi->dev_list);
    napi_free_frags(napi);
}

void netif_napi_del_all(struct net_device *dev)
{
    struct napi_struct *p, *n;
    list_for_each_entry_safe(p, n, &dev->napi_list, dev_list) {
        __netif_napi_del(p);
        synchronize_net();
    }
}

void napi_enable(struct napi_struct *n)
{
    unsigned long val, newv;
    do {
        val = READ_ONCE(n->state);
        BUG_ON(!(val & NAPIF_STATE_SCHED));
        newv = val & ~(NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC);
    } while (!__atomic_compare_exchange_n(&n->state, &val, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
}

void napi_disable(struct napi_struct *n)
{
    unsigned long val, newv;
    set_bit(NAPI_STATE_DISABLE, &n->state);
    for (;;) {
        val = READ_ONCE(n->state);
        if (val & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)) {
            usleep_range_state(20, 200, TASK_UNINTERRUPTIBLE);
            continue;
        }
        newv = val | NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC;
        if (__atomic_compare_exchange_n(&n->state, &val, newv, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            break;
    }
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}

// One poll of one context; returns the work it did. A context that used
// its whole weight stays scheduled and goes to the back of the list.
static int napi_poll(struct napi_struct *n, struct list_head *repoll)
{
    int work = 0, weight = n->weight;
    list_del_init(&n->poll_list);
    if (test_bit(NAPI_STATE_SCHED, &n->state)) {
        work = n->poll(n, weight);
        WARN_ON_ONCE(work > weight);
    }
    if (likely(work < weight))
        return work;
    if (unlikely(napi_disable_pending(n))) {
        napi_complete(n);
        return work;
    }
    gro_normal_list(n);
    if (unlikely(!list_empty(&n->poll_list))) {
        pr_warn_once("%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        return work;
    }
    list_add_tail(&n->poll_list, repoll);
    return work;
}

void net_rx_action(struct softirq_action *h)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned long time_limit = jiffies + usecs_to_jiffies(READ_ONCE(netdev_budget_usecs));
    int budget = READ_ONCE(netdev_budget);
    LIST_HEAD(list);
    LIST_HEAD(repoll);

start:
    sd->in_net_rx_action = true;
    local_irq_disable();
    list_splice_init(&sd->poll_list, &list);
    local_irq_enable();
    for (;;) {
        if (list_empty(&list)) {
            if (list_empty(&repoll)) {
                sd->in_net_rx_action = false;
                barrier();
                // A context scheduled after the splice: run it too.
                if (!list_empty(&sd->poll_list))
                    goto start;
                return;
            }
            break;
        }
        struct napi_struct *n = list_first_entry(&list, struct napi_struct, poll_list);
        budget -= napi_poll(n, &repoll);
        if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
            sd->time_squeeze++;
            break;
        }
    }
    local_irq_disable();
    list_splice_tail_init(&sd->poll_list, &list);
    list_splice_tail(&repoll, &list);
    list_splice(&list, &sd->poll_list);
    if (!list_empty(&sd->poll_list))
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    else
        sd->in_net_rx_action = false;
    local_irq_enable();
}

// ---- Backlog flush for unregistering devices ----------------------------

static DEFINE_PER_CPU(struct work_struct, flush_works);

static void flush_backlog(struct work_struct *work)
{
    struct sk_buff *skb, *tmp;
    local_bh_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned long flags;
    spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
    skb_queue_walk_safe(&sd->input_pkt_queue, skb, tmp) {
        if (skb->dev->reg_state == NETREG_UNREGISTERING) {
            __skb_unlink(skb, &sd->input_pkt_queue);
            dev_kfree_skb_irq_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            sd->input_queue_head++;
        }
    }
    spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
    skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
        if (skb->dev->reg_state == NETREG_UNREGISTERING) {
            __skb_unlink(skb, &sd->process_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    local_bh_enable();
}

void flush_backlog_init(int cpu) { INIT_WORK(per_cpu_ptr(&flush_works, cpu), flush_backlog); }

void flush_all_backlogs(void)
{
    int cpu;
    cpus_read_lock();
    for_each_online_cpu(cpu)
        queue_work_on(cpu, system_highpri_wq, per_cpu_ptr(&flush_works, cpu));
    for_each_online_cpu(cpu)
        flush_work(per_cpu_ptr(&flush_works, cpu));
    cpus_read_unlock();
}
