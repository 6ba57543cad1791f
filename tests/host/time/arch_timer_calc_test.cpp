// The architected timer's counter width and event-stream divider.
#include <asm/arch_timer.h>
#include <gtest/gtest.h>

TEST(ArchTimer, CounterWidthCoversFortyYears)
{
    struct Case {
        u32 rate;
        unsigned width;
    } cases[] = {
        { 24000000, 56 },   // 55 bits would do: at least 56
        { 62500000, 57 },   // the reference board
        { 1000000000, 61 },
        { 32768, 56 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(arch_timer_counter_width(c.rate), c.width) << c.rate;
}

TEST(ArchTimer, EventStreamDividerIsTheNearestPowerOfTwo)
{
    struct Case {
        u32 rate;
        int divider;
    } cases[] = {
        { 24000000, 10 }, // div 1,200: highest bit 10, bit 9 clear
        { 62500000, 12 }, // div 3,125: bit 11, bit 10 set, rounds up
        { 19999, 0 },     // div 0
        { 40000, 1 },     // div 2: highest bit 1, bit 0 clear
        { 4000000000u, 15 },
    };
    for (const auto &c : cases)
        EXPECT_EQ(arch_timer_evtstream_divider(c.rate), c.divider) << c.rate;
}
