// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/sched.h>

// timers: the jiffy sleep of the timer wheel. Until it exists nothing can
// end the sleep but a wake-up, so this is schedule() and reports the time
// as used up.
__attribute__((weak)) long schedule_timeout(long timeout)
{
    schedule();
    return 0;
}
