// The switches failure reports flip: the console's oops mode and the trust
// in lock debugging.
#include <norix/console.h>
#include <norix/panic.h>
#include <norix/printk.h>

int oops_in_progress;
int debug_locks = 1;
int debug_locks_silent;

void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
    } else {
        console_unblank();
        if (--oops_in_progress == 0)
            wake_up_klogd();
    }
}

// Lock debugging is no longer trusted; 1 only for the call that turned it
// off.
int debug_locks_off(void)
{
    if (debug_locks && __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST)) {
        if (!debug_locks_silent) {
            console_verbose();
            return 1;
        }
    }
    return 0;
}
