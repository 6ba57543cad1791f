#pragma once
// The load average (loadavg.cpp): the 1-, 5- and 15-minute exponentially
// damped averages of the number of active tasks, in fixed point with
// FSHIFT fraction bits.
#include <norix/types.h>
#include <norix/atomic.h>

#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define LOAD_FREQ (5 * HZ + 1) // jiffies between samples
#define EXP_1 1884             // FIXED_1 * e^(-5 s / 1 min)
#define EXP_5 2014             // FIXED_1 * e^(-5 s / 5 min)
#define EXP_15 2037            // FIXED_1 * e^(-5 s / 15 min)
// The global update waits this long after a sample boundary, for every
// CPU to have folded its count.
#define LOAD_FOLD_DELAY 10

extern unsigned long avenrun[3];
extern atomic_long_t calc_load_tasks;
extern unsigned long calc_load_update;
extern atomic_long_t calc_load_nohz[2];
extern int calc_load_idx;

// One damping step: load * exp + active * (1 - exp), rounded up while the
// average rises towards active.
static inline unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

// x^n in fixed point with frac_bits fraction bits.
unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n);
// n steps with the same active count at once.
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// Which side counter the tickless CPUs fold into now, and which the
// update reads.
int calc_load_write_idx(void);
int calc_load_read_idx(void);
// Called with the jiffies update by the timekeeping CPU.
void calc_global_load(void);

struct rq;
// This run queue's change of active count since it last folded (adjust:
// tasks to leave out, 1 for the one doing a CPU-hotplug migration).
long calc_load_fold_active(struct rq *this_rq, long adjust);
// From the tick on every CPU: folds once per sample period.
void calc_global_load_tick(struct rq *this_rq);
// The tick stops on this CPU (or, remote, on rq's): fold into the side
// counter; the tick restarts: catch up with the global sample time.
void calc_load_nohz_start(void);
void calc_load_nohz_remote(struct rq *rq);
void calc_load_nohz_stop(void);
