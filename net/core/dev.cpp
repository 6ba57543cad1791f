// Per-CPU softnet records, frees deferred from hard-interrupt context,
// the transmit softirq's completion queue, and device start-up.
#include <norix/netdevice.h>
#include <norix/interrupt.h>
#include <norix/irqflags.h>
#include <norix/hardirq.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/cpumask.h>
#include <norix/bug.h>
#include <norix/net_namespace.h>
#include <norix/sch_generic.h>

DEFINE_PER_CPU(struct softnet_data, softnet_data);

void dev_kfree_skb_irq_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
    unsigned long flags;
    if (unlikely(!skb))
        return;
    if (likely(refcount_read(&skb->users) == 1)) {
        smp_rmb();
        refcount_set(&skb->users, 0);
    } else if (likely(!refcount_dec_and_test(&skb->users))) {
        return;
    }
    get_kfree_skb_cb(skb)->reason = reason;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    skb->next = sd->completion_queue;
    sd->completion_queue = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void dev_kfree_skb_any_reason(struct sk_buff *skb, enum skb_drop_reason reason)
{
    if (in_hardirq() || irqs_disabled())
        dev_kfree_skb_irq_reason(skb, reason);
    else
        kfree_skb_reason(skb, reason);
}

// Free what hard-interrupt context left on this CPU's completion queue.
void net_tx_complete(struct softnet_data *sd)
{
    if (!sd->completion_queue)
        return;
    local_irq_disable();
    struct sk_buff *clist = sd->completion_queue;
    sd->completion_queue = nullptr;
    local_irq_enable();
    while (clist) {
        struct sk_buff *skb = clist;
        clist = clist->next;
        WARN_ON(refcount_read(&skb->users));
        if (skb->fclone != SKB_FCLONE_UNAVAILABLE)
            __kfree_skb(skb);
        else
            __napi_kfree_skb(skb, get_kfree_skb_cb(skb)->reason);
    }
}

void netdev_rx_csum_fault(struct net_device *dev, struct sk_buff *skb)
{
    netdev_err(dev, "hw csum failure\n");
    skb_dump(KERN_ERR, skb, true);
    dump_stack();
}

int netdev_refcnt_read(const struct net_device *dev)
{
    int refcnt = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
    return refcnt;
}

extern int dev_boot_phase;
extern struct pernet_operations netdev_net_ops;
extern struct pernet_operations default_device_ops;
extern struct pernet_operations loopback_net_ops;

static void net_tx_action(struct softirq_action *h)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    net_tx_complete(sd);
    qdisc_run_output_queue(sd);
}

void net_rx_action(struct softirq_action *h);
void dev_rx_init(void);
void softnet_backlog_init(struct softnet_data *sd);
void flush_backlog_init(int cpu);
int dev_proc_init(void);
int netdev_kobject_init(void);

// Device start-up: per-CPU queues, the per-namespace device tables and
// the transmit and receive softirqs.
static int __init net_dev_init(void)
{
    int cpu;
    BUG_ON(!dev_boot_phase);

    if (dev_proc_init())
        return -ENOMEM;
    if (netdev_kobject_init())
        return -ENOMEM;

    dev_rx_init();
    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;

    for_each_possible_cpu(cpu) {
        struct softnet_data *sd = per_cpu_ptr(&softnet_data, cpu);
        skb_queue_head_init(&sd->input_pkt_queue);
        skb_queue_head_init(&sd->process_queue);
        skb_queue_head_init(&sd->xfrm_backlog);
        INIT_LIST_HEAD(&sd->poll_list);
        sd->output_queue_tailp = &sd->output_queue;
        sd->cpu = cpu;
        spin_lock_init(&sd->defer_lock);
        INIT_LIST_HEAD(&sd->backlog.poll_list);
        INIT_LIST_HEAD(&sd->backlog.rx_list);
        for (auto &g : sd->backlog.gro_hash)
            INIT_LIST_HEAD(&g.list);
        sd->backlog.weight = NAPI_POLL_WEIGHT;
        softnet_backlog_init(sd);
        flush_backlog_init(cpu);
    }

    dev_boot_phase = 0;

    if (register_pernet_device(&loopback_net_ops) || register_pernet_device(&default_device_ops))
        return -ENOMEM;

    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
    return 0;
}
subsys_initcall(net_dev_init);
