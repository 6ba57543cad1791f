// Cross-CPU calls: calls to the calling CPU run at once, offline targets
// fail, a busy caller-owned descriptor is refused, and a CPU's flush runs
// waiting (synchronous) entries before the others, each in queue order.
#include <norix/smp.h>
#include <norix/cpumask.h>
#include <norix/irq_work.h>
#include <norix/irqflags.h>
#include <norix/interrupt.h>
#include <host/layer.h>
#include <gtest/gtest.h>
#include <string>

int oops_in_progress;
int ipis;
void arch_send_call_function_single_ipi(int cpu) { ipis++; }
void arch_send_call_function_ipi_mask(const struct cpumask *mask) { ipis++; }
void irq_work_single(void *arg) {}
void irq_work_run(void) {}
void sched_ttwu_pending(void *list) {}
unsigned int local_softirq_pending(void) { return 0; }
void do_softirq(void) {}

namespace {

std::string ran;
void record(void *info) { ran += *static_cast<const char *>(info); }

class Smp : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_set_cpu(0);
        cpumask_set_cpu(0, &__cpu_possible_mask);
        cpumask_set_cpu(1, &__cpu_possible_mask);
        cpumask_set_cpu(0, &__cpu_online_mask);
        static bool once;
        if (!once) {
            call_function_init();
            smpcfd_prepare_cpu(1);
            once = true;
        }
        ran.clear();
        ipis = 0;
        local_irq_enable();
    }
};

TEST_F(Smp, LocalCallsRunAtOnceOfflineTargetsFail)
{
    char a = 'a';
    EXPECT_EQ(smp_call_function_single(0, record, &a, 1), 0);
    EXPECT_EQ(smp_call_function_single(0, record, &a, 0), 0);
    EXPECT_EQ(ran, "aa");
    EXPECT_EQ(smp_call_function_single(1, record, &a, 0), -ENXIO);
    EXPECT_EQ(smp_call_function_single(7, record, &a, 0), -ENXIO);
    EXPECT_EQ(smp_call_function_any(cpu_possible_mask, record, &a, 1), 0);
    on_each_cpu(record, &a, 1);
    EXPECT_EQ(ran, "aaaa");
    EXPECT_EQ(ipis, 0);
}

TEST_F(Smp, BusyAsyncDescriptorIsRefused)
{
    char b = 'b';
    call_single_data_t csd = CSD_INIT(record, &b);
    csd.node.u_flags = CSD_FLAG_LOCK;
    EXPECT_EQ(smp_call_function_single_async(0, &csd), -EBUSY);
    csd.node.u_flags = 0;
    EXPECT_EQ(smp_call_function_single_async(0, &csd), 0);
    EXPECT_EQ(ran, "b");
    EXPECT_EQ(csd.node.u_flags & CSD_FLAG_LOCK, 0u);
}

TEST_F(Smp, FlushRunsSynchronousEntriesFirstAndUnlocksEach)
{
    // CPU 1 comes online; CPU 0 queues for it without waiting.
    cpumask_set_cpu(1, &__cpu_online_mask);
    char x = 'x', y = 'y', z = 'z';
    call_single_data_t async1 = CSD_INIT(record, &x), async2 = CSD_INIT(record, &y);
    call_single_data_t sync = CSD_INIT(record, &z);
    EXPECT_EQ(smp_call_function_single_async(1, &async1), 0);
    EXPECT_EQ(ipis, 1);
    // A synchronous entry queued as the sender of a waiting call would.
    sync.node.u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC;
    __smp_call_single_queue(1, &sync.node.llist);
    EXPECT_EQ(smp_call_function_single_async(1, &async2), 0);
    EXPECT_EQ(ipis, 1); // one interrupt for the whole queue

    host_set_cpu(1);
    local_irq_disable();
    generic_smp_call_function_single_interrupt();
    local_irq_enable();
    host_set_cpu(0);
    EXPECT_EQ(ran, "zxy");
    for (auto *csd : { &async1, &async2, &sync })
        EXPECT_EQ(csd->node.u_flags & CSD_FLAG_LOCK, 0u);
    cpumask_clear_cpu(1, &__cpu_online_mask);
}

} // namespace
