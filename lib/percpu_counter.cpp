// Per-CPU counters: local deltas folded into a shared 64-bit count.
#include <norix/percpu_counter.h>
#include <norix/cpumask.h>
#include <norix/errno.h>
#include <norix/bug.h>
#include <norix/cpuhotplug.h>
#include <norix/init.h>

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

int percpu_counter_batch __read_mostly = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
    guard<raw_spinlock_irqsave> g(&fbc->lock);
    unsigned int cpu;

    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
}

// Interrupts stay off throughout so that the delta read, the fold and the
// delta update are one step as far as this CPU is concerned.
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
    unsigned long flags;
    s64 count;

    local_irq_save(flags);
    count = __this_cpu_read(*fbc->counters) + amount;
    if (abs(count) >= batch) {
        raw_spin_lock(&fbc->lock);
        fbc->count += count;
        // Remove only what was folded: the delta is zero unless it changed.
        __this_cpu_sub(*fbc->counters, (s32)(count - amount));
        raw_spin_unlock(&fbc->lock);
    } else {
        __this_cpu_add(*fbc->counters, (s32)amount);
    }
    local_irq_restore(flags);
}

void percpu_counter_sync(struct percpu_counter *fbc)
{
    guard<raw_spinlock_irqsave> g(&fbc->lock);
    s64 count = __this_cpu_read(*fbc->counters);

    fbc->count += count;
    __this_cpu_sub(*fbc->counters, (s32)count);
}

// Exact value. A dying CPU's delta still counts until its dead callback
// has folded it.
s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
    guard<raw_spinlock_irqsave> g(&fbc->lock);
    s64 ret = fbc->count;
    unsigned int cpu;

    for_each_cpu_or(cpu, cpu_online_mask, cpu_dying_mask)
        ret += *per_cpu_ptr(fbc->counters, cpu);
    return ret;
}

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
                               struct lock_class_key *key)
{
    unsigned long flags;
    s32 *counters;
    u32 i;

    counters = (s32 *)__alloc_percpu_gfp(nr_counters * sizeof(*counters), alignof(s32), gfp);
    if (!counters) {
        fbc[0].counters = nullptr;
        return -ENOMEM;
    }

    for (i = 0; i < nr_counters; i++) {
        raw_spin_lock_init(&fbc[i].lock);
        INIT_LIST_HEAD(&fbc[i].list);
        fbc[i].count = amount;
        fbc[i].counters = counters + i;
    }

    spin_lock_irqsave(&percpu_counters_lock, flags);
    for (i = 0; i < nr_counters; i++)
        list_add(&fbc[i].list, &percpu_counters);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);
    return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
    unsigned long flags;
    u32 i;

    if (WARN_ON_ONCE(!fbc))
        return;
    if (!fbc[0].counters)
        return;

    spin_lock_irqsave(&percpu_counters_lock, flags);
    for (i = 0; i < nr_counters; i++)
        list_del(&fbc[i].list);
    spin_unlock_irqrestore(&percpu_counters_lock, flags);

    // One allocation backs every counter of the array.
    free_percpu(fbc[0].counters);
    for (i = 0; i < nr_counters; i++)
        fbc[i].counters = nullptr;
}

int compute_batch_value(unsigned int cpu)
{
    int nr = num_online_cpus();

    percpu_counter_batch = max(32, nr * 2);
    return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
    struct percpu_counter *fbc;

    compute_batch_value(cpu);

    guard<spinlock_irq> g(&percpu_counters_lock);
    list_for_each_entry(fbc, &percpu_counters, list) {
        raw_spin_lock(&fbc->lock);
        s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
        fbc->count += *pcount;
        *pcount = 0;
        raw_spin_unlock(&fbc->lock);
    }
    return 0;
}

// The batch follows the number of online CPUs; a dead CPU's deltas are
// folded into the counts (the CPUs already up have nothing to fold).
static int __init percpu_counter_startup(void)
{
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
    WARN_ON(ret < 0);
    ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr, percpu_counter_cpu_dead);
    WARN_ON(ret < 0);
    return 0;
}
device_initcall(percpu_counter_startup);

// Compare the counter with rhs: 1, 0 or -1. The folded value decides when
// it is further from rhs than the deltas could make up.
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
    s64 count = percpu_counter_read(fbc);

    if (abs(count - rhs) > (s64)batch * num_online_cpus())
        return count > rhs ? 1 : -1;

    count = percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}
