// Placeholders for what other work of this round provides; removed once it
// has landed.
#include <norix/compiler.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

// Bottom halves (entry): nothing raises softirqs yet, so there is nothing
// to hold off or run.
__weak void __local_bh_disable_ip(unsigned long ip, unsigned int cnt) {}
__weak void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) {}

// Signals (timers' start-up stand-ins): none exist.
__weak bool signal_pending(struct task_struct *p) { return false; }
__weak bool __fatal_signal_pending(struct task_struct *p) { return false; }
