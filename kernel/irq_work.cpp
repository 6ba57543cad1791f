// irq_work: claim with one atomic OR, queue on a per-CPU lock-less list,
// run from the irq_work interrupt or, for lazy items and CPUs without one,
// from the tick.
#include <norix/irq_work.h>
#include <norix/cpumask.h>
#include <norix/percpu.h>
#include <norix/irqflags.h>
#include <norix/hardirq.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/tick.h>
#include <asm/processor.h>

static DEFINE_PER_CPU(struct llist_head, raised_list);
static DEFINE_PER_CPU(struct llist_head, lazy_list);

// A fully ordered OR: either the runner sees the claimer's data, or the
// claimer sees PENDING clear and queues the item again.
static bool irq_work_claim(struct irq_work *work)
{
    unsigned int oflags =
        __atomic_fetch_or(&work->node.a_flags, (unsigned int)IRQ_WORK_CLAIMED | (unsigned int)CSD_TYPE_IRQ_WORK, __ATOMIC_SEQ_CST);
    // Already queued and not started: this request merges with that one.
    return !(oflags & IRQ_WORK_PENDING);
}

static void __irq_work_queue_local(struct irq_work *work)
{
    unsigned int flags = __atomic_load_n(&work->node.a_flags, __ATOMIC_RELAXED);
    bool lazy_work = flags & IRQ_WORK_LAZY;
    struct llist_head *list = lazy_work ? raw_cpu_ptr(&lazy_list) : raw_cpu_ptr(&raised_list);

    // Only the empty-to-non-empty transition needs an interrupt.
    if (!llist_add(&work->node.llist, list))
        return;
    if (!lazy_work || tick_nohz_tick_stopped())
        arch_irq_work_raise();
}

bool irq_work_queue(struct irq_work *work)
{
    if (!irq_work_claim(work))
        return false;
    preempt_disable();
    __irq_work_queue_local(work);
    preempt_enable();
    return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
    WARN_ON_ONCE(!cpu_online(cpu));
    if (!irq_work_claim(work))
        return false;
    preempt_disable();
    if (cpu != (int)smp_processor_id()) {
        // The remote path sends an interrupt, which is not NMI-safe.
        WARN_ON_ONCE(in_nmi());
        __smp_call_single_queue(cpu, &work->node.llist);
    } else {
        __irq_work_queue_local(work);
    }
    preempt_enable();
    return true;
}

bool irq_work_needs_cpu(void)
{
    struct llist_head *raised = raw_cpu_ptr(&raised_list);
    struct llist_head *lazy = raw_cpu_ptr(&lazy_list);

    if ((llist_empty(raised) || arch_irq_work_has_interrupt()) && llist_empty(lazy))
        return false;
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));
    return true;
}

void irq_work_single(void *arg)
{
    auto *work = static_cast<struct irq_work *>(arg);

    // The runner owns the item while PENDING is set, so a plain store
    // suffices; from here a new claim queues it again.
    unsigned int flags = __atomic_load_n(&work->node.a_flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
    __atomic_store_n(&work->node.a_flags, flags, __ATOMIC_RELAXED);
    smp_mb();

    work->func(work);

    // Claimed meanwhile: the word differs and stays BUSY until the next run.
    unsigned int expected = flags;
    __atomic_compare_exchange_n(&work->node.a_flags, &expected, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
    // Sleeping waiters in irq_work_sync come with the scheduler; they poll.
}

static void irq_work_run_list(struct llist_head *list)
{
    if (llist_empty(list))
        return;
    struct llist_node *llnode = llist_del_all(list);
    // Read the successor first: a function may queue its own item again.
    while (llnode) {
        struct llist_node *next = llnode->next;
        irq_work_single(container_of(llnode, struct irq_work, node.llist));
        llnode = next;
    }
}

void irq_work_run(void)
{
    irq_work_run_list(raw_cpu_ptr(&raised_list));
    irq_work_run_list(raw_cpu_ptr(&lazy_list));
}

void irq_work_tick(void)
{
    struct llist_head *raised = raw_cpu_ptr(&raised_list);
    if (!llist_empty(raised) && !arch_irq_work_has_interrupt())
        irq_work_run_list(raised);
    irq_work_run_list(raw_cpu_ptr(&lazy_list));
}

void irq_work_sync(struct irq_work *work)
{
    WARN_ON_ONCE(irqs_disabled());
    while (irq_work_is_busy(work))
        cpu_relax();
}

[[maybe_unused]] static int __init irq_work_init_threads(void) { return 0; }
early_initcall(irq_work_init_threads);
