// Network devices over the host layer: numbered names and their errors,
// registration with interface indexes and notifier replay, feature
// reduction, NAPI budgets and the loopback path through the backlog.
#include <norix/netdevice.h>
#include <norix/etherdevice.h>
#include <norix/net_namespace.h>
#include <norix/rtnetlink.h>
#include <norix/interrupt.h>
#include <norix/sch_generic.h>
#include <host/layer.h>
#include <norix/byteorder.h>
#include <norix/slab.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

extern int dev_boot_phase;
extern struct pernet_operations netdev_net_ops;
void dev_rx_init(void);
void softnet_backlog_init(struct softnet_data *sd);
void net_rx_action(struct softirq_action *h);
void flush_backlog_init(int cpu);

namespace {

struct Env : ::testing::Environment {
    void SetUp() override
    {
        skb_init();
        dev_rx_init();
        init_net.gen = nullptr;
        list_add(&init_net.list, &net_namespace_list);
        ASSERT_EQ(netdev_net_ops.init(&init_net), 0);
        int cpu;
        for_each_possible_cpu(cpu) {
            struct softnet_data *sd = per_cpu_ptr(&softnet_data, cpu);
            skb_queue_head_init(&sd->input_pkt_queue);
            skb_queue_head_init(&sd->process_queue);
            INIT_LIST_HEAD(&sd->poll_list);
            sd->output_queue_tailp = &sd->output_queue;
            INIT_LIST_HEAD(&sd->backlog.poll_list);
            INIT_LIST_HEAD(&sd->backlog.rx_list);
            sd->backlog.weight = NAPI_POLL_WEIGHT;
            softnet_backlog_init(sd);
            flush_backlog_init(cpu);
        }
        dev_boot_phase = 0;
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);

netdev_tx_t drop_xmit(struct sk_buff *skb, struct net_device *dev)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops plain_ops = {.ndo_start_xmit = drop_xmit};

void plain_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &plain_ops;
}

struct net_device *make_dev(const char *name)
{
    return alloc_netdev(0, name, NET_NAME_USER, plain_setup);
}

// Register under the RTNL; returns the error.
int reg(struct net_device *dev)
{
    rtnl_lock();
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unreg_and_free(struct net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
    free_netdev(dev);
}

TEST(NetDevNames, ValidNames)
{
    for (const char *ok : {"eth0", "a", "lo", "abcdefghijklmno", "eth%d"})
        EXPECT_TRUE(dev_valid_name(ok)) << ok;
    for (const char *bad : {"", ".", "..", "a/b", "a:b", "a b", "a\tb", "abcdefghijklmnop"})
        EXPECT_FALSE(dev_valid_name(bad)) << bad;
}

TEST(NetDevNames, PatternsTakeTheFirstFreeNumber)
{
    char buf[IFNAMSIZ];
    EXPECT_EQ(__dev_alloc_name(&init_net, "eth%d", buf), 0);
    EXPECT_STREQ(buf, "eth0");

    std::vector<struct net_device *> devs;
    for (const char *name : {"eth0", "eth2", "eth007"}) {
        devs.push_back(make_dev(name));
        ASSERT_EQ(reg(devs.back()), 0) << name;
    }
    // eth007 does not hold number 7: formatting 7 gives eth7.
    EXPECT_EQ(__dev_alloc_name(&init_net, "eth%d", buf), 1);
    EXPECT_STREQ(buf, "eth1");
    struct net_device *auto_named = make_dev("eth%d");
    ASSERT_EQ(reg(auto_named), 0);
    EXPECT_STREQ(auto_named->name, "eth1");
    devs.push_back(auto_named);

    // Alternative names count as taken.
    rtnl_lock();
    ASSERT_EQ(netdev_name_node_alt_create(devs[0], kstrdup("eth3", GFP_KERNEL)), 0);
    rtnl_unlock();
    EXPECT_EQ(__dev_alloc_name(&init_net, "eth%d", buf), 4);

    struct {
        const char *pattern;
        int err;
    } bad[] = {{"eth%d%d", -EINVAL}, {"eth%s", -EINVAL}, {"a%", -EINVAL}, {".", -EINVAL}, {"/", -EINVAL},
               {"abcdefghijklmnop", -EINVAL}, {"eth0", -ENFILE}};
    for (auto &b : bad)
        EXPECT_EQ(__dev_alloc_name(&init_net, b.pattern, buf), b.err) << b.pattern;

    struct net_device *dup = make_dev("eth2");
    EXPECT_EQ(reg(dup), -EEXIST);
    free_netdev(dup);
    for (auto *d : devs)
        unreg_and_free(d);
}

TEST(NetDevNames, FullPatternIsEnfile)
{
    // Numbers 0..99 in use: 100 would be cut to 15 characters and collide.
    std::vector<struct net_device *> devs;
    for (int i = 0; i < 100; i++) {
        std::string name = "abcdefghijklm" + std::to_string(i);
        devs.push_back(make_dev(name.c_str()));
        ASSERT_EQ(reg(devs.back()), 0);
    }
    char buf[IFNAMSIZ];
    EXPECT_EQ(__dev_alloc_name(&init_net, "abcdefghijklm%d", buf), -ENFILE);
    rtnl_lock();
    LIST_HEAD(batch);
    for (auto *d : devs)
        unregister_netdevice_queue(d, &batch);
    unregister_netdevice_many(&batch);
    rtnl_unlock();
    for (auto *d : devs)
        free_netdev(d);
}

TEST(NetDevRegister, IndexesLookupsAndRenames)
{
    struct net_device *a = make_dev("ta"), *b = make_dev("tb"), *c = make_dev("tc");
    b->ifindex = 5000;
    ASSERT_EQ(reg(a), 0);
    ASSERT_EQ(reg(b), 0);
    EXPECT_EQ(b->ifindex, 5000);
    EXPECT_GT(a->ifindex, 0);
    c->ifindex = 5000;
    EXPECT_EQ(reg(c), -EBUSY);
    c->ifindex = -3;
    EXPECT_EQ(reg(c), -EINVAL);
    c->ifindex = 0;
    ASSERT_EQ(reg(c), 0);
    EXPECT_NE(c->ifindex, 0);
    EXPECT_EQ(netdev_refcnt_read(a), 2) << "allocation and registration references";

    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "tb"), b);
    EXPECT_EQ(__dev_get_by_index(&init_net, 5000), b);
    EXPECT_EQ(dev_change_name(b, "tb"), 0);
    EXPECT_EQ(dev_change_name(b, "ta"), -EEXIST);
    EXPECT_EQ(dev_change_name(b, "renamed"), 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "tb"), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "renamed"), b);
    EXPECT_EQ(b->name_assign_type, NET_NAME_RENAMED);
    EXPECT_EQ(netdev_name_node_alt_destroy(b, "renamed"), -EINVAL) << "the primary name";
    EXPECT_EQ(netdev_name_node_alt_destroy(b, "nosuch"), -ENOENT);
    rtnl_unlock();

    char name[IFNAMSIZ];
    EXPECT_EQ(netdev_get_name(&init_net, name, 5000), 0);
    EXPECT_STREQ(name, "renamed");
    std::string alias(255, 'x');
    EXPECT_EQ(dev_set_alias(a, alias.c_str(), 255), 255);
    EXPECT_EQ(dev_set_alias(a, alias.c_str(), 256), -EINVAL);
    char buf[300];
    EXPECT_EQ(dev_get_alias(a, buf, sizeof(buf)), 255);
    EXPECT_EQ(dev_set_alias(a, "", 0), 0);
    EXPECT_EQ(dev_get_alias(a, buf, sizeof(buf)), 0);

    for (auto *d : {a, b, c})
        unreg_and_free(d);
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_index(&init_net, 5000), nullptr);
    rtnl_unlock();
}

TEST(NetDevRegister, BuggyVlanAccelerationAndInitResults)
{
    struct net_device *d = make_dev("vl0");
    d->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    EXPECT_EQ(reg(d), -EINVAL);
    free_netdev(d);

    static const struct net_device_ops init_one_ops = {
        .ndo_init = [](struct net_device *) { return 1; },
        .ndo_start_xmit = drop_xmit,
    };
    d = make_dev("in0");
    d->netdev_ops = &init_one_ops;
    EXPECT_EQ(reg(d), -EIO);
    free_netdev(d);
}

struct Recorder {
    struct notifier_block nb;
    std::vector<std::pair<unsigned long, std::string>> events;
    int fail_register_at = -1;
    int registers = 0;
};

int record(struct notifier_block *nb, unsigned long event, void *ptr)
{
    auto *r = container_of(nb, Recorder, nb);
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    r->events.push_back({event, dev->name});
    if (event == NETDEV_REGISTER && r->registers++ == r->fail_register_at)
        return notifier_from_errno(-EBUSY);
    return NOTIFY_DONE;
}

TEST(NetDevNotifier, ReplayOnRegisterAndRollbackOnFailure)
{
    struct net_device *up = make_dev("nup"), *down = make_dev("ndown"), *third = make_dev("nthird");
    for (auto *d : {up, down, third})
        ASSERT_EQ(reg(d), 0);
    rtnl_lock();
    ASSERT_EQ(dev_open(up, nullptr), 0);
    rtnl_unlock();

    Recorder r;
    r.nb.notifier_call = record;
    ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
    std::vector<std::pair<unsigned long, std::string>> want = {
        {NETDEV_REGISTER, "nup"}, {NETDEV_UP, "nup"}, {NETDEV_REGISTER, "ndown"}, {NETDEV_REGISTER, "nthird"}};
    // Other tests' devices may sit before ours in the list: compare ours.
    std::vector<std::pair<unsigned long, std::string>> ours;
    for (auto &e : r.events)
        if (e.second == "nup" || e.second == "ndown" || e.second == "nthird")
            ours.push_back(e);
    EXPECT_EQ(ours, want);
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
    EXPECT_EQ(unregister_netdevice_notifier(&r.nb), -ENOENT);

    // Failing REGISTER for the third device undoes the first two, newest
    // first, and the registration fails.
    Recorder f;
    f.nb.notifier_call = record;
    unsigned before = 0;
    {
        struct net_device *d;
        rtnl_lock();
        list_for_each_entry(d, &init_net.dev_base_head, dev_list)
            if (d == third)
                break;
            else
                before++;
        rtnl_unlock();
    }
    f.fail_register_at = before;
    EXPECT_EQ(register_netdevice_notifier(&f.nb), -EBUSY);
    ASSERT_GE(f.events.size(), 4u);
    auto tail = std::vector<std::pair<unsigned long, std::string>>(f.events.end() - 4, f.events.end());
    std::vector<std::pair<unsigned long, std::string>> undo = {
        {NETDEV_UNREGISTER, "ndown"}, {NETDEV_GOING_DOWN, "nup"}, {NETDEV_DOWN, "nup"}, {NETDEV_UNREGISTER, "nup"}};
    EXPECT_EQ(tail, undo);

    EXPECT_STREQ(netdev_cmd_to_name((enum netdev_cmd)0), "UNKNOWN_NETDEV_EVENT");
    EXPECT_STREQ(netdev_cmd_to_name((enum netdev_cmd)41), "UNKNOWN_NETDEV_EVENT");
    EXPECT_STREQ(netdev_cmd_to_name(NETDEV_CHANGEMTU), "NETDEV_CHANGEMTU");
    for (auto *d : {up, down, third})
        unreg_and_free(d);
}

TEST(NetDevFeatures, ReductionRules)
{
    struct net_device *d = make_dev("feat0");
    struct {
        netdev_features_t in, out;
    } cases[] = {
        {NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_SG, NETIF_F_HW_CSUM | NETIF_F_SG},
        {NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_GSO | NETIF_F_HW_CSUM, NETIF_F_HW_CSUM},
        {NETIF_F_TSO_ECN | NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_SG | NETIF_F_HW_CSUM},
        {NETIF_F_TSO | NETIF_F_SG, NETIF_F_SG},
        {NETIF_F_TSO6 | NETIF_F_SG | NETIF_F_IPV6_CSUM, NETIF_F_TSO6 | NETIF_F_SG | NETIF_F_IPV6_CSUM},
        {NETIF_F_TSO_MANGLEID | NETIF_F_SG, NETIF_F_SG},
        {NETIF_F_RXFCS | NETIF_F_LRO | NETIF_F_GRO_HW | NETIF_F_RXCSUM, NETIF_F_RXFCS | NETIF_F_RXCSUM},
        {NETIF_F_GRO_HW | NETIF_F_LRO | NETIF_F_RXCSUM, NETIF_F_GRO_HW | NETIF_F_RXCSUM},
        {NETIF_F_GRO_HW, 0},
        {NETIF_F_HW_TLS_TX | NETIF_F_IP_CSUM, NETIF_F_IP_CSUM},
        {NETIF_F_HW_TLS_RX, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(netdev_fix_features(d, c.in), c.out) << std::hex << c.in;

    netdev_features_t all = NETIF_F_IP_CSUM | NETIF_F_NOCACHE_COPY;
    all = netdev_increment_features(all, NETIF_F_HW_CSUM | NETIF_F_NOCACHE_COPY, NETIF_F_CSUM_MASK);
    EXPECT_EQ(all, NETIF_F_HW_CSUM | NETIF_F_NOCACHE_COPY);
    all = netdev_increment_features(all, NETIF_F_SG, NETIF_F_ONE_FOR_ALL);
    EXPECT_EQ(all, NETIF_F_HW_CSUM | NETIF_F_SG) << "NOCACHE_COPY needs every member";
    free_netdev(d);
}

TEST(NetDevFeatures, UpdateAppliesWantedSet)
{
    struct net_device *d = make_dev("feat1");
    d->hw_features = NETIF_F_SG | NETIF_F_HW_CSUM;
    d->features = NETIF_F_SG | NETIF_F_HW_CSUM;
    ASSERT_EQ(reg(d), 0);
    EXPECT_TRUE(d->features & NETIF_F_GSO) << "soft features come with registration";
    rtnl_lock();
    d->wanted_features &= ~NETIF_F_SG;
    netdev_update_features(d);
    rtnl_unlock();
    EXPECT_FALSE(d->features & NETIF_F_SG);
    EXPECT_FALSE(d->features & NETIF_F_GSO) << "GSO needs SG";
    unreg_and_free(d);
}

// A NAPI poll that has `pending` packets and reports how it was called.
struct FakeRing {
    struct napi_struct napi;
    int pending = 0;
    std::vector<int> budgets;
};

int fake_poll(struct napi_struct *napi, int budget)
{
    auto *r = container_of(napi, FakeRing, napi);
    r->budgets.push_back(budget);
    int done = std::min(budget, r->pending);
    r->pending -= done;
    if (done < budget)
        napi_complete_done(napi, done);
    return done;
}

TEST(Napi, WeightAndBudget)
{
    struct net_device *d = make_dev("napi0");
    FakeRing rings[6];
    for (auto &r : rings) {
        netif_napi_add(d, &r.napi, fake_poll);
        napi_enable(&r.napi);
        r.pending = 1000;
    }
    rings[5].pending = 10;

    local_bh_disable();
    for (auto &r : rings)
        EXPECT_TRUE(napi_schedule(&r.napi));
    EXPECT_FALSE(napi_schedule(&rings[0].napi)) << "already scheduled: marked missed";
    EXPECT_TRUE(test_bit(NAPI_STATE_MISSED, &rings[0].napi.state));
    unsigned squeezed = this_cpu_ptr(&softnet_data)->time_squeeze;
    net_rx_action(nullptr);
    // Each context gets its weight; five full polls use up the run's 300
    // packets, and the sixth waits for the next run.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(rings[i].budgets, std::vector<int>{64}) << i;
    EXPECT_TRUE(rings[5].budgets.empty());
    EXPECT_EQ(this_cpu_ptr(&softnet_data)->time_squeeze, squeezed + 1);

    net_rx_action(nullptr);
    EXPECT_EQ(rings[5].pending, 0) << "the waiting context runs first in the next run";
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &rings[5].napi.state));
    for (int pass = 0; pass < 100; pass++)
        net_rx_action(nullptr);
    local_bh_enable();
    for (auto &r : rings) {
        EXPECT_EQ(r.pending, 0);
        EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &r.napi.state));
        napi_disable(&r.napi);
    }
    // The missed schedule made the first context poll once more after it
    // completed.
    EXPECT_EQ(rings[0].budgets.back(), 64);
    free_netdev(d);
}

int backlog_rcv_count;
int count_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    backlog_rcv_count++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

TEST(Backlog, LimitAndDelivery)
{
    struct net_device *d = make_dev("bl0");
    ASSERT_EQ(reg(d), 0);
    rtnl_lock();
    ASSERT_EQ(dev_open(d, nullptr), 0);
    rtnl_unlock();
    struct packet_type pt = {};
    pt.type = cpu_to_be16(0x88B5);
    pt.func = count_rcv;
    dev_add_pack(&pt);

    auto frame = [&] {
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        skb->dev = d;
        skb->protocol = cpu_to_be16(0x88B5);
        return skb;
    };
    backlog_rcv_count = 0;
    local_bh_disable();
    int ok = 0, dropped = 0;
    for (int i = 0; i < 1005; i++)
        (__netif_rx(frame()) == NET_RX_SUCCESS ? ok : dropped)++;
    // The queue may reach the limit plus one.
    EXPECT_EQ(ok, 1001);
    EXPECT_EQ(dropped, 4);
    while (backlog_rcv_count < ok)
        net_rx_action(nullptr);
    local_bh_enable();
    EXPECT_EQ(backlog_rcv_count, 1001);

    // An unknown protocol is dropped and counted.
    struct sk_buff *skb = frame();
    skb->protocol = cpu_to_be16(0x1234);
    rcu_read_lock();
    EXPECT_EQ(netif_receive_skb(skb), NET_RX_DROP);
    rcu_read_unlock();
    dev_remove_pack(&pt);
    unreg_and_free(d);
}

} // namespace

namespace {

struct TxRecorder {
    std::vector<u32> priorities;
    int stop_after = -1;
};
TxRecorder tx_rec;

netdev_tx_t record_xmit(struct sk_buff *skb, struct net_device *dev)
{
    tx_rec.priorities.push_back(skb->priority);
    consume_skb(skb);
    if ((int)tx_rec.priorities.size() == tx_rec.stop_after)
        netif_stop_queue(dev);
    return NETDEV_TX_OK;
}

const struct net_device_ops record_ops = {.ndo_start_xmit = record_xmit};

void record_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &record_ops;
}

// pfifo_fast: while the driver's queue is stopped packets wait in three
// bands; after the wake they leave band by band, each band in order, and
// none twice.
TEST(Qdisc, PfifoFastBandsAndWake)
{
    struct net_device *d = alloc_netdev(0, "pf0", NET_NAME_USER, record_setup);
    ASSERT_EQ(reg(d), 0);
    rtnl_lock();
    ASSERT_EQ(dev_open(d, nullptr), 0);
    rtnl_unlock();
    ASSERT_STREQ(d->qdisc->ops->id, "pfifo_fast");
    tx_rec = {};
    tx_rec.stop_after = 1;

    auto send = [&](u32 prio) {
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        skb_put(skb, 60);
        skb->dev = d;
        skb->priority = prio;
        return dev_queue_xmit(skb);
    };
    // The first goes straight to the driver, which then stops the queue.
    EXPECT_EQ(send(0), NET_XMIT_SUCCESS);
    // priority -> band: 6 and 7 band 0; 0 and 4 band 1; 1, 2, 3, 5 band 2.
    std::vector<u32> prios;
    for (int round = 0; round < 30; round++)
        for (u32 p : {1u, 0u, 7u, 2u, 4u, 6u, 3u, 5u})
            prios.push_back(p);
    for (u32 p : prios)
        EXPECT_EQ(send(p), NET_XMIT_SUCCESS);
    EXPECT_EQ(tx_rec.priorities.size(), 1u);
    EXPECT_EQ(qdisc_qlen(d->qdisc), prios.size());

    local_bh_disable();
    netif_wake_queue(d);
    for (int i = 0; i < 100 && tx_rec.priorities.size() < prios.size() + 1; i++)
        qdisc_run_output_queue(this_cpu_ptr(&softnet_data));
    local_bh_enable();
    ASSERT_EQ(tx_rec.priorities.size(), prios.size() + 1) << "each packet exactly once";
    EXPECT_EQ(qdisc_qlen(d->qdisc), 0u);

    // The packet that met the stopped queue was requeued and leaves first;
    // then band 0, 1 and 2, each in the order sent.
    static const int band_of[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<u32> want;
    want.push_back(0);
    want.push_back(prios[0]);
    for (int band = 0; band < 3; band++)
        for (size_t i = 1; i < prios.size(); i++)
            if (band_of[prios[i]] == band)
                want.push_back(prios[i]);
    EXPECT_EQ(tx_rec.priorities, want);

    // A queue stopped in the middle of a stream: nothing is lost or sent
    // twice.
    tx_rec = {};
    tx_rec.stop_after = 100;
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(send(0), NET_XMIT_SUCCESS);
    EXPECT_EQ(tx_rec.priorities.size(), 100u);
    local_bh_disable();
    netif_wake_queue(d);
    for (int i = 0; i < 100; i++)
        qdisc_run_output_queue(this_cpu_ptr(&softnet_data));
    local_bh_enable();
    EXPECT_EQ(tx_rec.priorities.size(), 300u);
    unreg_and_free(d);
}

} // namespace
