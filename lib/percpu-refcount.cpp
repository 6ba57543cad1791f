// Mode changes of per-CPU reference counts.
//
// In per-CPU mode the atomic count carries a bias of half the counter
// range, so that puts landing in atomic mode while the per-CPU counters are
// still being folded in cannot take it to zero; the fold adds the per-CPU
// sum and removes the bias in one atomic step.
#include <norix/percpu-refcount.h>
#include <norix/cpumask.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/errno.h>
#include <norix/wait.h>

#define PERCPU_COUNT_BIAS (1LU << (BITS_PER_LONG - 1))

// Serialises mode changes and exit of every percpu_ref.
static DEFINE_SPINLOCK(percpu_ref_switch_lock);
// Sleepers for a switch to atomic mode to be confirmed.
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

static unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
    return (unsigned long *)(ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
    // The two low bits of the counter's address carry the mode.
    size_t align = max_t(size_t, 1 << __PERCPU_REF_FLAG_BITS, alignof(unsigned long));
    unsigned long start_count = 0;
    struct percpu_ref_data *data;

    ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
    if (!ref->percpu_count_ptr)
        return -ENOMEM;

    data = (struct percpu_ref_data *)kzalloc(sizeof(*data), gfp);
    if (!data) {
        free_percpu((void *)ref->percpu_count_ptr);
        ref->percpu_count_ptr = 0;
        return -ENOMEM;
    }

    data->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
    data->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;

    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
        ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
        data->allow_reinit = true;
    } else {
        start_count += PERCPU_COUNT_BIAS;
    }

    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    else
        start_count++; // the initial reference

    atomic_long_set(&data->count, (long)start_count);
    data->release = release;
    data->confirm_switch = nullptr;
    data->ref = ref;
    ref->data = data;
    return 0;
}

// Frees the per-CPU counter. The mode word keeps the dead bit as it was, so
// a reference whose counter goes away on its switch to atomic is not taken
// for a killed one (tryget_live would fail, a later kill would warn).
static void __percpu_ref_exit(struct percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);

    if (percpu_count) {
        // Freeing under an in-flight switch would leave the grace-period
        // callback summing freed counters.
        WARN_ON_ONCE(ref->data && ref->data->confirm_switch);
        free_percpu(percpu_count);
        ref->percpu_count_ptr = __PERCPU_REF_ATOMIC | (ref->percpu_count_ptr & __PERCPU_REF_DEAD);
    }
}

void percpu_ref_exit(struct percpu_ref *ref)
{
    struct percpu_ref_data *data = ref->data;
    unsigned long flags;

    __percpu_ref_exit(ref);
    if (!data)
        return;

    // Keep the count so that percpu_ref_is_zero still answers.
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD |
                            (unsigned long)atomic_long_read(&data->count) << __PERCPU_REF_FLAG_BITS;
    ref->data = nullptr;
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

    kfree(data);
}

static void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
    struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
    struct percpu_ref *ref = data->ref;

    data->confirm_switch(ref);
    smp_store_release(&data->confirm_switch, (percpu_ref_func_t *)nullptr);
    wake_up_all(&percpu_ref_switch_waitq);

    if (!data->allow_reinit)
        __percpu_ref_exit(ref);

    // Drop the reference the switch took; this may release the object.
    percpu_ref_put(ref);
}

static void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
    struct percpu_ref_data *data = container_of(rcu, struct percpu_ref_data, rcu);
    struct percpu_ref *ref = data->ref;
    unsigned long *percpu_count = percpu_count_ptr(ref);
    static atomic_t underflows;
    unsigned long count = 0;
    unsigned int cpu;

    // Individual counters wrap when gets and puts happen on different CPUs;
    // their unsigned sum is still exact.
    for_each_possible_cpu(cpu)
        count += *per_cpu_ptr(percpu_count, cpu);

    pr_debug("%s: global %lu percpu %lu\n", __func__, (unsigned long)atomic_long_read(&data->count), count);

    atomic_long_add((long)(count - PERCPU_COUNT_BIAS), &data->count);

    if (WARN_ONCE(atomic_long_read(&data->count) <= 0, "percpu ref (%ps) <= 0 (%ld) after switching to atomic",
                  (void *)data->release, atomic_long_read(&data->count)) &&
        atomic_inc_return(&underflows) < 4) {
        pr_err("%s(): percpu_ref underflow", __func__);
    }

    percpu_ref_call_confirm_rcu(rcu);
}

static void percpu_ref_noop_confirm_switch(struct percpu_ref *ref) {}

static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
        if (confirm_switch)
            confirm_switch(ref);
        return;
    }

    ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;

    // Non-null confirm_switch marks the switch in flight.
    ref->data->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;

    percpu_ref_get(ref); // put after confirmation
    call_rcu(&ref->data->rcu, percpu_ref_switch_to_atomic_rcu);
}

static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
    unsigned long *percpu_count = percpu_count_ptr(ref);
    unsigned int cpu;

    if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
        return;
    // Without reinit the counter is gone once atomic: a caller error to
    // report, not a reason to crash.
    if (WARN_ON_ONCE(!ref->data->allow_reinit))
        return;
    BUG_ON(!percpu_count); // exited

    atomic_long_add((long)PERCPU_COUNT_BIAS, &ref->data->count);

    // A CPU that sees per-CPU mode must also see the zeroed counters.
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(percpu_count, cpu) = 0;

    smp_store_release(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC);
}

// Sleep, with the switch lock dropped, until no switch to atomic is in
// flight: the grace period's callback ends it and wakes the waiters.
static void percpu_ref_wait_switch(struct percpu_ref *ref, unsigned long *flags)
{
    while (READ_ONCE(ref->data->confirm_switch)) {
        spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
        wait_event(percpu_ref_switch_waitq, !smp_load_acquire(&ref->data->confirm_switch));
        spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
    }
}

static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch,
                                     unsigned long *flags)
{
    struct percpu_ref_data *data = ref->data;

    // A second switch must not start while the first's grace period is
    // still pending: the RCU head and the confirmation are single.
    percpu_ref_wait_switch(ref, flags);

    if (data->force_atomic || percpu_ref_is_dying(ref))
        __percpu_ref_switch_to_atomic(ref, confirm_switch);
    else
        __percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
    unsigned long flags;

    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->data->force_atomic = true;
    __percpu_ref_switch_mode(ref, confirm_switch, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
    percpu_ref_switch_to_atomic(ref, nullptr);
    wait_event(percpu_ref_switch_waitq, !smp_load_acquire(&ref->data->confirm_switch));
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
    unsigned long flags;

    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    ref->data->force_atomic = false;
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    unsigned long flags;

    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    WARN_ONCE(percpu_ref_is_dying(ref), "%s called more than once on %ps!", __func__,
              (void *)ref->data->release);
    ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_mode(ref, confirm_kill, &flags);
    percpu_ref_put(ref);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(struct percpu_ref *ref)
{
    unsigned long *percpu_count;
    unsigned long count, flags;

    if (__ref_is_percpu(ref, &percpu_count))
        return false;

    // ref->data may be cleared concurrently by percpu_ref_exit.
    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    if (ref->data)
        count = (unsigned long)atomic_long_read(&ref->data->count);
    else
        count = ref->percpu_count_ptr >> __PERCPU_REF_FLAG_BITS;
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);

    return count == 0;
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    percpu_ref_resurrect(ref);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
    unsigned long *percpu_count;
    unsigned long flags;

    spin_lock_irqsave(&percpu_ref_switch_lock, flags);
    WARN_ON_ONCE(!percpu_ref_is_dying(ref));
    WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));

    ref->percpu_count_ptr &= ~(unsigned long)__PERCPU_REF_DEAD;
    percpu_ref_get(ref);
    __percpu_ref_switch_mode(ref, nullptr, &flags);
    spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}
