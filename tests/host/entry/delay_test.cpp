// Delay timer registration and the timer-based delay; the calibration's
// choice of source and its one-time report.
#include <norix/delay.h>
#include <norix/errno.h>
#include <norix/jiffies.h>
#include <host/layer.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>

// Nanosecond conversion with a fixed 16-bit shift: enough for the
// frequencies here (the clocksource code chooses its shift with more care).
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
    *shift = 16;
    *mult = (u32)(((u64)to << 16) / from);
}

// The "lpj=" option's parser; the option itself is not exercised here.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) { return std::strtoul(cp, endp, base); }

// The loop routines are assembly in the image: count what they are asked.
unsigned long loop_delay_calls;
extern "C" void __loop_delay(unsigned long loops) { loop_delay_calls++; }
extern "C" void __loop_const_udelay(unsigned long xloops) { loop_delay_calls++; }
extern "C" void __loop_udelay(unsigned long usecs) { loop_delay_calls++; }

namespace {

unsigned long counter, reads;
unsigned long read_counter() { reads++; return counter++; }

const delay_timer timer_24mhz = { read_counter, 24000000 };
const delay_timer timer_32khz = { read_counter, 32768 };
const delay_timer another_24mhz = { read_counter, 24000000 };

TEST(DelayTimer, RegistrationAcceptsFineTimersOnceAndTheTimerDrivesDelays)
{
    unsigned long v = 7;
    EXPECT_EQ(read_current_timer(&v), -ENXIO);
    EXPECT_EQ(v, 7ul);

    host_take_log();
    register_current_timer_delay(&timer_32khz);
    EXPECT_NE(host_take_log().find("which has insufficient resolution of 30517ns"), std::string::npos);
    EXPECT_EQ(read_current_timer(&v), -ENXIO);

    register_current_timer_delay(&timer_24mhz);
    EXPECT_NE(host_take_log().find("Switching to timer-based delay loop, resolution 41ns"), std::string::npos);
    EXPECT_EQ(lpj_fine, 240000ul);
    EXPECT_EQ(arm_delay_ops.ticks_per_jiffy, 240000ul);
    EXPECT_EQ(read_current_timer(&v), 0);

    register_current_timer_delay(&another_24mhz);
    EXPECT_NE(host_take_log().find("Ignoring duplicate/late registration of read_current_timer delay"),
              std::string::npos);

    // 100 us at 24 MHz is 2400 ticks, less the rounding of the scaled value.
    reads = 0;
    unsigned long start = counter;
    volatile unsigned long us = 100;
    udelay(us);
    EXPECT_GE(counter - start, 2390ul);
    EXPECT_LE(counter - start, 2402ul);
    // A counter that wraps during the wait still ends it.
    counter = ~0UL - 5;
    udelay(us);
    EXPECT_LT(counter, 2402ul);

    EXPECT_EQ(calibrate_delay_is_known(), 240000ul);
    const delay_timer faster = { read_counter, 62500000 };
    register_current_timer_delay(&faster);
    EXPECT_NE(host_take_log().find("Ignoring duplicate/late registration"), std::string::npos);
    EXPECT_EQ(loop_delay_calls, 0ul);
}

// Each calibration report is printed once per boot: each case runs in a
// child of its own and prints the log, without its level markers, for the
// parent to match.
void calibrate_and_print()
{
    host_set_cpu(0);
    host_take_log();
    calibrate_delay();
    std::string first = host_take_log();
    for (size_t at; (at = first.find('\x01')) != std::string::npos;)
        first.erase(at, 2);
    calibrate_delay(); // the same CPU again: nothing printed
    std::fprintf(stderr, "%s|%s|lpj=%lu", first.c_str(), host_take_log().c_str(), loops_per_jiffy);
    std::exit(0);
}

TEST(CalibrateDeathTest, PresetValueIsUsedAndReportedOnce)
{
    preset_lpj = 250000;
    EXPECT_EXIT(calibrate_and_print(), ::testing::ExitedWithCode(0),
                "Calibrating delay loop \\(skipped\\) preset value\\.\\. 50\\.00 BogoMIPS \\(lpj=250000\\)\n[|][|]lpj=250000");
    preset_lpj = 0;
}

TEST(CalibrateDeathTest, TimerFrequencyValueOnTheFirstCalibration)
{
    lpj_fine = 625000;
    EXPECT_EXIT(calibrate_and_print(), ::testing::ExitedWithCode(0),
                "Calibrating delay loop \\(skipped\\), value calculated using timer frequency\\.\\. 125\\.00 "
                "BogoMIPS \\(lpj=625000\\)\n[|][|]lpj=625000");
}

} // namespace
