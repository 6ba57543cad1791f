// Cross-CPU function calls. Each CPU owns one lock-less queue of
// descriptors; a sender pushes onto the target's queue and interrupts it
// only when the queue was empty, so the target always drains the whole
// queue. The same queue carries irq_work items meant for another CPU.
#include <norix/smp.h>
#include <norix/cpumask.h>
#include <norix/percpu.h>
#include <norix/irqflags.h>
#include <norix/irq_work.h>
#include <norix/interrupt.h>
#include <norix/hardirq.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <asm/processor.h>

#undef pr_fmt
#define pr_fmt(fmt) "smp: " fmt

struct call_function_data {
    call_single_data_t *csd; // per-CPU array: this sender's descriptor per target
    cpumask_t cpumask;
    cpumask_t cpumask_ipi;
};

static DEFINE_PER_CPU(struct call_function_data, cfd_data);
static DEFINE_PER_CPU(struct llist_head, call_single_queue);
static DEFINE_PER_CPU(call_single_data_t, csd_data);

unsigned int setup_max_cpus = NR_CPUS;

extern int oops_in_progress;
// Runs the remote wake-ups queued for this CPU (the scheduler's).
void sched_ttwu_pending(void *list);

static unsigned int csd_flags(const call_single_data_t *csd) { return __atomic_load_n(&csd->node.u_flags, __ATOMIC_ACQUIRE); }

static void csd_lock_wait(call_single_data_t *csd)
{
    while (csd_flags(csd) & CSD_FLAG_LOCK)
        cpu_relax();
}

static void csd_lock(call_single_data_t *csd)
{
    csd_lock_wait(csd);
    csd->node.u_flags |= CSD_FLAG_LOCK;
    // The lock is visible before func and info are published.
    smp_wmb();
}

static void csd_unlock(call_single_data_t *csd)
{
    WARN_ON(!(csd_flags(csd) & CSD_FLAG_LOCK));
    __atomic_store_n(&csd->node.u_flags, 0, __ATOMIC_RELEASE);
}

static bool sender_context_ok(void) { return !(in_hardirq() || in_nmi() || in_serving_softirq()); }

void __smp_call_single_queue(int cpu, struct llist_node *node)
{
    // A non-empty queue already has an interrupt on its way.
    if (llist_add(node, &per_cpu(call_single_queue, cpu)))
        arch_send_call_function_single_ipi(cpu);
}

static int generic_exec_single(int cpu, call_single_data_t *csd)
{
    if (cpu == (int)smp_processor_id()) {
        smp_call_func_t func = csd->func;
        void *info = csd->info;
        unsigned long flags;
        csd_unlock(csd);
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
        return 0;
    }
    if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
        csd_unlock(csd);
        return -ENXIO;
    }
    __smp_call_single_queue(cpu, &csd->node.llist);
    return 0;
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    call_single_data_t csd_stack = { .node = { .llist = {}, .u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC } };
    call_single_data_t *csd;

    preempt_disable();
    int this_cpu = smp_processor_id();
    WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);
    WARN_ON_ONCE(!sender_context_ok());

    if (wait) {
        csd = &csd_stack;
    } else {
        csd = raw_cpu_ptr(&csd_data);
        csd_lock(csd);
    }
    csd->func = func;
    csd->info = info;
    int err = generic_exec_single(cpu, csd);
    if (wait)
        csd_lock_wait(csd);
    preempt_enable();
    return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
    int err = 0;
    preempt_disable();
    if (csd->node.u_flags & CSD_FLAG_LOCK) {
        err = -EBUSY;
        goto out;
    }
    csd->node.u_flags = CSD_FLAG_LOCK;
    smp_wmb();
    err = generic_exec_single(cpu, csd);
out:
    preempt_enable();
    return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    unsigned int cpu = smp_processor_id();
    // All CPUs share one node: otherwise the lowest online CPU of the mask.
    if (!cpumask_test_cpu(cpu, mask))
        cpu = cpumask_first_and(mask, cpu_online_mask);
    int ret = smp_call_function_single(cpu, func, info, wait);
    preempt_enable();
    return ret;
}

static void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
                                        unsigned int scf_flags, smp_cond_func_t cond_func)
{
    int this_cpu = smp_processor_id();
    bool wait = scf_flags & SCF_WAIT;
    bool run_local = (scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu(this_cpu, mask);
    bool run_remote = false;
    unsigned int cpu;

    WARN_ON_ONCE(!sender_context_ok());

    for_each_cpu(cpu, mask) {
        if ((int)cpu != this_cpu && cpu < nr_cpu_ids && cpu_online(cpu)) {
            run_remote = true;
            break;
        }
    }

    if (run_remote) {
        struct call_function_data *cfd = raw_cpu_ptr(&cfd_data);
        int nr_cpus = 0, last_cpu = -1;

        cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
        cpumask_clear_cpu(this_cpu, &cfd->cpumask);
        cpumask_clear(&cfd->cpumask_ipi);
        for_each_cpu(cpu, &cfd->cpumask) {
            if (cond_func && !cond_func(cpu, info)) {
                cpumask_clear_cpu(cpu, &cfd->cpumask);
                continue;
            }
            call_single_data_t *csd = per_cpu_ptr(cfd->csd, cpu);
            csd_lock(csd);
            if (wait)
                csd->node.u_flags |= CSD_TYPE_SYNC;
            csd->func = func;
            csd->info = info;
            if (llist_add(&csd->node.llist, &per_cpu(call_single_queue, cpu))) {
                cpumask_set_cpu(cpu, &cfd->cpumask_ipi);
                nr_cpus++;
                last_cpu = cpu;
            }
        }
        if (nr_cpus == 1)
            arch_send_call_function_single_ipi(last_cpu);
        else if (nr_cpus > 1)
            arch_send_call_function_ipi_mask(&cfd->cpumask_ipi);
    }

    if (run_local && (!cond_func || cond_func(this_cpu, info))) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    }

    if (run_remote && wait) {
        struct call_function_data *cfd = raw_cpu_ptr(&cfd_data);
        for_each_cpu(cpu, &cfd->cpumask)
            csd_lock_wait(per_cpu_ptr(cfd->csd, cpu));
    }
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
    preempt_disable();
    smp_call_function_many(cpu_online_mask, func, info, wait);
    preempt_enable();
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
                           const struct cpumask *mask)
{
    unsigned int scf_flags = SCF_RUN_LOCAL | (wait ? SCF_WAIT : 0);
    preempt_disable();
    smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
    preempt_enable();
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}

static void do_nothing(void *) {}

void kick_all_cpus_sync(void)
{
    smp_mb();
    smp_call_function(do_nothing, nullptr, 1);
}

static void csd_type_warning(call_single_data_t *csd)
{
    unsigned int type = csd->node.u_flags & CSD_FLAG_TYPE_MASK;
    if (type == CSD_TYPE_ASYNC || type == CSD_TYPE_SYNC || type == CSD_TYPE_IRQ_WORK)
        pr_warn("IPI callback %pS sent to offline CPU\n", (void *)csd->func);
    else if (type == CSD_TYPE_TTWU)
        pr_warn("IPI task-wakeup sent to offline CPU\n");
    else
        pr_warn("IPI callback, unknown type %d, sent to offline CPU\n", type);
}

static void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
    static bool warned;
    struct llist_node *entry = llist_del_all(raw_cpu_ptr(&call_single_queue));
    entry = llist_reverse_order(entry);

    if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && entry && !warned)) {
        warned = true;
        WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
        for (struct llist_node *n = entry; n; n = n->next)
            csd_type_warning(container_of(n, call_single_data_t, node.llist));
    }

    // Synchronous entries first: their senders are spinning.
    struct llist_node **link = &entry;
    while (*link) {
        call_single_data_t *csd = container_of(*link, call_single_data_t, node.llist);
        if ((csd->node.u_flags & CSD_FLAG_TYPE_MASK) == CSD_TYPE_SYNC) {
            *link = (*link)->next;
            csd->func(csd->info);
            csd_unlock(csd);
        } else {
            link = &(*link)->next;
        }
    }

    link = &entry;
    while (*link) {
        struct llist_node *n = *link;
        call_single_data_t *csd = container_of(n, call_single_data_t, node.llist);
        unsigned int type = csd->node.u_flags & CSD_FLAG_TYPE_MASK;
        if (type == CSD_TYPE_TTWU) {
            link = &n->next;
            continue;
        }
        *link = n->next;
        if (type == CSD_TYPE_ASYNC) {
            // The owner may reuse the descriptor once it is unlocked.
            smp_call_func_t func = csd->func;
            void *info = csd->info;
            csd_unlock(csd);
            func(info);
        } else if (type == CSD_TYPE_IRQ_WORK) {
            irq_work_single(container_of(n, struct irq_work, node.llist));
        }
    }

    if (entry)
        sched_ttwu_pending(entry);
}

void generic_smp_call_function_single_interrupt(void) { __flush_smp_call_function_queue(true); }

void flush_smp_call_function_queue(void)
{
    if (llist_empty(raw_cpu_ptr(&call_single_queue)))
        return;
    unsigned long flags;
    local_irq_save(flags);
    unsigned int was_pending = local_softirq_pending();
    __flush_smp_call_function_queue(true);
    if (local_softirq_pending() && !was_pending)
        do_softirq();
    local_irq_restore(flags);
}

int smpcfd_prepare_cpu(unsigned int cpu)
{
    struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
    cpumask_clear(&cfd->cpumask);
    cpumask_clear(&cfd->cpumask_ipi);
    cfd->csd = static_cast<call_single_data_t *>(__alloc_percpu(sizeof(call_single_data_t), 16));
    if (!cfd->csd)
        return -ENOMEM;
    return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
    struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
    free_percpu(cfd->csd);
    cfd->csd = nullptr;
    return 0;
}

int smpcfd_dying_cpu(unsigned int cpu)
{
    __flush_smp_call_function_queue(false);
    irq_work_run();
    return 0;
}

void __init call_function_init(void)
{
    int i;
    for_each_possible_cpu(i)
        init_llist_head(&per_cpu(call_single_queue, i));
    smpcfd_prepare_cpu(smp_processor_id());
}

void __weak arch_disable_smp_support(void) {}

static int __init nosmp(char *str)
{
    setup_max_cpus = 0;
    arch_disable_smp_support();
    return 0;
}
early_param("nosmp", nosmp);

static int __init maxcpus(char *str)
{
    unsigned int n;
    if (!str || kstrtouint(str, 0, &n))
        return 0;
    setup_max_cpus = n;
    if (setup_max_cpus == 0)
        arch_disable_smp_support();
    return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
    unsigned int n;
    if (str && !kstrtouint(str, 0, &n) && n > 0 && n < nr_cpu_ids)
        nr_cpu_ids = n;
    return 0;
}
early_param("nr_cpus", nrcpus);
