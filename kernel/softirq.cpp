// Softirqs and tasklets, interrupt entry and exit, and bottom-half
// disabling. Pending masks and tasklet lists are per CPU and touched only
// by their own CPU with interrupts off; handlers run with interrupts on and
// the softirq byte of the preemption count raised, so they never nest.
#include <norix/interrupt.h>
#include <norix/hardirq.h>
#include <norix/context_tracking.h>
#include <norix/irqflags.h>
#include <norix/percpu.h>
#include <norix/cpumask.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/smpboot.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/tick.h>
#include <asm/processor.h>

#undef pr_fmt
#define pr_fmt(fmt) "softirq: " fmt

// A pass of the softirq thread is a quiescent state for RCU (RCU's).
void rcu_softirq_qs(void);

// Restart budget and time limit of one softirq run: whatever is still
// pending after either goes to ksoftirqd.
static constexpr int MAX_SOFTIRQ_RESTART = 10;
static constexpr unsigned long MAX_SOFTIRQ_TIME_JIFFIES = 1; // 2 ms at 100 Hz, rounded up

const char *const softirq_to_name[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

static struct softirq_action softirq_vec[NR_SOFTIRQS];

struct irq_cpustat_t {
    unsigned int __softirq_pending;
};
static DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
static DEFINE_PER_CPU(unsigned int[NR_SOFTIRQS], softirq_counts);
static DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

bool force_irqthreads_key;

unsigned int local_softirq_pending(void) { return __this_cpu_read(irq_stat).__softirq_pending; }
void set_softirq_pending(unsigned int pending) { raw_cpu_ptr(&irq_stat)->__softirq_pending = pending; }
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return per_cpu(softirq_counts, cpu)[irq]; }
struct task_struct *this_cpu_ksoftirqd(void) { return __this_cpu_read(ksoftirqd); }
void set_ksoftirqd(unsigned int cpu, struct task_struct *tsk) { per_cpu(ksoftirqd, cpu) = tsk; }

static bool current_needs_resched(void)
{
    struct task_struct *tsk = current;
    return tsk && (READ_ONCE(tsk->thread_info.flags) & _TIF_NEED_RESCHED);
}

// Wakes this CPU's softirq thread; until it exists pending work waits for
// the next interrupt exit or bottom-half enable.
static void wakeup_softirqd(void)
{
    struct task_struct *tsk = __this_cpu_read(ksoftirqd);
    if (tsk)
        wake_up_process(tsk);
}

void open_softirq(int nr, void (*action)(struct softirq_action *)) { softirq_vec[nr].action = action; }

void __raise_softirq_irqoff(unsigned int nr)
{
    raw_cpu_ptr(&irq_stat)->__softirq_pending |= 1U << nr;
}

void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    // In interrupt (bottom halves off or softirqs running included) the
    // bit is picked up on the way out; otherwise only the thread will.
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

static void handle_softirqs(bool from_ksoftirqd)
{
    unsigned long end = jiffies + MAX_SOFTIRQ_TIME_JIFFIES;
    int max_restart = MAX_SOFTIRQ_RESTART;
    // Handlers must not use the interrupted task's right to the reserves.
    struct task_struct *tsk = current;
    unsigned int old_memalloc = tsk->flags & PF_MEMALLOC;
    tsk->flags &= ~PF_MEMALLOC;

    unsigned int pending = local_softirq_pending();
    preempt_count_add(SOFTIRQ_OFFSET);

    for (;;) {
        set_softirq_pending(0);
        local_irq_enable();

        for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
            if (!(pending & 1))
                continue;
            struct softirq_action *h = &softirq_vec[nr];
            int prev_count = preempt_count();
            __this_cpu_read(softirq_counts)[nr]++;
            if (h->action)
                h->action(h);
            if (unlikely(prev_count != preempt_count())) {
                pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
                       softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
                preempt_count_set(prev_count);
            }
        }

        if (from_ksoftirqd)
            rcu_softirq_qs();
        local_irq_disable();
        pending = local_softirq_pending();
        if (!pending)
            break;
        if (time_before(jiffies, end) && !current_needs_resched() && --max_restart)
            continue;
        wakeup_softirqd();
        break;
    }

    preempt_count_sub(SOFTIRQ_OFFSET);
    WARN_ON_ONCE(in_interrupt());
    tsk->flags |= old_memalloc;
}

void __do_softirq(void) { handle_softirqs(false); }

void do_softirq(void)
{
    if (in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (local_softirq_pending())
        do_softirq_own_stack();
    local_irq_restore(flags);
}

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    preempt_count_add(cnt);
    barrier();
}

void _local_bh_enable(void)
{
    WARN_ON_ONCE(in_hardirq());
    preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    WARN_ON_ONCE(in_hardirq());
    // Keep preemption off by one while the pending softirqs run.
    preempt_count_sub(cnt - 1);
    if (unlikely(!in_interrupt() && local_softirq_pending()))
        do_softirq();
    preempt_count_dec();
    preempt_check_resched();
}

void irq_enter_rcu(void)
{
    preempt_count_add(HARDIRQ_OFFSET);
    if (is_idle_task(current) && hardirq_count() == HARDIRQ_OFFSET)
        tick_irq_enter();
}

void irq_enter(void)
{
    ct_irq_enter();
    irq_enter_rcu();
}

static void invoke_softirq(void)
{
    if (force_irqthreads_key && __this_cpu_read(ksoftirqd)) {
        wakeup_softirqd();
        return;
    }
    // The interrupt stack is nearly empty here: run them in place.
    handle_softirqs(false);
}

void irq_exit_rcu(void)
{
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending())
        invoke_softirq();
    // Only the idle task can find its CPU idle: a busy CPU's interrupt
    // asks no further.
    if (is_idle_task(current) && idle_cpu(smp_processor_id()) && !current_needs_resched() && !in_hardirq())
        tick_nohz_irq_exit();
}

void irq_exit(void)
{
    irq_exit_rcu();
    ct_irq_exit();
}

// Tasklets.

struct tasklet_head {
    struct tasklet_struct *head;
    struct tasklet_struct **tail;
};

static DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

static void tasklet_append(struct tasklet_head *list, struct tasklet_struct *t)
{
    t->next = nullptr;
    *list->tail = t;
    list->tail = &t->next;
}

static void __tasklet_schedule_common(struct tasklet_struct *t, struct tasklet_head *vec, unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    tasklet_append(raw_cpu_ptr(vec), t);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void __tasklet_schedule(struct tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(struct tasklet_struct *t) { __tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ); }

static bool tasklet_clear_sched(struct tasklet_struct *t)
{
    if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
        return true;
    WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
              t->use_callback ? (void *)t->callback : (void *)t->func);
    return false;
}

static bool tasklet_trylock(struct tasklet_struct *t) { return !test_and_set_bit(TASKLET_STATE_RUN, &t->state); }

void tasklet_unlock(struct tasklet_struct *t)
{
    smp_mb__before_atomic();
    clear_bit(TASKLET_STATE_RUN, &t->state);
    smp_mb__after_atomic();
    // Waiters poll the bit until sleeping on it comes with wait_var_event.
}

void tasklet_unlock_spin_wait(struct tasklet_struct *t)
{
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        cpu_relax();
}

void tasklet_unlock_wait(struct tasklet_struct *t) { tasklet_unlock_spin_wait(t); }

static void tasklet_action_common(struct tasklet_head *tl_head, unsigned int softirq_nr)
{
    local_irq_disable();
    struct tasklet_struct *list = tl_head->head;
    tl_head->head = nullptr;
    tl_head->tail = &tl_head->head;
    local_irq_enable();

    while (list) {
        struct tasklet_struct *t = list;
        list = list->next;

        if (tasklet_trylock(t)) {
            if (!atomic_read(&t->count)) {
                if (tasklet_clear_sched(t)) {
                    if (t->use_callback)
                        t->callback(t);
                    else
                        t->func(t->data);
                }
                tasklet_unlock(t);
                continue;
            }
            tasklet_unlock(t);
        }

        // Disabled or running elsewhere: keep it queued for the next pass.
        local_irq_disable();
        tasklet_append(tl_head, t);
        __raise_softirq_irqoff(softirq_nr);
        local_irq_enable();
    }
}

static void tasklet_action(struct softirq_action *)
{
    tasklet_action_common(raw_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(struct softirq_action *)
{
    tasklet_action_common(raw_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *))
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->callback = callback;
    t->use_callback = true;
    t->data = 0;
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->use_callback = false;
    t->data = data;
}

// Waits for a bit of the tasklet to clear. With no other task to wait for,
// the softirqs pending on this CPU are what clears it: run them.
static void tasklet_wait_for_bit(struct tasklet_struct *t, int bit)
{
    while (test_bit(bit, &t->state)) {
        do_softirq();
        cpu_relax();
    }
}

void tasklet_kill(struct tasklet_struct *t)
{
    if (in_interrupt())
        pr_notice("Attempt to kill tasklet from interrupt\n");

    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
        tasklet_wait_for_bit(t, TASKLET_STATE_SCHED);
    tasklet_wait_for_bit(t, TASKLET_STATE_RUN);
    // Drop the SCHED bit taken above.
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void __init softirq_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
        per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

int takeover_tasklets(unsigned int cpu)
{
    local_irq_disable();
    struct tasklet_head *pairs[2][2] = {
        { &per_cpu(tasklet_vec, cpu), raw_cpu_ptr(&tasklet_vec) },
        { &per_cpu(tasklet_hi_vec, cpu), raw_cpu_ptr(&tasklet_hi_vec) },
    };
    const unsigned int vectors[2] = { TASKLET_SOFTIRQ, HI_SOFTIRQ };
    for (int i = 0; i < 2; i++) {
        struct tasklet_head *dead = pairs[i][0], *here = pairs[i][1];
        if (&dead->head != dead->tail) {
            *here->tail = dead->head;
            here->tail = dead->tail;
            dead->head = nullptr;
            dead->tail = &dead->head;
        }
        raise_softirq_irqoff(vectors[i]);
    }
    local_irq_enable();
    return 0;
}

bool ksoftirqd_should_run(unsigned int cpu) { return local_softirq_pending() != 0; }

void run_ksoftirqd(unsigned int cpu)
{
    local_irq_disable();
    if (local_softirq_pending())
        handle_softirqs(true);
    local_irq_enable();
}

static int ksoftirqd_should_run_thread(unsigned int cpu) { return ksoftirqd_should_run(cpu); }

static struct smp_hotplug_thread softirq_threads = {
    .store = nullptr,
    .thread_should_run = ksoftirqd_should_run_thread,
    .thread_fn = run_ksoftirqd,
    .thread_comm = "ksoftirqd/%u",
};

int __init spawn_ksoftirqd(void)
{
    // The tasklets of a dead CPU move over in its tear-down (takeover_tasklets),
    // registered with the hotplug states once CPUs can go offline.
    softirq_threads.store = &ksoftirqd;
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);

int __weak arch_dynirq_lower_bound(int from) { return from; }
int __weak arch_early_irq_init(void) { return 0; }
