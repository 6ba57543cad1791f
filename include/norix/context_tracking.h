#pragma once
// Per-CPU record of whether RCU must watch this CPU: idle is an extended
// quiescent state; interrupts and NMIs taken from idle are watched for
// their duration.
#include <norix/atomic.h>

#define CONTEXT_KERNEL 0
#define CONTEXT_IDLE 1
#define CT_STATE_MASK 3
#define CT_DYNTICKS_IDX 4       // one step of the counter; set: RCU watches
#define CT_NESTING_IRQ_NONIDLE 0x40000000

struct context_tracking {
    atomic_t state;
    int dynticks_nesting;
    int dynticks_nmi_nesting;
};

struct context_tracking *this_cpu_context_tracking(void);
struct context_tracking *cpu_context_tracking(int cpu);

void ct_idle_enter(void);
void ct_idle_exit(void);
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_irq_enter_irqson(void);
void ct_irq_exit_irqson(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);

// Whether RCU watches this CPU now.
bool rcu_is_watching_curr_cpu(void);
