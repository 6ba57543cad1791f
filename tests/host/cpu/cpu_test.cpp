// boot_cpu_init and setup_nr_cpu_ids over the global CPU masks.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/cpu.h>

namespace {

void clear_masks()
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        set_cpu_possible(cpu, false);
        set_cpu_present(cpu, false);
        set_cpu_active(cpu, false);
        set_cpu_online(cpu, false);
    }
}

TEST(BootCpu, MarksTheRunningCpuEverywhereOnce)
{
    for (unsigned int boot : {0u, 1u}) {
        clear_masks();
        host_set_cpu(boot);
        boot_cpu_init();
        // A second call (as after a soft restart) must not count it twice.
        boot_cpu_init();
        EXPECT_EQ(__boot_cpu_id, boot);
        EXPECT_TRUE(cpu_possible(boot) && cpu_present(boot) && cpu_active(boot) && cpu_online(boot));
        EXPECT_EQ(num_online_cpus(), 1u);
        EXPECT_EQ(num_possible_cpus(), 1u);
    }
    host_set_cpu(0);
}

TEST(NrCpuIds, OneMoreThanTheHighestPossibleCpu)
{
    struct {
        unsigned long possible;
        unsigned int nr;
    } cases[] = { { 0x1, 1 }, { 0x3, 2 }, { 0x2, 2 } };
    for (auto c : cases) {
        clear_masks();
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            set_cpu_possible(cpu, c.possible & (1UL << cpu));
        setup_nr_cpu_ids();
        EXPECT_EQ(nr_cpu_ids, c.nr) << c.possible;
        // Walks stop at nr_cpu_ids: nothing past the last possible CPU.
        EXPECT_GE(cpumask_next(nr_cpu_ids - 1, cpu_possible_mask), nr_cpu_ids);
    }
}

} // namespace
