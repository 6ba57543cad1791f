// The clocksource registry: conversion factors, rating order, selection
// before and after booting, the override, the one-shot filter and the
// suspend clocksource.
#include <norix/clocksource.h>
#include <norix/errno.h>
#include <norix/time64.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// What the registry calls of timekeeping and the tick.
static bool oneshot_mode;
static std::vector<std::string> notified;
static bool refuse_switch;
static struct clocksource jiffy_like;
int tick_oneshot_mode_active(void) { return oneshot_mode; }
struct clocksource *clocksource_default_clock(void) { return &jiffy_like; }
int timekeeping_notify(struct clocksource *cs)
{
    notified.push_back(cs->name);
    return refuse_switch ? -1 : 0;
}

namespace {

u64 counter_value;
u64 read_counter(struct clocksource *) { return counter_value; }

TEST(ClocksourceFactors, TwentyFourMegahertzFiftySixBits)
{
    struct clocksource cs = {};
    cs.name = "c24";
    cs.mask = CLOCKSOURCE_MASK(56);
    host_take_log();
    __clocksource_update_freq_scale(&cs, 1, 24000000);
    EXPECT_EQ(cs.mult, 699050667u);
    EXPECT_EQ(cs.shift, 24u);
    EXPECT_EQ(cs.maxadj, 76895573u);
    EXPECT_EQ(cs.max_cycles, 23773224384ULL);
    EXPECT_EQ(cs.max_idle_ns, 440795202592ULL);
    EXPECT_EQ(cs.uncertainty_margin, 124000u);
    EXPECT_NE(host_take_log().find("clocksource: c24: mask: 0xffffffffffffff max_cycles: 0x588fe9dc0, "
                                   "max_idle_ns: 440795202592 ns"),
              std::string::npos);
}

TEST(ClocksourceFactors, ArchCounterOnTheVirtBoard)
{
    // 62.5 MHz, 57 bits: the numbers of the reference board's banner.
    struct clocksource cs = {};
    cs.name = "arch_sys_counter";
    cs.mask = CLOCKSOURCE_MASK(57);
    host_take_log();
    __clocksource_update_freq_scale(&cs, 1, 62500000);
    EXPECT_NE(host_take_log().find("clocksource: arch_sys_counter: mask: 0x1ffffffffffffff max_cycles: "
                                   "0x1cd42e208c, max_idle_ns: 881590405314 ns"),
              std::string::npos);
}

TEST(ClocksourceFactors, NarrowCounterUsesOneSecondAndMaxNsecsHalves)
{
    struct clocksource cs = {};
    cs.name = "narrow";
    cs.mask = CLOCKSOURCE_MASK(16);
    __clocksource_update_freq_scale(&cs, 1, 1000000); // wraps after 65 ms
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, 1000000, NSEC_PER_SEC, 1);
    // The factors for one second, halved once so that an 11 % adjustment
    // still fits 32 bits.
    EXPECT_EQ(cs.mult, mult >> 1);
    EXPECT_EQ(cs.shift, shift - 1);
    EXPECT_GT(cs.mult + cs.maxadj, cs.mult);
    EXPECT_EQ(cs.max_cycles, 0xffffULL);
    u64 maxc;
    EXPECT_EQ(clocks_calc_max_nsecs(1000, 0, 0, 0xffff, &maxc), 0xffffULL * 1000 / 2);
    EXPECT_EQ(maxc, 0xffffULL);
}

TEST(ClocksourceFactors, SafeConversionBeyondMaxCycles)
{
    struct clocksource cs = {};
    cs.mask = CLOCKSOURCE_MASK(64);
    cs.mult = 1u << 31;
    cs.shift = 12;
    cs.max_cycles = 1ULL << 32;
    // 2^40 cycles * 2^31 overflows 64 bits; the 96-bit product does not.
    EXPECT_EQ(cycles_to_nsec_safe(&cs, 0, (1ULL << 40) + 3), (((1ULL << 40) + 3) << 19));
    EXPECT_EQ(cycles_to_nsec_safe(&cs, 10, 26), 16ULL << 19);
}

TEST(ClocksourceName, ParsingLimits)
{
    char dst[CS_NAME_LEN];
    EXPECT_EQ(sysfs_get_uname("", dst, 0), -EINVAL);
    std::string n31(31, 'a');
    EXPECT_EQ(sysfs_get_uname(n31.c_str(), dst, 31), 31);
    EXPECT_EQ(std::string(dst), n31);
    std::string n31nl = n31 + "\n";
    EXPECT_EQ(sysfs_get_uname(n31nl.c_str(), dst, 32), -EINVAL);
    EXPECT_EQ(sysfs_get_uname("abc\n", dst, 4), 4);
    EXPECT_STREQ(dst, "abc");
}

// One registry for the whole sequence: it cannot be reset.
TEST(ClocksourceRegistry, SelectionOrderOverrideAndSuspendChoice)
{
    static struct clocksource first = {}, twin = {}, nonstop = {};
    char buf[4096];

    jiffy_like.name = "jiffies";
    jiffy_like.rating = 1;
    jiffy_like.mask = CLOCKSOURCE_MASK(32);
    jiffy_like.mult = 2560000000u;
    jiffy_like.shift = 8;
    jiffy_like.read = read_counter;
    // The registry starts timekeeping on the default clock.
    __clocksource_register(&jiffy_like);

    first.name = "first";
    first.rating = 300;
    first.mask = CLOCKSOURCE_MASK(32);
    first.read = read_counter;
    first.flags = CS_FLAG_CONTINUOUS;
    clocksource_register_hz(&first, 1000000);
    EXPECT_TRUE(first.flags & CS_FLAG_HRES);

    twin = first;
    twin.name = "twin";
    clocksource_register_hz(&twin, 1000000);

    // Before booting has finished nothing is selected.
    EXPECT_TRUE(notified.empty());
    host_take_log();
    clocksource_done_booting();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0], "first"); // equal ratings: the earlier one
    std::string log = host_take_log();
    EXPECT_NE(log.find("clocksource: Switched to clocksource first\n"), std::string::npos);
    EXPECT_EQ(log.find("Switched", log.find("Switched") + 1), std::string::npos);

    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "first\n");
    available_clocksource_show(buf);
    EXPECT_STREQ(buf, "first twin jiffies \n");

    // In one-shot mode jiffies is neither listed nor selectable by name.
    oneshot_mode = true;
    available_clocksource_show(buf);
    EXPECT_STREQ(buf, "first twin \n");
    EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
    EXPECT_NE(host_take_log().find("clocksource: Override clocksource jiffies is not currently HRT compatible - deferring\n"),
              std::string::npos);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "first\n");

    // A valid override switches; a lone newline returns to the best.
    EXPECT_EQ(current_clocksource_store("twin\n", 5), 5);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "twin\n");
    EXPECT_EQ(current_clocksource_store("\n", 1), 1);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "first\n");

    // A refused switch keeps the current one.
    refuse_switch = true;
    EXPECT_EQ(current_clocksource_store("twin", 4), 4);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "first\n");
    refuse_switch = false;
    EXPECT_EQ(current_clocksource_store("\n", 1), 1);

    // Unbinding the current one falls back to the next usable one; the
    // last usable one in one-shot mode cannot go.
    EXPECT_EQ(unbind_clocksource_store("nosuch", 6), -ENODEV);
    EXPECT_EQ(unbind_clocksource_store("first\n", 6), 6);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "twin\n");
    EXPECT_EQ(unbind_clocksource_store("twin", 4), -EBUSY);
    current_clocksource_show(buf);
    EXPECT_STREQ(buf, "twin\n");

    // A nonstop clocksource with suspend hooks is accepted, with a warning,
    // and measures the suspend.
    nonstop.name = "nonstop";
    nonstop.rating = 10;
    nonstop.mask = CLOCKSOURCE_MASK(32);
    nonstop.read = read_counter;
    nonstop.flags = CS_FLAG_CONTINUOUS | CS_FLAG_NONSTOP;
    nonstop.suspend = [](struct clocksource *) {};
    host_take_log();
    clocksource_register_hz(&nonstop, 1000);
    EXPECT_NE(host_take_log().find("clocksource: Nonstop clocksource nonstop should not supply suspend/resume interfaces\n"),
              std::string::npos);
    counter_value = 5000;
    clocksource_start_suspend_timing(&twin, 0);
    counter_value = 7000; // 2000 cycles at 1 kHz
    EXPECT_EQ(clocksource_stop_suspend_timing(&twin, 0), 2000000000ULL);
    // A counter not past the start reports nothing.
    clocksource_start_suspend_timing(&twin, 0);
    EXPECT_EQ(clocksource_stop_suspend_timing(&twin, 0), 0ULL);
    oneshot_mode = false;
}

} // namespace
