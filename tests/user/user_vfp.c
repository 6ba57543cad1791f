/*
 * VFP state of a user task kept across the lazy switching: d0-d31 and
 * FPSCR survive yields, a busy stretch long enough to be preempted by the
 * tick, and migrations CPU 0 -> 1 -> 0 (the owner-and-CPU test: the state
 * left in CPU 0's registers must not be trusted after running on CPU 1).
 * With one CPU the moves fail and the rest still runs.
 */
#include "check.h"
#include "vfp.h"

static long set_cpu(int cpu)
{
    unsigned long mask = 1ul << cpu;
    return syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

static u64 want[32], got[32];

static int same(u32 fpscr_want)
{
    vfp_store_all(got);
    return memcmp(got, want, sizeof(got)) == 0 && fpscr_read() == fpscr_want;
}

int main(void)
{
    vfp_pattern(want, 0x600d0000);
    vfp_load_all(want);
    fpscr_write(0x03c00010); /* default NaN, flush to zero, round to zero, IXC */
    CHECK(1, same(0x03c00010));

    for (int i = 0; i < 20; i++)
        syscall0(__NR_sched_yield);
    CHECK(2, same(0x03c00010));

    int two_cpus = set_cpu(1) == 0;
    CHECK(3, same(0x03c00010));
    /* Change the state on CPU 1, then go back to CPU 0, whose registers
     * still hold the old values. */
    vfp_pattern(want, 0x0dd00000);
    vfp_load_all(want);
    fpscr_write(0x00400000);
    if (two_cpus)
        CHECK(4, set_cpu(0) == 0);
    CHECK(5, same(0x00400000));
    if (two_cpus) {
        CHECK(6, set_cpu(1) == 0);
        CHECK(7, same(0x00400000));
        CHECK(8, set_cpu(0) == 0);
        CHECK(9, same(0x00400000));
    }

    /* A busy stretch across several ticks, in integer registers only. */
    volatile u32 acc = 1;
    for (int round = 0; round < 200; round++) {
        for (int i = 0; i < 20000; i++)
            acc = acc * 1664525u + 1013904223u;
        CHECK(10, same(0x00400000));
    }
    return 0;
}
