// Weak placeholders for what the oops path calls of code being written at
// the same time elsewhere; each goes once the real one lands.
#include <norix/kernel.h>
#include <norix/ktime.h>
#include <norix/timer.h>

// Timekeeping: the initcall timing reads the clock; zero until it runs.
__weak ktime_t ktime_get(void) { return 0; }

// The timer wheel: without it a timer never fires.
__weak void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
                           const char *name, struct lock_class_key *key)
{
    timer->function = func;
    timer->flags = flags;
}
__weak int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
