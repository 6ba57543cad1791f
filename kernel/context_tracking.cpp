// Idle tracking for RCU. Every change of the state word is one fully
// ordered atomic add, so that RCU, sampling the word from another CPU,
// sees memory accesses before a transition as before it and those after
// as after.
#include <norix/context_tracking.h>
#include <norix/irqflags.h>
#include <norix/percpu.h>
#include <norix/bug.h>
#include <norix/sched.h>

static DEFINE_PER_CPU(struct context_tracking, context_tracking) = {
    .state = ATOMIC_INIT(CT_DYNTICKS_IDX),
    .dynticks_nesting = 1,
    .dynticks_nmi_nesting = CT_NESTING_IRQ_NONIDLE,
};

struct context_tracking *this_cpu_context_tracking(void) { return raw_cpu_ptr(&context_tracking); }
struct context_tracking *cpu_context_tracking(int cpu) { return &per_cpu(context_tracking, cpu); }

// Deferred quiescent states of the current task, reported before the CPU
// goes idle (RCU's).
void rcu_preempt_deferred_qs(struct task_struct *t);

static int ct_state_inc(struct context_tracking *ct, int offset)
{
    return atomic_add_return(offset, &ct->state);
}

static bool ct_watching(struct context_tracking *ct) { return atomic_read(&ct->state) & CT_DYNTICKS_IDX; }

bool rcu_is_watching_curr_cpu(void) { return ct_watching(this_cpu_context_tracking()); }

static void ct_kernel_exit(int offset)
{
    struct context_tracking *ct = this_cpu_context_tracking();

    WARN_ON_ONCE(ct->dynticks_nmi_nesting != CT_NESTING_IRQ_NONIDLE);
    WRITE_ONCE(ct->dynticks_nmi_nesting, 0);
    if (ct->dynticks_nesting != 1) {
        ct->dynticks_nesting--;
        return;
    }
    rcu_preempt_deferred_qs(current);
    WRITE_ONCE(ct->dynticks_nesting, 0);
    ct_state_inc(ct, offset);
}

static void ct_kernel_enter(int offset)
{
    struct context_tracking *ct = this_cpu_context_tracking();

    if (ct->dynticks_nesting) {
        ct->dynticks_nesting++;
        return;
    }
    ct_state_inc(ct, offset);
    WRITE_ONCE(ct->dynticks_nesting, 1);
    WARN_ON_ONCE(ct->dynticks_nmi_nesting);
    WRITE_ONCE(ct->dynticks_nmi_nesting, CT_NESTING_IRQ_NONIDLE);
}

void ct_idle_enter(void) { ct_kernel_exit(CT_DYNTICKS_IDX + CONTEXT_IDLE); }
void ct_idle_exit(void) { ct_kernel_enter(CT_DYNTICKS_IDX - CONTEXT_IDLE); }

void ct_nmi_enter(void)
{
    struct context_tracking *ct = this_cpu_context_tracking();
    int incby = 2;

    WARN_ON_ONCE(ct->dynticks_nmi_nesting < 0);
    // From idle the state changes before the nesting count rises, so an
    // NMI arriving in between still sees a consistent pair.
    if (!ct_watching(ct)) {
        ct_state_inc(ct, CT_DYNTICKS_IDX);
        incby = 1;
    }
    WRITE_ONCE(ct->dynticks_nmi_nesting, ct->dynticks_nmi_nesting + incby);
    barrier();
}

void ct_nmi_exit(void)
{
    struct context_tracking *ct = this_cpu_context_tracking();

    WARN_ON_ONCE(ct->dynticks_nmi_nesting <= 0);
    WARN_ON_ONCE(!ct_watching(ct));
    if (ct->dynticks_nmi_nesting != 1) {
        WRITE_ONCE(ct->dynticks_nmi_nesting, ct->dynticks_nmi_nesting - 2);
        return;
    }
    // Outermost exit back to idle: clear the count before the state.
    WRITE_ONCE(ct->dynticks_nmi_nesting, 0);
    ct_state_inc(ct, CT_DYNTICKS_IDX);
}

void ct_irq_enter(void) { ct_nmi_enter(); }
void ct_irq_exit(void) { ct_nmi_exit(); }

void ct_irq_enter_irqson(void)
{
    unsigned long flags;
    local_irq_save(flags);
    ct_irq_enter();
    local_irq_restore(flags);
}

void ct_irq_exit_irqson(void)
{
    unsigned long flags;
    local_irq_save(flags);
    ct_irq_exit();
    local_irq_restore(flags);
}
