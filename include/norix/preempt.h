#pragma once
// The preemption count of the running task. Its bytes say what the CPU is
// doing on the task's behalf:
//   bits 0-7   preemption-disable depth
//   bits 8-15  softirq: 0x100 while softirq handlers run, 0x200 per
//              bottom-half-disabled level
//   bits 16-19 hard-interrupt nesting
//   bits 20-23 NMI nesting
// Re-enabling preemption down to zero with a reschedule pending switches
// to the next task (preempt_schedule).
#include <norix/compiler.h>
#include <asm/irqflags.h>
#include <asm/preempt.h>

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 4

#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)

#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)

#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)

static __always_inline int preempt_count(void) { return *preempt_count_ptr(); }
static __always_inline void preempt_count_set(int pc) { *preempt_count_ptr() = pc; }

// Only the running CPU changes its own count, and interrupts that change
// it restore it before they return, so a plain read-modify-write suffices.
static __always_inline void __preempt_count_add(int val)
{
    *preempt_count_ptr() += val;
    barrier();
}
static __always_inline void __preempt_count_sub(int val)
{
    barrier();
    *preempt_count_ptr() -= val;
}
// The checked forms: they report a count going negative or near overflow,
// and remember where preemption was disabled from zero. Everything but a
// report is inline; the reports are out of line (kernel/sched/schedule.cpp).
#ifndef _THIS_IP_
#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })
#endif
void preempt_count_add_slow(int val, unsigned long ip);
void preempt_count_sub_slow(int val);

// ip is where preemption is being disabled; raising the count from zero
// records it in the task (the lock functions pass 0: their callers are
// what matters, and the report shows nothing rather than the lock text).
static __always_inline void preempt_count_add_ip(int val, unsigned long ip)
{
    int pc = preempt_count();
    if (__builtin_expect(pc >= 0 && ((pc + val) & PREEMPT_MASK) < PREEMPT_MASK - 10, 1)) {
        preempt_count_set(pc + val);
        barrier();
        if (!pc)
            *preempt_disable_ip_ptr() = ip;
    } else {
        preempt_count_add_slow(val, ip);
    }
}
#define preempt_count_add(val) preempt_count_add_ip((val), _THIS_IP_)

// Lowers the count and returns what it is now.
static __always_inline int preempt_count_sub_return(int val)
{
    barrier();
    int pc = preempt_count();
    if (__builtin_expect(val <= pc && (val >= (int)PREEMPT_MASK || (pc & PREEMPT_MASK)), 1)) {
        pc -= val;
        preempt_count_set(pc);
        return pc;
    }
    preempt_count_sub_slow(val);
    return preempt_count();
}

static __always_inline void preempt_count_sub(int val) { preempt_count_sub_return(val); }
#define preempt_count_inc() preempt_count_add(1)
#define preempt_count_dec() preempt_count_sub(1)
extern "C" void preempt_schedule(void);
extern "C" void preempt_schedule_notrace(void);

#define nmi_count() (preempt_count() & NMI_MASK)
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))

// Context tests.
#define in_nmi() (nmi_count() != 0)
#define in_hardirq() (hardirq_count() != 0)
#define in_irq() in_hardirq()
#define in_serving_softirq() ((softirq_count() & SOFTIRQ_OFFSET) != 0)
#define in_softirq() (softirq_count() != 0)
#define in_interrupt() (irq_count() != 0)
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
#define in_atomic() (preempt_count() != 0)
#define preemptible() (preempt_count() == 0 && !arch_irqs_disabled())

#define preempt_disable()            \
    do {                             \
        preempt_count_inc();         \
        barrier();                   \
    } while (0)
#define preempt_enable_no_resched()  \
    do {                             \
        barrier();                   \
        preempt_count_dec();         \
    } while (0)
// Back at zero with a reschedule pending, preempt_schedule takes it.
#define preempt_enable()                                                             \
    do {                                                                             \
        if (unlikely(!preempt_count_sub_return(1)) && unlikely(preempt_need_resched())) \
            preempt_schedule();                                                      \
    } while (0)
#define sched_preempt_enable_no_resched() preempt_enable_no_resched()
#define preempt_check_resched()                                        \
    do {                                                               \
        if (unlikely(!preempt_count()) && unlikely(preempt_need_resched())) \
            preempt_schedule();                                        \
    } while (0)
#define preempt_disable_notrace()        \
    do {                                 \
        __preempt_count_add(1);          \
        barrier();                       \
    } while (0)
#define preempt_enable_no_resched_notrace() \
    do {                                    \
        barrier();                          \
        __preempt_count_sub(1);             \
    } while (0)
#define preempt_enable_notrace()                 \
    do {                                         \
        barrier();                               \
        __preempt_count_sub(1);                  \
        if (unlikely(!preempt_count()) && unlikely(preempt_need_resched())) \
            preempt_schedule_notrace();          \
    } while (0)
