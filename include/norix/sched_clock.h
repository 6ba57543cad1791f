#pragma once
// sched_clock: the cheapest nanosecond clock, a free-running counter with an
// epoch refreshed before the counter wraps. Lock-free, usable anywhere.
#include <norix/types.h>

struct clock_read_data {
    u64 epoch_ns;
    u64 epoch_cyc;
    u64 sched_clock_mask;
    u64 (*read_sched_clock)(void);
    u32 mult;
    u32 shift;
};

unsigned long long sched_clock(void);
unsigned long long sched_clock_noinstr(void);
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void generic_sched_clock_init(void);
void sched_clock_init(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);
struct clock_read_data *sched_clock_read_begin(unsigned int *seq);
int sched_clock_read_retry(unsigned int seq);
