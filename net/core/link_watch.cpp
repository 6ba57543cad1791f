// Link watch: carrier, dormant and testing reports from any context become
// the RFC 2863 operational state, queue activation and a NETDEV_CHANGE,
// from process context under the RTNL; ordinary events at most once a
// second, urgent ones at once.
#include <norix/netdevice.h>
#include <norix/sch_generic.h>
#include <norix/rtnetlink.h>
#include <norix/workqueue.h>
#include <norix/jiffies.h>

enum { LW_URGENT = 0 };

static unsigned long linkwatch_flags;
static unsigned long linkwatch_nextevent;
static LIST_HEAD(lweventlist);
static DEFINE_SPINLOCK(lweventlist_lock);
extern rwlock_t dev_base_lock;

static void linkwatch_event(struct work_struct *dummy);
static DECLARE_DELAYED_WORK(linkwatch_work, linkwatch_event);

static unsigned char default_operstate(const struct net_device *dev)
{
    if (test_bit(__LINK_STATE_TESTING, &dev->state))
        return IF_OPER_TESTING;
    if (!netif_carrier_ok(dev)) {
        int iflink = dev_get_iflink(dev);
        if (iflink == dev->ifindex)
            return IF_OPER_DOWN;
        struct net_device *peer = __dev_get_by_index(dev_net(dev), iflink);
        return peer && !netif_carrier_ok(peer) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    }
    if (test_bit(__LINK_STATE_DORMANT, &dev->state))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

static void rfc2863_policy(struct net_device *dev)
{
    unsigned char operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    write_lock(&dev_base_lock);
    switch (dev->link_mode) {
    case IF_LINK_MODE_TESTING:
        if (operstate == IF_OPER_UP)
            operstate = IF_OPER_TESTING;
        break;
    case IF_LINK_MODE_DORMANT:
        if (operstate == IF_OPER_UP)
            operstate = IF_OPER_DORMANT;
        break;
    }
    dev->operstate = operstate;
    write_unlock(&dev_base_lock);
}

void linkwatch_init_dev(struct net_device *dev)
{
    if (!netif_carrier_ok(dev) || test_bit(__LINK_STATE_DORMANT, &dev->state) ||
        test_bit(__LINK_STATE_TESTING, &dev->state))
        rfc2863_policy(dev);
}

static bool linkwatch_urgent_event(struct net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return true;
    if ((dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING))
        return true;
    if ((dev->flags & IFF_MASTER) && (dev->priv_flags & IFF_BONDING))
        return true;
    if (dev->priv_flags & (IFF_TEAM_PORT | IFF_TEAM))
        return true;
    if (!netif_carrier_ok(dev))
        return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        if (txq->qdisc != txq->qdisc_sleeping)
            return true;
    }
    return false;
}

static void linkwatch_add_event(struct net_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

static void linkwatch_schedule_work(int urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    // A time in the past wraps to a huge delay.
    if (delay > HZ)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_unbound_wq, &linkwatch_work, 0);
    else
        queue_delayed_work(system_unbound_wq, &linkwatch_work, delay);
}

static void linkwatch_do_dev(struct net_device *dev)
{
    smp_mb__before_atomic();
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

static void __linkwatch_run_queue(int urgent_only)
{
    int do_dev = urgent_only ? 200 : 100;
    LIST_HEAD(wrk);

    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);

    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk) && do_dev > 0) {
        struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent_event(dev))) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        linkwatch_do_dev(dev);
        do_dev--;
        spin_lock_irq(&lweventlist_lock);
    }
    list_splice_init(&wrk, &lweventlist);
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(0);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_forget_dev(struct net_device *dev)
{
    unsigned long flags;
    int clean = 0;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = 1;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (clean)
        linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(0); }

static void linkwatch_event(struct work_struct *dummy)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

void linkwatch_fire_event(struct net_device *dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
        linkwatch_add_event(dev);
    } else if (!urgent) {
        return;
    }
    linkwatch_schedule_work(urgent);
}
