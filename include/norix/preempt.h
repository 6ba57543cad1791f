#pragma once
// Preemption control. Until the scheduler exists nothing preempts a running
// context, so these only stop the compiler from moving accesses across them.
#include <norix/compiler.h>

#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() barrier()
#define preempt_disable_notrace() barrier()
#define preempt_enable_notrace() barrier()
#define in_task() true
#define in_interrupt() false
#define in_nmi() false
#define in_atomic() false
