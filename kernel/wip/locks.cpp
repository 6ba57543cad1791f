// Placeholders for what other work of this round provides; removed once it
// has landed.
#include <norix/compiler.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

// Signals (timers' start-up stand-ins): none exist.
__weak bool signal_pending(struct task_struct *p) { return false; }
__weak bool __fatal_signal_pending(struct task_struct *p) { return false; }
