// Lines that keep firing with nobody claiming them: counting unhandled
// events, disabling a stuck line, polling disabled shared lines, and the
// optional recovery of misrouted interrupts.
#include "internals.h"

#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/jiffies.h>
#include <norix/smp.h>
#include <norix/timer.h>

#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)
// Bit 31 of threads_handled_last: the decision on the last event waits for
// the next one, because only threads were woken.
#define SPURIOUS_DEFERRED 0x80000000

bool noirqdebug __read_mostly;
int irqfixup __read_mostly;

static void poll_spurious_irqs(struct timer_list *unused);
static DEFINE_TIMER(poll_spurious_irq_timer, poll_spurious_irqs);
static atomic_t irq_poll_active;
static int irq_poll_cpu;

bool irq_wait_for_poll(struct irq_desc *desc)
{
    if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
                  smp_processor_id(), desc->irq_data.irq))
        return false;
    do {
        raw_spin_unlock(&desc->lock);
        while (irqd_irq_inprogress(&desc->irq_data))
            cpu_relax();
        raw_spin_lock(&desc->lock);
    } while (irqd_irq_inprogress(&desc->irq_data));
    return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

static bool try_one_irq(struct irq_desc *desc, bool force)
{
    bool ret = false;

    raw_spin_lock(&desc->lock);
    if (irq_settings_has(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
        goto out;
    if (irqd_irq_disabled(&desc->irq_data) && !force)
        goto out;
    {
        struct irqaction *action = desc->action;
        if (!action || !(action->flags & IRQF_SHARED) || (action->flags & __IRQF_TIMER))
            goto out;
    }
    // In progress on another CPU: let that CPU run the handlers once more.
    if (irqd_irq_inprogress(&desc->irq_data)) {
        desc->istate |= IRQS_PENDING;
        goto out;
    }
    desc->istate |= IRQS_POLL_INPROGRESS;
    do {
        if (handle_irq_event(desc) == IRQ_HANDLED)
            ret = true;
    } while ((desc->istate & IRQS_PENDING) && desc->action);
    desc->istate &= ~IRQS_POLL_INPROGRESS;
out:
    raw_spin_unlock(&desc->lock);
    return ret;
}

static bool misrouted_irq(unsigned int irq)
{
    bool ok = false;
    if (atomic_inc_return(&irq_poll_active) != 1)
        goto out;
    irq_poll_cpu = smp_processor_id();
    for (unsigned int i = 1; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc || i == irq)
            continue;
        if (try_one_irq(desc, false))
            ok = true;
    }
out:
    atomic_dec(&irq_poll_active);
    return ok;
}

static void poll_spurious_irqs(struct timer_list *unused)
{
    if (atomic_inc_return(&irq_poll_active) != 1)
        goto out;
    irq_poll_cpu = smp_processor_id();
    for (unsigned int i = 1; i < nr_irqs; i++) {
        struct irq_desc *desc = irq_to_desc(i);
        if (!desc)
            continue;
        // Racy, but the worst outcome is one needless poll.
        if (!(READ_ONCE(desc->istate) & IRQS_SPURIOUS_DISABLED))
            continue;
        local_irq_disable();
        try_one_irq(desc, true);
        local_irq_enable();
    }
out:
    atomic_dec(&irq_poll_active);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static bool bad_action_ret(irqreturn_t action_ret)
{
    unsigned int r = action_ret;
    return r > (IRQ_HANDLED | IRQ_WAKE_THREAD);
}

void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
    unsigned int irq = irq_desc_get_irq(desc);
    unsigned long flags;

    if (bad_action_ret(action_ret))
        pr_err("irq event %d: bogus return value %x\n", irq, action_ret);
    else
        pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
    dump_stack();
    pr_err("handlers:\n");

    // The actions may be changing under us: hold the lock while walking.
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        printk(KERN_ERR "[<%p>] %ps", action->handler, action->handler);
        if (action->thread_fn)
            printk(KERN_CONT " threaded [<%p>] %ps", action->thread_fn, action->thread_fn);
        printk(KERN_CONT "\n");
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

static void report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
    static int count = 100;
    if (count > 0) {
        count--;
        __report_bad_irq(desc, action_ret);
    }
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
    if (!irqfixup)
        return false;
    // Nobody here claimed it: perhaps another line's device raised it.
    if (action_ret == IRQ_NONE)
        return true;
    // With "irqpoll", line 0 and the lines that asked for it poll the
    // others on every event.
    if (irqfixup < 2)
        return false;
    if (!irq)
        return true;
    struct irqaction *action = READ_ONCE(desc->action);
    return action && (action->flags & IRQF_IRQPOLL);
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
    unsigned int irq;

    if (desc->istate & IRQS_POLL_INPROGRESS || irq_settings_has(desc, IRQ_IS_POLLED))
        return;
    if (bad_action_ret(action_ret)) {
        report_bad_irq(desc, action_ret);
        return;
    }

    if (action_ret & IRQ_WAKE_THREAD) {
        if (action_ret == IRQ_WAKE_THREAD) {
            // Only threads ran: judge at the next event whether any of them
            // handled something meanwhile.
            if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
                desc->threads_handled_last |= SPURIOUS_DEFERRED;
                return;
            }
            int handled = atomic_read(&desc->threads_handled);
            handled |= SPURIOUS_DEFERRED;
            if (handled != desc->threads_handled_last) {
                action_ret = IRQ_HANDLED;
                desc->threads_handled_last = handled;
            } else {
                action_ret = IRQ_NONE;
            }
        } else {
            desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
            action_ret = IRQ_HANDLED;
        }
    }

    if (unlikely(action_ret == IRQ_NONE)) {
        // An unhandled event long after the previous one is not a storm.
        if (time_after(jiffies, desc->last_unhandled + HZ / 10))
            desc->irqs_unhandled = 1;
        else
            desc->irqs_unhandled++;
        desc->last_unhandled = jiffies;
    }

    irq = irq_desc_get_irq(desc);
    if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
        int ok = misrouted_irq(irq);
        if (action_ret == IRQ_NONE)
            desc->irqs_unhandled -= ok;
    }

    if (likely(!desc->irqs_unhandled))
        return;

    desc->irq_count++;
    if (likely(desc->irq_count < 100000))
        return;

    desc->irq_count = 0;
    if (unlikely(desc->irqs_unhandled > 99900)) {
        __report_bad_irq(desc, action_ret);
        pr_emerg("Disabling IRQ #%d\n", irq);
        desc->istate |= IRQS_SPURIOUS_DISABLED;
        desc->depth++;
        irq_disable(desc);
        mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
    }
    desc->irqs_unhandled = 0;
}

static int __init noirqdebug_setup(char *str)
{
    noirqdebug = true;
    pr_info("IRQ lockup detection disabled\n");
    return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int __init irqfixup_setup(char *str)
{
    irqfixup = 1;
    pr_warn("Misrouted IRQ fixup support enabled.\n");
    pr_warn("This may impact system performance.\n");
    return 1;
}
__setup("irqfixup", irqfixup_setup);

static int __init irqpoll_setup(char *str)
{
    irqfixup = 2;
    pr_warn("Misrouted IRQ fixup and polling support enabled\n");
    pr_warn("This may significantly impact system performance\n");
    return 1;
}
__setup("irqpoll", irqpoll_setup);
