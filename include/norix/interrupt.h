#pragma once
// Interrupt handlers and deferred work: requesting interrupt lines, and the
// softirq vectors with their tasklets.
#include <norix/types.h>
#include <norix/hardirq.h>
#include <norix/bottom_half.h>
#include <norix/atomic.h>
#include <norix/bitops.h>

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

extern const char *const softirq_to_name[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(struct softirq_action *));
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
void do_softirq(void);
void __do_softirq(void);
// Runs __do_softirq on this CPU's interrupt stack (the architecture's).
void do_softirq_own_stack(void);
void softirq_init(void);

// This CPU's pending mask; changed only by its own CPU with interrupts off.
unsigned int local_softirq_pending(void);
void set_softirq_pending(unsigned int pending);
// Times vector `irq` ran on `cpu`.
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);

struct task_struct;
// This CPU's softirq thread, null until it exists.
struct task_struct *this_cpu_ksoftirqd(void);
void set_ksoftirqd(unsigned int cpu, struct task_struct *tsk);
// The "threadirqs" switch: interrupt exit leaves softirqs to ksoftirqd.
extern bool force_irqthreads_key;

// Tasklets: deferred work items run by the HI and TASKLET softirqs; one
// runs on at most one CPU at a time.
enum {
    TASKLET_STATE_SCHED, // queued
    TASKLET_STATE_RUN,   // running
};

struct tasklet_struct {
    struct tasklet_struct *next;
    unsigned long state;
    atomic_t count; // non-zero: disabled
    bool use_callback;
    union {
        void (*func)(unsigned long data);
        void (*callback)(struct tasklet_struct *t);
    };
    unsigned long data;
};

#define DECLARE_TASKLET(name, _callback)                                                   \
    struct tasklet_struct name = { .count = ATOMIC_INIT(0), .use_callback = true, .callback = _callback }
#define DECLARE_TASKLET_DISABLED(name, _callback)                                          \
    struct tasklet_struct name = { .count = ATOMIC_INIT(1), .use_callback = true, .callback = _callback }
#define from_tasklet(var, callback_tasklet, tasklet_fieldname) \
    container_of(callback_tasklet, __typeof__(*var), tasklet_fieldname)

void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);

static inline void tasklet_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
    if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        __tasklet_hi_schedule(t);
}

static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
    atomic_inc(&t->count);
    smp_mb__after_atomic();
}
void tasklet_unlock(struct tasklet_struct *t);
void tasklet_unlock_wait(struct tasklet_struct *t);
void tasklet_unlock_spin_wait(struct tasklet_struct *t);
static inline void tasklet_disable(struct tasklet_struct *t)
{
    tasklet_disable_nosync(t);
    tasklet_unlock_wait(t);
    smp_mb();
}
static inline void tasklet_enable(struct tasklet_struct *t)
{
    smp_mb__before_atomic();
    atomic_dec(&t->count);
}

void tasklet_kill(struct tasklet_struct *t);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *));

// Moves a dead CPU's queued tasklets to the calling CPU.
int takeover_tasklets(unsigned int cpu);
int spawn_ksoftirqd(void);
// The softirq thread's body for one CPU.
bool ksoftirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);

int arch_dynirq_lower_bound(int from);
int arch_early_irq_init(void);
