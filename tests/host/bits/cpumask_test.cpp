// CPU masks on the two-CPU configuration: wrap-around iteration,
// round-robin choice, local spreading and even grouping.
#include <norix/cpumask.h>
#include <norix/group_cpus.h>
#include <norix/slab.h>
#include <host/layer.h>

namespace {

// The topology the grouping code sees: either no thread siblings or
// CPUs 0 and 1 as siblings.
bool cpus_are_siblings;
struct cpumask both_cpus = { { 3UL } };

struct CpuState {
    CpuState(unsigned possible, unsigned present, unsigned online)
    {
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            set_cpu_possible(cpu, possible & (1u << cpu));
            set_cpu_present(cpu, present & (1u << cpu));
            set_cpu_online(cpu, online & (1u << cpu));
        }
    }
};

struct cpumask mask_of(unsigned long bits)
{
    struct cpumask m = {};
    m.bits[0] = bits;
    return m;
}

} // namespace

const struct cpumask *topology_sibling_cpumask(unsigned int cpu)
{
    return cpus_are_siblings ? &both_cpus : cpumask_of(cpu);
}

TEST(Cpumask, BasicsAndGlobals)
{
    CpuState s(3, 3, 1);
    EXPECT_EQ(num_online_cpus(), 1u);
    EXPECT_EQ(num_possible_cpus(), 2u);
    set_cpu_online(1, true);
    set_cpu_online(1, true);  // no double count
    EXPECT_EQ(num_online_cpus(), 2u);
    set_cpu_online(1, false);
    EXPECT_EQ(num_online_cpus(), 1u);
    EXPECT_TRUE(cpu_online(0));
    EXPECT_FALSE(cpu_online(1));

    unsigned cpu, n = 0;
    for_each_possible_cpu(cpu)
        n++;
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(cpumask_weight(cpumask_of(1)), 1u);
    EXPECT_TRUE(cpumask_test_cpu(1, cpumask_of(1)));
    EXPECT_TRUE(cpumask_full(cpu_all_mask));
    EXPECT_TRUE(cpumask_empty(cpu_none_mask));
    struct cpumask m = mask_of(2);
    EXPECT_EQ(cpumask_first(&m), 1u);
    EXPECT_EQ(cpumask_next(1, &m), (unsigned)NR_CPUS);
    EXPECT_EQ(cpumask_nth(1, cpu_all_mask), 1u);

    // Out-of-range CPU numbers warn.
    unsigned long warns = host_warn_count();
    (void)cpumask_test_cpu(NR_CPUS, &m);
    EXPECT_GT(host_warn_count(), warns);
}

TEST(Cpumask, NextWrap)
{
    struct cpumask both = mask_of(3), one = mask_of(2), none = mask_of(0);
    EXPECT_EQ(cpumask_next_wrap(0, &both, 0, false), 1u);
    EXPECT_EQ(cpumask_next_wrap(1, &both, 0, true), nr_cpu_ids);
    EXPECT_EQ(cpumask_next_wrap(-1, &none, 0, false), nr_cpu_ids);

    struct {
        struct cpumask *m;
        int start;
        std::vector<unsigned> want;
    } cases[] = {{&both, 0, {0, 1}}, {&both, 1, {1, 0}}, {&one, 0, {1}}, {&one, 1, {1}}, {&none, 1, {}}};
    for (auto &c : cases) {
        std::vector<unsigned> got;
        unsigned cpu;
        for_each_cpu_wrap(cpu, c.m, c.start) {
            got.push_back(cpu);
            ASSERT_LT(got.size(), 5u);
        }
        EXPECT_EQ(got, c.want) << "start " << c.start;
    }
}

TEST(Cpumask, DistributeAlternatesPerCpu)
{
    CpuState s(3, 3, 3);
    struct cpumask both = mask_of(3), one = mask_of(1), none = mask_of(0);
    std::thread t([&] {
        host_set_cpu(1);
        // A fresh CPU's record is 0, so its first choice skips CPU 0.
        std::vector<unsigned> got;
        for (int i = 0; i < 4; i++)
            got.push_back(cpumask_any_distribute(&both));
        EXPECT_EQ(got, (std::vector<unsigned>{1, 0, 1, 0}));
        EXPECT_EQ(cpumask_any_distribute(&one), 0u);
        EXPECT_EQ(cpumask_any_distribute(&none), nr_cpu_ids);
        EXPECT_EQ(cpumask_any_and_distribute(&both, &one), 0u);
    });
    t.join();
}

TEST(Cpumask, LocalSpread)
{
    CpuState s(3, 3, 3);
    EXPECT_EQ(cpumask_local_spread(0, 0), 0u);
    EXPECT_EQ(cpumask_local_spread(1, 0), 1u);
    EXPECT_EQ(cpumask_local_spread(5, 0), 1u);
    CpuState s1(3, 3, 2);
    EXPECT_EQ(cpumask_local_spread(0, 0), 1u);
    EXPECT_EQ(cpumask_local_spread(7, 0), 1u);
}

TEST(GroupCpus, EvenGroups)
{
    struct {
        unsigned possible, present;
        bool siblings;
        unsigned numgrps;
        std::vector<unsigned long> want;
        bool warns;
    } cases[] = {
        {3, 3, false, 1, {3}, false},
        {3, 3, false, 2, {1, 2}, false},
        {3, 3, true, 2, {1, 2}, false},
        {3, 3, true, 1, {3}, false},
        {3, 3, false, 4, {1, 2, 0, 0}, true},
        {3, 1, false, 4, {1, 2, 0, 0}, true},
        {3, 1, false, 2, {1, 2}, false},
        {3, 1, false, 1, {3}, false},
        {1, 1, false, 2, {1, 0}, true},
    };
    for (auto &c : cases) {
        CpuState s(c.possible, c.present, c.present);
        cpus_are_siblings = c.siblings;
        unsigned long warns = host_warn_count();
        struct cpumask *masks = group_cpus_evenly(c.numgrps);
        ASSERT_NE(masks, nullptr);
        std::vector<unsigned long> got;
        for (unsigned i = 0; i < c.numgrps; i++)
            got.push_back(masks[i].bits[0]);
        EXPECT_EQ(got, c.want) << "possible " << c.possible << " present " << c.present << " groups " << c.numgrps;
        EXPECT_EQ(host_warn_count() > warns, c.warns) << c.numgrps;
        kfree(masks);
    }
    cpus_are_siblings = false;
    EXPECT_EQ(group_cpus_evenly(0), nullptr);
}

TEST(GroupCpus, AllocationFailure)
{
    CpuState s(3, 3, 3);
    long live = host_live_allocs();
    for (long n = 0; n < 3; n++) {
        host_fail_alloc_after(n);
        struct cpumask *masks = group_cpus_evenly(2);
        host_fail_alloc_after(-1);
        // The node table, the result array and the per-node records.
        EXPECT_EQ(masks, nullptr) << n;
        kfree(masks);
        EXPECT_EQ(host_live_allocs(), live) << n;
    }
}
