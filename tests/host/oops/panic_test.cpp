// Taint, the warning report, the panic options and the BUG site table.
#include <gtest/gtest.h>

#include <host/layer.h>
#include <norix/delay.h>
#include <norix/bug.h>
#include <norix/console.h>
#include <norix/init.h>
#include <norix/errname.h>
#include <norix/panic.h>
#include <norix/irqflags.h>
#include <norix/preempt.h>
#include <norix/sched.h>
#include <norix/srcu.h>

#include <cstring>
#include <string>

// What the report paths call of the rest of the kernel.
void print_modules(void) { printk("Modules linked in:\n"); }
void show_regs(struct pt_regs *regs) { printk("regs\n"); }
void smp_send_stop(void) {}
void emergency_restart(void) {}
void kmsg_dump(int reason) {}
void show_state_filter(unsigned int state_filter) { printk("task list %u\n", state_filter); }
// Delays take no time here.
static void no_delay(unsigned long) {}
struct arm_delay_ops arm_delay_ops = {no_delay, no_delay, no_delay, 0};
static int verbose_calls, klogd_wakeups;
void console_verbose(void) { verbose_calls++; }
void console_unblank(void) {}
void wake_up_klogd(void) { klogd_wakeups++; }
void console_flush_on_panic(enum con_flush_mode mode) {}
int suppress_printk;
enum system_states system_state = SYSTEM_RUNNING;
int init_srcu_struct(struct srcu_struct *ssp) { return 0; }
int srcu_read_lock(struct srcu_struct *ssp) { return 0; }
void srcu_read_unlock(struct srcu_struct *ssp, int idx) {}
void synchronize_srcu(struct srcu_struct *ssp) {}

static unsigned long valid_bug_addrs[] = {0x1000, 0x2000, 0x3000, 0x3100, 0x5000};
bool is_valid_bugaddr(unsigned long addr)
{
    for (unsigned long a : valid_bug_addrs)
        if (a == addr)
            return true;
    return false;
}

__attribute__((section("__bug_table"), used)) static struct bug_entry bug_sites[] = {
    {0x1000, "mm/x.cpp", 42, 0},
    {0x2000, nullptr, 0, 0},
    {0x3000, "lib/y.cpp", 7, BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)},
    {0x3100, "lib/z.cpp", 9, BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE | BUGFLAG_TAINT(TAINT_WARN)},
    {0x4000, "never.cpp", 1, 0},
};

namespace {

bool contains(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

const struct obs_kernel_param *option(const char *name)
{
    for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++)
        if (!strcmp(p->str, name))
            return p;
    return nullptr;
}

struct task_struct test_task;

class Panic : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_current_task = &test_task;
        tainted_mask = 0;
        panic_on_taint = 0;
        panic_on_taint_nousertaint = false;
        host_take_log();
    }
};

TEST_F(Panic, TaintString)
{
    EXPECT_STREQ(print_tainted(), "Not tainted");
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    EXPECT_STREQ(print_tainted(), "Tainted:         W         ");
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_FALSE(test_taint(TAINT_DIE));
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_STILL_OK);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_STILL_OK);
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
    EXPECT_STREQ(print_tainted(), "Tainted: F   B D W        N");
    EXPECT_EQ(get_taint(), (1UL << 1) | (1UL << 5) | (1UL << 7) | (1UL << 9) | (1UL << 18));
}

TEST_F(Panic, PanicOnTaintOption)
{
    auto *opt = option("panic_on_taint");
    ASSERT_NE(opt, nullptr);
    ASSERT_TRUE(opt->early);
    char buf[64];

    strcpy(buf, "0x200");
    EXPECT_EQ(opt->setup_func(buf), 0);
    EXPECT_EQ(panic_on_taint, 0x200u);
    EXPECT_FALSE(panic_on_taint_nousertaint);
    EXPECT_TRUE(contains(host_take_log(), "panic_on_taint: bitmask=0x200 nousertaint_mode=disabled"));

    strcpy(buf, "10,nousertaint");
    EXPECT_EQ(opt->setup_func(buf), 0);
    EXPECT_EQ(panic_on_taint, 0x10u);
    EXPECT_TRUE(panic_on_taint_nousertaint);
    EXPECT_TRUE(contains(host_take_log(), "nousertaint_mode=enabled"));

    // Malformed values leave the setting as it was.
    for (const char *bad : {"", "zz", "80000", "0x80000,nousertaint"}) {
        strcpy(buf, bad);
        EXPECT_EQ(opt->setup_func(buf), -EINVAL) << bad;
        EXPECT_EQ(panic_on_taint, 0x10u) << bad;
    }
    EXPECT_EQ(opt->setup_func(nullptr), -EINVAL);
    panic_on_taint = 0;
}

TEST_F(Panic, OopsOption)
{
    auto *opt = option("oops");
    ASSERT_NE(opt, nullptr);
    char buf[16] = "panic";
    EXPECT_EQ(opt->setup_func(nullptr), -EINVAL);
    EXPECT_EQ(panic_on_oops, 0);
    EXPECT_EQ(opt->setup_func(buf), 0);
    EXPECT_EQ(panic_on_oops, 1);
    panic_on_oops = 0;
}

TEST_F(Panic, WarningReportCountsAndTaints)
{
    int before = warn_count;
    warn_slowpath_fmt("kernel/a.cpp", 12, TAINT_WARN, "value %d\n", 5);
    std::string log = host_take_log();
    const char *lines[] = {"------------[ cut here ]------------", "WARNING: CPU: 0 PID: 0 at kernel/a.cpp:12 ",
                           "value 5", "Modules linked in:", "---[ end trace 0000000000000000 ]---"};
    size_t pos = 0;
    for (const char *l : lines) {
        size_t at = log.find(l, pos);
        EXPECT_NE(at, std::string::npos) << l << "\n" << log;
        pos = at == std::string::npos ? pos : at;
    }
    EXPECT_EQ(warn_count, before + 1);
    EXPECT_TRUE(test_taint(TAINT_WARN));

    warn_slowpath_fmt(nullptr, 0, TAINT_USER, nullptr);
    EXPECT_TRUE(contains(host_take_log(), "WARNING: CPU: 0 PID: 0 at "));
    EXPECT_TRUE(test_taint(TAINT_USER));
}

TEST_F(Panic, BugTableSites)
{
    // Not a BUG instruction, or one without a table entry: nothing printed.
    EXPECT_EQ(report_bug(0x4000, nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(report_bug(0x5000, nullptr), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(host_take_log(), "");
    EXPECT_EQ(find_bug(0x4000), &bug_sites[4]);
    EXPECT_EQ(find_bug(0x4004), nullptr);

    EXPECT_EQ(report_bug(0x1000, nullptr), BUG_TRAP_TYPE_BUG);
    std::string log = host_take_log();
    EXPECT_TRUE(contains(log, "------------[ cut here ]------------"));
    EXPECT_TRUE(contains(log, "kernel BUG at mm/x.cpp:42!"));

    EXPECT_EQ(report_bug(0x2000, nullptr), BUG_TRAP_TYPE_BUG);
    EXPECT_TRUE(contains(host_take_log(), "[verbose debug info unavailable]"));

    const char *file;
    unsigned int line;
    bug_get_file_line(&bug_sites[0], &file, &line);
    EXPECT_STREQ(file, "mm/x.cpp");
    EXPECT_EQ(line, 42u);
}

TEST_F(Panic, OnceWarningSites)
{
    EXPECT_EQ(report_bug(0x3000, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_TRUE(contains(host_take_log(), "at lib/y.cpp:7"));
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_EQ(report_bug(0x3000, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(host_take_log(), "");
    generic_bug_clear_once();
    EXPECT_EQ(report_bug(0x3000, nullptr), BUG_TRAP_TYPE_WARN);
    EXPECT_TRUE(contains(host_take_log(), "at lib/y.cpp:7"));

    // A site that printed its own cut-here line.
    EXPECT_EQ(report_bug(0x3100, nullptr), BUG_TRAP_TYPE_WARN);
    std::string log = host_take_log();
    EXPECT_FALSE(contains(log, "cut here"));
    EXPECT_TRUE(contains(log, "at lib/z.cpp:9"));
}

TEST(DebugSwitches, LockDebuggingOffOnceAndNestedOopsMode)
{
    debug_locks = 1;
    int verbose = verbose_calls;
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(verbose_calls, verbose + 1);

    // Log readers are woken only when the outermost report ends.
    int wakeups = klogd_wakeups;
    bust_spinlocks(1);
    bust_spinlocks(1);
    EXPECT_EQ(oops_in_progress, 2);
    bust_spinlocks(0);
    EXPECT_EQ(klogd_wakeups, wakeups);
    bust_spinlocks(0);
    EXPECT_EQ(klogd_wakeups, wakeups + 1);
    EXPECT_EQ(oops_in_progress, 0);
}

TEST(DebugSwitches, ErrorNames)
{
    struct {
        int err;
        const char *name;
    } cases[] = {
        {-22, "-EINVAL"}, {22, "EINVAL"}, {-1, "-EPERM"}, {-133, "-EHWPOISON"}, {-517, "-EPROBE_DEFER"},
        {-530, "-ERECALLCONFLICT"}, {0, nullptr}, {41, nullptr}, {-58, nullptr}, {-134, nullptr},
        {-520, nullptr}, {600, nullptr}, {-511, nullptr},
    };
    for (const auto &c : cases) {
        if (c.name)
            EXPECT_STREQ(errname(c.err), c.name) << c.err;
        else
            EXPECT_EQ(errname(c.err), nullptr) << c.err;
    }
}

// The per-CPU accessors' check complains only about a task that can be
// preempted and moved, after early boot.
TEST(DebugSwitches, PreemptionCheck)
{
    static struct task_struct task;
    host_current_task = &task;
    strcpy(task.comm, "worker");
    task.pid = 42;
    task.nr_cpus_allowed = 2;
    local_irq_enable();

    host_take_log();
    EXPECT_EQ(debug_smp_processor_id(), 0u);
    std::string log = host_take_log();
    EXPECT_TRUE(contains(log, "BUG: using smp_processor_id() in preemptible [00000000] code: worker/42")) << log;
    EXPECT_TRUE(contains(log, "caller is "));
    __this_cpu_preempt_check("read");
    EXPECT_TRUE(contains(host_take_log(), "BUG: using __this_cpu_read() in preemptible"));
    EXPECT_EQ(preempt_count(), 0);

    auto quiet = [] {
        debug_smp_processor_id();
        return host_take_log().empty();
    };
    preempt_disable();
    EXPECT_TRUE(quiet());
    preempt_enable_no_resched();
    local_irq_disable();
    EXPECT_TRUE(quiet());
    local_irq_enable();
    task.flags = PF_NO_SETAFFINITY;
    task.nr_cpus_allowed = 1;
    EXPECT_TRUE(quiet());
    task.flags = 0;
    task.nr_cpus_allowed = 2;
    task.migration_disabled = 1;
    EXPECT_TRUE(quiet());
    task.migration_disabled = 0;
    system_state = SYSTEM_BOOTING;
    EXPECT_TRUE(quiet());
    system_state = SYSTEM_RUNNING;
    EXPECT_FALSE(quiet());
}

}  // namespace

