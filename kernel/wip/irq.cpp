// Placeholders for what other areas provide; each is replaced when that
// code lands.
#include <norix/hardirq.h>
#include <norix/init.h>
#include <norix/irqchip.h>

// entry: interrupt entry and exit around the root handler.
void __weak irq_enter(void) {}
// entry: interrupt exit, running pending softirqs.
void __weak irq_exit(void) {}
// entry: the architecture's interrupt set-up, which probes the controllers.
void __init __weak init_IRQ(void) { irqchip_init(); }
// entry: the architecture's count of interrupts nobody could handle.
unsigned long __weak irq_err_count;
// entry: bottom-half disabling around forced-threaded handlers (declared
// here: the header may define them inline once the real code exists).
void local_bh_disable(void);
void local_bh_enable(void);
void __weak local_bh_disable(void) {}
void __weak local_bh_enable(void) {}
#include <norix/timer.h>
// timers: (re)arming a timer-wheel timer (the spurious-interrupt poller).
int __weak mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
// timers: sleeping for a number of milliseconds (autoprobing).
void __weak msleep(unsigned int msecs) {}
