// In-kernel benchmark loops, run on request ("bench" on the command line)
// once booting has finished, one console line per row. The cycle counter
// counts guest instructions when the board runs with an instruction-count
// clock, so the figures are instruction counts per operation. Adding a row
// is one entry in bench_rows[].
#include <norix/hrtimer.h>
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/jiffies.h>
#include <norix/kernel.h>
#include <norix/ktime.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/timekeeping.h>
#include <norix/completion.h>
#include <norix/preempt.h>
#include <norix/smp.h>
#include <norix/workqueue.h>
#include <norix/sort.h>

static bool bench_requested;

static int __init bench_setup(char *str)
{
    bench_requested = true;
    return 1;
}
__setup("bench", bench_setup);

// The PMU cycle counter, enabled and reset.
static inline void pmu_cycle_counter_start(void)
{
    u32 pmcr;

    __asm__ __volatile__("mrc p15, 0, %0, c9, c12, 0" : "=r"(pmcr));
    pmcr |= (1U << 0) | (1U << 2); // enable, reset the cycle counter
    pmcr &= ~(1U << 3);            // count every cycle, not every 64th
    __asm__ __volatile__("mcr p15, 0, %0, c9, c12, 0" : : "r"(pmcr));
    __asm__ __volatile__("mcr p15, 0, %0, c9, c12, 1" : : "r"(1U << 31));
    __asm__ __volatile__("isb" ::: "memory");
}

static inline u32 pmu_cycles(void)
{
    u32 val;

    __asm__ __volatile__("isb\n\tmrc p15, 0, %0, c9, c13, 0" : "=r"(val) : : "memory");
    return val;
}

// One tick interrupt with no timer due, from the vector to the return. A
// loop that only reads the cycle counter sees each interrupt as one long
// step between two reads; that step less the loop's own step is what the
// interrupt cost. Ticks that also expire a timer or run other deferred
// work form the long tail, so the row is the median of TICK_SAMPLES
// interrupts.
#define TICK_SAMPLES 63
// A step longer than the loop's own by more than this is an interrupt.
#define TICK_MIN_COST 100

static int cmp_u32(const void *a, const void *b)
{
    u32 x = *static_cast<const u32 *>(a), y = *static_cast<const u32 *>(b);
    return x < y ? -1 : x > y;
}

static u64 bench_tick(void)
{
    u32 costs[TICK_SAMPLES];
    u32 own = 0x7fffffff; // the loop's own step: the shortest one seen
    int n = 0;

    // Booting leaves RCU callbacks behind (thousands with an initial RAM
    // file system), which the ticks' softirqs would work off a batch at a
    // time during the first half second: that is not a tick with nothing
    // due.
    rcu_barrier();

    // Preemption stays off: the tick may ask for a reschedule, and what
    // another thread would then run is not the tick's cost.
    preempt_disable();
    u32 prev = pmu_cycles();
    while (n < TICK_SAMPLES) {
        u32 now = pmu_cycles(), step = now - prev;
        if (step > own + TICK_MIN_COST)
            costs[n++] = step - own;
        else if (step < own)
            own = step;
        prev = now;
    }
    preempt_enable();
    sort(costs, TICK_SAMPLES, sizeof(costs[0]), cmp_u32, nullptr);
    return costs[TICK_SAMPLES / 2];
}

#define OPS 1000

// What the measuring loop itself costs per pass, taken off each figure.
static u32 loop_overhead(void)
{
    unsigned long flags;
    u32 t0, spent;

    local_irq_save(flags);
    t0 = pmu_cycles();
    for (int i = 0; i < OPS; i++) {
        ktime_t now = 0;
        __asm__ __volatile__("" : : "r"(&now) : "memory");
    }
    spent = pmu_cycles() - t0;
    local_irq_restore(flags);
    return spent / OPS;
}

static enum hrtimer_restart bench_timer_fn(struct hrtimer *t) { return HRTIMER_NORESTART; }

static u64 bench_hrtimer_start_cancel(void)
{
    static struct hrtimer t;
    unsigned long flags;
    u32 t0, spent;

    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t.function = bench_timer_fn;
    local_irq_save(flags);
    t0 = pmu_cycles();
    for (int i = 0; i < OPS; i++) {
        hrtimer_start(&t, ms_to_ktime(1000), HRTIMER_MODE_REL);
        hrtimer_cancel(&t);
    }
    spent = pmu_cycles() - t0;
    local_irq_restore(flags);
    return spent / OPS - loop_overhead();
}

static u64 bench_ktime_get(void)
{
    unsigned long flags;
    u32 t0, spent;

    local_irq_save(flags);
    t0 = pmu_cycles();
    for (int i = 0; i < OPS; i++) {
        ktime_t now = ktime_get();
        __asm__ __volatile__("" : : "r"(&now) : "memory");
    }
    spent = pmu_cycles() - t0;
    local_irq_restore(flags);
    return spent / OPS - loop_overhead();
}

// An RCU read section that owes nothing: the preemptible reader's enter
// and leave.
static u64 bench_rcu_read_lock_unlock(void)
{
    unsigned long flags;
    u32 t0, spent;

    local_irq_save(flags);
    t0 = pmu_cycles();
    for (int i = 0; i < OPS; i++) {
        __rcu_read_lock();
        __rcu_read_unlock();
    }
    spent = pmu_cycles() - t0;
    local_irq_restore(flags);
    return spent / OPS - loop_overhead();
}

static void bench_rcu_cb(struct callback_head *head) {}

// Queuing a callback from task context with interrupts enabled (the
// callbacks are never run: the loop measures the queuing only).
static u64 bench_call_rcu(void)
{
    static struct callback_head heads[OPS];
    u32 t0, spent;

    call_rcu_hurry(&heads[0], bench_rcu_cb); // the first one sets the list up
    t0 = pmu_cycles();
    for (int i = 1; i < OPS; i++)
        call_rcu_hurry(&heads[i], bench_rcu_cb);
    spent = pmu_cycles() - t0;
    return spent / (OPS - 1) - loop_overhead();
}

// The scheduler's rows (kernel/sched/bench.cpp).
u64 bench_sched_yield_switch(void);
u64 bench_sched_wakeup(void);
u64 bench_mutex_uncontended(void);

// queue_work_on to an idle worker of this CPU until its callback starts,
// counted on this CPU: the caller, not a worker itself, queues on the
// normal pool of its CPU and sleeps until the callback has run. Preemption
// stays off from the first count to the queueing, so both happen on one
// CPU; the worker then runs there.
#define WQ_OPS 200

struct bench_wq_item {
    struct work_struct work;
    struct completion done;
    u32 started;
};

static void bench_wq_fn(struct work_struct *work)
{
    struct bench_wq_item *b = container_of(work, struct bench_wq_item, work);
    b->started = pmu_cycles();
    complete(&b->done);
}

static u64 bench_queue_work_on(void)
{
    static struct bench_wq_item b;
    u64 total = 0;

    INIT_WORK(&b.work, bench_wq_fn);
    for (int i = 0; i < WQ_OPS; i++) {
        init_completion(&b.done);
        preempt_disable();
        u32 t0 = pmu_cycles();
        queue_work_on(raw_smp_processor_id(), system_wq, &b.work);
        preempt_enable();
        wait_for_completion(&b.done);
        total += (u32)(b.started - t0);
    }
    return total / WQ_OPS;
}

struct bench_row {
    const char *name;
    unsigned int budget; // instructions per operation
    u64 (*measure)(void);
};

static const struct bench_row bench_rows[] = {
    { "tick interrupt, no timer due, vector to return", 1500, bench_tick },
    { "hrtimer start plus cancel", 400, bench_hrtimer_start_cancel },
    { "ktime_get", 60, bench_ktime_get },
    { "context switch, two threads yielding, per switch", 600, bench_sched_yield_switch },
    { "wake-up of a sleeping thread on this CPU", 500, bench_sched_wakeup },
    { "uncontended mutex_lock plus mutex_unlock", 40, bench_mutex_uncontended },
    { "queue_work_on to an idle local worker until its callback runs", 2500, bench_queue_work_on },
    { "rcu_read_lock plus rcu_read_unlock", 20, bench_rcu_read_lock_unlock },
    { "call_rcu", 120, bench_call_rcu },
};

static int __init bench_run(void)
{
    if (!bench_requested)
        return 0;

    pmu_cycle_counter_start();
    // The user programs tools/bench runs afterwards read the counter too.
    __asm__ __volatile__("mcr p15, 0, %0, c9, c14, 0" : : "r"(1u));
    for (const auto &row : bench_rows) {
        u64 count = row.measure();
        pr_info("bench: %s: %llu instructions (budget %u)\n", row.name, count, row.budget);
    }
    pr_info("bench: done\n");
    return 0;
}
late_initcall(bench_run);
