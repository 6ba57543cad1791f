// Placeholders for what other areas provide; each is replaced when that
// code lands.
#include <norix/timer.h>

// timers: (re)arming a timer-wheel timer (the spurious-interrupt poller).
int __weak mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
// timers: sleeping for a number of milliseconds (autoprobing).
void __weak msleep(unsigned int msecs) {}
