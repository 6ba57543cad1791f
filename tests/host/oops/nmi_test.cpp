// Backtraces of several CPUs: who dumps directly, who is asked through the
// interrupt, and a second request while one runs.
#include <gtest/gtest.h>

#include <host/layer.h>
#include <norix/delay.h>
#include <norix/nmi.h>

#include <string>
#include <vector>

bool cpu_in_idle(unsigned long pc) { return false; }
void show_regs(struct pt_regs *regs) {}
// Delays take no time here.
static void no_delay(unsigned long) {}
struct arm_delay_ops arm_delay_ops = {no_delay, no_delay, no_delay, 0};
void printk_trigger_flush(void) {}
int __printk_cpu_sync_try_get(void) { return 1; }
void __printk_cpu_sync_wait(void) {}
void __printk_cpu_sync_put(void) {}

namespace {

std::vector<std::vector<unsigned>> raised;
bool answer = true;
const struct cpumask *nested_request;

// The interrupt: each target CPU answers from its handler.
void raise(cpumask_t *mask)
{
    std::vector<unsigned> cpus;
    unsigned cpu;
    for_each_cpu(cpu, mask)
        cpus.push_back(cpu);
    raised.push_back(cpus);
    if (nested_request)
        nmi_trigger_cpumask_backtrace(nested_request, -1, raise);
    for (unsigned c : cpus) {
        host_set_cpu(c);
        EXPECT_EQ(nmi_cpu_backtrace(nullptr), answer);
    }
    host_set_cpu(0);
}

struct cpumask mask_of(std::initializer_list<unsigned> cpus)
{
    struct cpumask m;
    cpumask_clear(&m);
    for (unsigned c : cpus)
        cpumask_set_cpu(c, &m);
    return m;
}

// The host plays two CPUs, as the board has.
TEST(NmiBacktrace, RequesterDumpsItselfAndAsksTheOthers)
{
    host_set_cpu(0);
    host_take_log();
    raised.clear();
    struct cpumask m = mask_of({0, 1});
    nmi_trigger_cpumask_backtrace(&m, -1, raise);
    std::string log = host_take_log();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], (std::vector<unsigned>{1}));
    size_t self = log.find("NMI backtrace for cpu 0");
    size_t sending = log.find("Sending NMI from CPU 0 to CPUs ");
    size_t other = log.find("NMI backtrace for cpu 1");
    EXPECT_NE(self, std::string::npos);
    EXPECT_LT(self, sending);
    EXPECT_LT(sending, other);

    // The excluded CPU is not asked; with only this CPU left nobody is.
    raised.clear();
    nmi_trigger_cpumask_backtrace(&m, 1, raise);
    EXPECT_TRUE(raised.empty());
    log = host_take_log();
    EXPECT_EQ(log.find("Sending NMI"), std::string::npos);
    EXPECT_EQ(log.find("cpu 1"), std::string::npos);

    // Once answered, a CPU is out of the mask.
    host_set_cpu(1);
    EXPECT_FALSE(nmi_cpu_backtrace(nullptr));
    host_set_cpu(0);
}

TEST(NmiBacktrace, SecondRequestWhileOneRunsReturnsAtOnce)
{
    host_set_cpu(0);
    host_take_log();
    raised.clear();
    struct cpumask first = mask_of({1}), second = mask_of({0});
    nested_request = &second;
    nmi_trigger_cpumask_backtrace(&first, -1, raise);
    nested_request = nullptr;
    // The nested request raised nothing and left the mask alone: the CPU of
    // the first request still answered, this one did not dump itself.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], (std::vector<unsigned>{1}));
    std::string log = host_take_log();
    EXPECT_NE(log.find("NMI backtrace for cpu 1"), std::string::npos);
    EXPECT_EQ(log.find("cpu 0"), std::string::npos);
}

}  // namespace
