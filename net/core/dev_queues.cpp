// How many of a device's queues are in use, and a device's presence: a
// driver that leaves (suspend, removal) detaches its interface so the
// stack stops sending to it.
#include <norix/netdevice.h>
#include <norix/sch_generic.h>
#include <norix/rtnetlink.h>

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        // Packets waiting on queues that go out of use are dropped.
        for (unsigned int i = txq; i < dev->real_num_tx_queues; i++) {
            struct Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc;
            if (q)
                qdisc_reset(q);
        }
    }
    dev->real_num_tx_queues = txq;
    return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    dev->real_num_rx_queues = rxq;
    return 0;
}

void netif_device_detach(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        netif_tx_wake_all_queues(dev);
        __netdev_watchdog_up(dev);
    }
}
