#pragma once
// Work run soon in hard-interrupt context on a given CPU, queued from any
// context, NMI included. Until the irq_work interrupt exists (SMP), the
// tick runs the lists.
#include <norix/smp.h>
#include <norix/types.h>

enum {
    IRQ_WORK_PENDING = 0x01, // queued, not started; also the call-queue lock bit
    IRQ_WORK_BUSY = 0x02,    // claimed, not finished
    IRQ_WORK_LAZY = 0x04,    // may wait for the next tick
    IRQ_WORK_HARD_IRQ = 0x08,
    IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY,
};

struct irq_work {
    struct __call_single_node node;
    void (*func)(struct irq_work *);
    void *irqwait; // the task sleeping in irq_work_sync, once sleeping waits exist
};

#define __IRQ_WORK_INIT(_func, _flags) { .node = { .llist = {}, .u_flags = (_flags) }, .func = (_func), .irqwait = nullptr }
#define IRQ_WORK_INIT(_func) __IRQ_WORK_INIT(_func, 0)
#define IRQ_WORK_INIT_LAZY(_func) __IRQ_WORK_INIT(_func, IRQ_WORK_LAZY)
#define IRQ_WORK_INIT_HARD(_func) __IRQ_WORK_INIT(_func, IRQ_WORK_HARD_IRQ)
#define DEFINE_IRQ_WORK(name, _f) struct irq_work name = IRQ_WORK_INIT(_f)

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
    *work = (struct irq_work)IRQ_WORK_INIT(func);
}

static inline bool irq_work_is_pending(struct irq_work *work)
{
    return __atomic_load_n(&work->node.a_flags, __ATOMIC_RELAXED) & IRQ_WORK_PENDING;
}
static inline bool irq_work_is_busy(struct irq_work *work)
{
    return __atomic_load_n(&work->node.a_flags, __ATOMIC_RELAXED) & IRQ_WORK_BUSY;
}

bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run(void);
void irq_work_single(void *arg);
void irq_work_tick(void);
bool irq_work_needs_cpu(void);
void irq_work_sync(struct irq_work *work);

// The architecture: whether a self-interrupt for irq_work exists, and
// raising it on this CPU.
bool arch_irq_work_has_interrupt(void);
void arch_irq_work_raise(void);
