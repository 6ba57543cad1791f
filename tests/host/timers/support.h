#pragma once
// The test bench of the timer tests: a fake clock and tick device, captured
// softirqs, and one task per test thread playing a chosen CPU.
#include <norix/sched.h>
#include <norix/ktime.h>

#include <functional>
#include <vector>

// The calling thread becomes a task on `cpu`, with interrupts enabled.
struct HostTask {
    struct task_struct task{};
    explicit HostTask(unsigned int cpu = 0);
    ~HostTask();
    void set_hardirq(bool on);
};

namespace fake {
// The monotonic clock and the real, boot and TAI offsets handed to the
// hrtimers; set_offsets bumps the clock-was-set sequence.
extern volatile ktime_t mono;
void set_offsets(ktime_t real, ktime_t boot, ktime_t tai);

// Every tick_program_event call; `program_result` decides its answer
// (0 by default).
struct Programmed {
    ktime_t expires;
    int force;
};
extern std::vector<Programmed> programmed;
extern std::function<int(ktime_t, int)> program_result;
// Targets of the asynchronous cross-CPU calls made.
extern std::vector<int> async_calls;
// Answer of the next tick_check_oneshot_change.
extern bool oneshot_change;


// Softirqs raised since the last run_softirqs, and the handlers installed.
bool softirq_pending(int nr);
// Runs the raised softirqs in vector order (on the calling thread's CPU).
void run_softirqs();

// Clears the wheel and hrtimer bases of every CPU and initialises them
// again, with jiffies at `start`.
void reset_timers(unsigned long start);
// One tick: jiffies + 1, the local timers, then the raised softirqs.
void tick();
} // namespace fake
