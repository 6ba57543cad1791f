#pragma once
// Interrupt handlers and deferred work: requesting interrupt lines, and the
// softirq vectors with their tasklets.
#include <norix/types.h>
#include <norix/hardirq.h>
#include <norix/bottom_half.h>
#include <norix/atomic.h>
#include <norix/bitops.h>

// What a handler reports.
enum irqreturn : unsigned int {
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

// Requesting interrupt lines. The trigger values are the IRQ_TYPE_ ones.
#define IRQF_TRIGGER_NONE 0x00000000
#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_TRIGGER_HIGH 0x00000004
#define IRQF_TRIGGER_LOW 0x00000008
#define IRQF_TRIGGER_MASK (IRQF_TRIGGER_HIGH | IRQF_TRIGGER_LOW | IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING)
#define IRQF_TRIGGER_PROBE 0x00000010
#define IRQF_SHARED 0x00000080
#define IRQF_PROBE_SHARED 0x00000100
#define __IRQF_TIMER 0x00000200
#define IRQF_PERCPU 0x00000400
#define IRQF_NOBALANCING 0x00000800
#define IRQF_IRQPOLL 0x00001000
#define IRQF_ONESHOT 0x00002000
#define IRQF_NO_SUSPEND 0x00004000
#define IRQF_FORCE_RESUME 0x00008000
#define IRQF_NO_THREAD 0x00010000
#define IRQF_EARLY_RESUME 0x00020000
#define IRQF_COND_SUSPEND 0x00040000
#define IRQF_NO_AUTOEN 0x00080000
#define IRQF_NO_DEBUG 0x00100000
#define IRQF_TIMER (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)

// Thread flags of an action (bit numbers).
enum {
    IRQTF_RUNTHREAD,
    IRQTF_WARNED,
    IRQTF_AFFINITY,
    IRQTF_FORCED_THREAD,
    IRQTF_READY,
};

// The interrupt number of a device whose interrupt is not connected.
#define IRQ_NOTCONNECTED (1U << 31)

// Results of request_any_context_irq.
enum {
    IRQC_IS_HARDIRQ = 0,
    IRQC_IS_NESTED,
};

struct task_struct;
struct proc_dir_entry;

// One handler installed on a line (from kmalloc, so on a cache line).
struct irqaction {
    irq_handler_t handler;
    void *dev_id;
    void *percpu_dev_id;
    struct irqaction *next;
    irq_handler_t thread_fn;
    struct task_struct *thread;
    struct irqaction *secondary;
    unsigned int irq;
    unsigned int flags;
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char *name;
    struct proc_dir_entry *dir;
};

irqreturn_t no_action(int cpl, void *dev_id);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev);
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                              void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
const void *free_irq(unsigned int irq, void *dev_id);
void irq_wake_thread(unsigned int irq, void *dev_id);

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *percpu_dev_id);
static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
                                     void *percpu_dev_id)
{
    return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
int setup_percpu_irq(unsigned int irq, struct irqaction *new_action);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev);
const void *free_nmi(unsigned int irq, void *dev_id);
int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *devname, void *dev);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
void free_percpu_nmi(unsigned int irq, void *percpu_dev_id);

void disable_irq_nosync(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
static inline void enable_nmi(unsigned int irq) { enable_irq(irq); }
static inline void disable_nmi_nosync(unsigned int irq) { disable_irq_nosync(irq); }
static inline void enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }
static inline void disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int can_request_irq(unsigned int irq, unsigned long irqflags);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
// Hardware state bits a controller can read and write.
enum irqchip_irq_state {
    IRQCHIP_STATE_PENDING,
    IRQCHIP_STATE_ACTIVE,
    IRQCHIP_STATE_MASKED,
    IRQCHIP_STATE_LINE_LEVEL,
};
int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);
int irq_inject_interrupt(unsigned int irq);

// Suspend and resume of device interrupts.
void suspend_device_irqs(void);
void resume_device_irqs(void);
void rearm_wake_irq(unsigned int irq);

// Autoprobing.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

// Whether handlers are forced into threads ("threadirqs").
static inline bool force_irqthreads(void) { return force_irqthreads_key; }

// Interrupt affinity: the CPUs a line is routed to.
#include <norix/kref.h>
#include <norix/workqueue.h>
struct cpumask;
struct irq_data;
struct irq_desc;
struct irq_affinity_desc;

// Told (in process context, from the system workqueue) when a line's
// affinity changes; `release` runs when the last reference goes.
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    struct work_struct work;
    void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
    void (*release)(struct kref *ref);
};

#define IRQ_AFFINITY_MAX_SETS 4

// How a multi-vector device wants its vectors spread over the CPUs.
struct irq_affinity {
    unsigned int pre_vectors;
    unsigned int post_vectors;
    unsigned int nr_sets;
    unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
    void (*calc_sets)(struct irq_affinity *affd, unsigned int nvecs);
    void *priv;
};

int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity);
int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity);
static inline int irq_update_affinity_hint(unsigned int irq, const struct cpumask *m)
{
    return __irq_apply_affinity_hint(irq, m, false);
}
static inline int irq_set_affinity_and_hint(unsigned int irq, const struct cpumask *m)
{
    return __irq_apply_affinity_hint(irq, m, true);
}
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvec, struct irq_affinity *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd);
void irq_migrate_all_off_this_cpu(void);
int irq_affinity_online_cpu(unsigned int cpu);
