// RCU while only the boot CPU runs: readers keep preemption disabled, so a
// reader cannot be interrupted by a writer, and every point outside a read
// section is a quiescent state. Callbacks wait in a queue until such a
// point: every context switch, every pass of the idle loop,
// synchronize_rcu and rcu_barrier; never inside the call_rcu that queued
// them, because its caller may still be reading the object.
#include <norix/kernel.h>
#include <norix/rcupdate.h>
#include <norix/rcutree.h>
#include <norix/slab.h>
#include <norix/spinlock.h>

static int rcu_boot_nesting;
static struct callback_head *rcu_boot_queue;
static struct callback_head **rcu_boot_tail = &rcu_boot_queue;
static DEFINE_RAW_SPINLOCK(rcu_boot_lock);

void rcu_read_lock(void)
{
    preempt_disable();
    rcu_boot_nesting++;
}

void rcu_read_unlock(void)
{
    WARN_ON_ONCE(rcu_boot_nesting <= 0);
    rcu_boot_nesting--;
    preempt_enable();
}

bool rcu_read_lock_held(void) { return rcu_boot_nesting > 0; }

void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
    head->func = func;
    head->next = nullptr;
    guard<raw_spinlock_irqsave> g(&rcu_boot_lock);
    *rcu_boot_tail = head;
    rcu_boot_tail = &head->next;
}

static void rcu_boot_run_callbacks(void)
{
    struct callback_head *list;
    {
        guard<raw_spinlock_irqsave> g(&rcu_boot_lock);
        list = rcu_boot_queue;
        rcu_boot_queue = nullptr;
        rcu_boot_tail = &rcu_boot_queue;
    }
    while (list) {
        struct callback_head *next = list->next;
        unsigned long func = (unsigned long)list->func;
        if (func < 4096)
            kvfree((char *)list - func);
        else
            list->func(list);
        list = next;
    }
}

// A context switch or the idle loop: no reader is inside on this CPU,
// the only one running.
void rcu_boot_quiescent_state(void)
{
    if (READ_ONCE(rcu_boot_queue) && !rcu_boot_nesting)
        rcu_boot_run_callbacks();
}

// The scheduler is about to run its first threads: nothing changes for
// this form of RCU.
void rcu_scheduler_starting(void) {}

// Reported under the run-queue lock, where callbacks cannot run: they run
// once the switch is complete (rcu_boot_quiescent_state).
void rcu_note_context_switch(bool preempt) {}

void synchronize_rcu(void)
{
    WARN_ON_ONCE(rcu_boot_nesting);
    rcu_boot_run_callbacks();
}

void rcu_barrier(void) { synchronize_rcu(); }

void kvfree_call_rcu(struct callback_head *head, void *ptr)
{
    // The head sits inside the object it frees; its offset (below 4096)
    // travels in the function slot, which no real callback address uses.
    unsigned long offset = (unsigned long)head - (unsigned long)ptr;
    call_rcu(head, (void (*)(struct callback_head *))offset);
}

// This form serves the image until the tree takes over; the tree's entry
// points of the same names give way to these at link time until then.
// The hooks of the tick and the idle path: nothing to note while no reader
// can be preempted and no grace period waits on a CPU.
void rcu_init(void) {}
void rcu_sched_clock_irq(int user) {}
bool rcu_needs_cpu(void) { return false; }
void rcu_preempt_deferred_qs(struct task_struct *t) {}
void rcu_softirq_qs(void) {}
// CPU hotplug: no per-CPU grace-period state to prepare, report or hand
// over while this form serves the image.
int rcutree_prepare_cpu(unsigned int cpu) { return 0; }
int rcutree_dead_cpu(unsigned int cpu) { return 0; }
int rcutree_dying_cpu(unsigned int cpu) { return 0; }
int rcutree_online_cpu(unsigned int cpu) { return 0; }
int rcutree_offline_cpu(unsigned int cpu) { return 0; }
void rcu_cpu_starting(unsigned int cpu) {}
void rcu_report_dead(unsigned int cpu) {}
void rcutree_migrate_callbacks(int cpu) {}
