// The scheduler's rows of the in-kernel benchmark (kernel/time/bench.cpp):
// a context switch between two threads yielding to each other, waking a
// sleeping thread on this CPU, and an uncontended mutex lock and unlock.
// Each returns instructions per operation (the cycle counter counts
// instructions under the benchmark's instruction-count clock).
#include "sched.h"
#include <norix/completion.h>
#include <norix/err.h>
#include <norix/init.h>
#include <norix/kthread.h>
#include <norix/mutex.h>

#define SWITCH_ROUNDS 2000
#define WAKE_ROUNDS 1000
#define MUTEX_ROUNDS 1000

static inline u32 cycles(void)
{
    u32 val;
    __asm__ __volatile__("isb\n\tmrc p15, 0, %0, c9, c13, 0" : "=r"(val) : : "memory");
    return val;
}

namespace {

struct ping_pong {
    struct completion done[2];
    u32 start, end;
    u64 switches_start, switches_end;
};

int ping_pong_fn(void *arg)
{
    auto *pp = static_cast<struct ping_pong *>(arg);
    bool first = !pp->start;
    if (first) {
        pp->switches_start = this_rq()->nr_switches;
        pp->start = cycles();
    }
    for (int i = 0; i < SWITCH_ROUNDS; i++)
        yield();
    if (!pp->end) {
        pp->end = cycles();
        pp->switches_end = this_rq()->nr_switches;
    }
    complete(&pp->done[first ? 0 : 1]);
    return 0;
}

int sleeper_fn(void *unused)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

} // namespace

// Both threads run on this CPU; the count covers every switch from the
// first thread's start until one of them finishes its rounds.
u64 bench_sched_yield_switch(void)
{
    static struct ping_pong pp;
    pp = {};
    init_completion(&pp.done[0]);
    init_completion(&pp.done[1]);
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = kthread_create(ping_pong_fn, &pp, "bench/pp%d", i);
        if (IS_ERR(t[i]))
            return 0;
        kthread_bind(t[i], smp_processor_id());
    }
    // Both are queued before either runs: woken one at a time, the first
    // could preempt this thread and then yield only to it (this thread,
    // far ahead in virtual time after the earlier rows, is not eligible),
    // never switching at all.
    preempt_disable();
    wake_up_process(t[0]);
    wake_up_process(t[1]);
    preempt_enable();
    wait_for_completion(&pp.done[0]);
    wait_for_completion(&pp.done[1]);
    u64 switches = pp.switches_end - pp.switches_start;
    return switches ? (pp.end - pp.start) / switches : 0;
}

// The wake-up alone: try_to_wake_up of a thread asleep on this CPU, with
// preemption held off so the switch to it is not counted.
u64 bench_sched_wakeup(void)
{
    struct task_struct *s = kthread_create(sleeper_fn, nullptr, "bench/sleeper");
    if (IS_ERR(s))
        return 0;
    kthread_bind(s, smp_processor_id());
    u64 spent = 0;
    for (int i = 0; i < WAKE_ROUNDS; i++) {
        // Let it go back to sleep.
        while (READ_ONCE(s->__state) == TASK_RUNNING || READ_ONCE(s->on_cpu))
            yield();
        preempt_disable();
        u32 t0 = cycles();
        wake_up_process(s);
        spent += cycles() - t0;
        preempt_enable();
    }
    kthread_stop(s);
    return spent / WAKE_ROUNDS;
}

u64 bench_mutex_uncontended(void)
{
    static DEFINE_MUTEX(m);
    unsigned long flags;
    local_irq_save(flags);
    u32 t0 = cycles();
    for (int i = 0; i < MUTEX_ROUNDS; i++) {
        mutex_lock(&m);
        mutex_unlock(&m);
    }
    u32 spent = cycles() - t0;
    local_irq_restore(flags);
    return spent / MUTEX_ROUNDS;
}
