#pragma once
// Interrupt handlers and deferred work: requesting interrupt lines, and the
// softirq vectors with their tasklets.
#include <norix/types.h>
#include <norix/hardirq.h>
#include <norix/bottom_half.h>

// What a handler reports.
enum irqreturn {
    IRQ_NONE = 0,           // not ours
    IRQ_HANDLED = 1 << 0,   // handled
    IRQ_WAKE_THREAD = 1 << 1, // wake the handler thread
};
typedef enum irqreturn irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int, void *);

// The fixed softirq vectors; the number is also the order they run in.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

struct softirq_action {
    void (*action)(struct softirq_action *);
};

void open_softirq(int nr, void (*action)(struct softirq_action *));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq(void);
