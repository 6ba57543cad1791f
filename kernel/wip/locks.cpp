// Placeholders for what other work of this round provides; removed once it
// has landed.
#include <norix/bottom_half.h>
#include <norix/compiler.h>
#include <norix/sched.h>

// Bottom halves (entry): nothing raises softirqs yet, so there is nothing
// to hold off or run.
__weak void local_bh_disable(void) {}
__weak void local_bh_enable(void) {}

// Timed sleeps (timers): without timers a time-out cannot be waited for,
// so a limited sleep ends at once as expired.
__weak long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// The scheduler clock (time): a writer spinning on readers bounds its spin
// by it; without it the bound is reached at once.
__weak u64 sched_clock(void) { return ~0ULL; }
