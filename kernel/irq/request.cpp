// Requesting and freeing interrupt lines: building actions, sharing
// checks, forced threading, the handler threads and their ONESHOT
// hand-shake, and the per-CPU and NMI forms.
#define pr_fmt(fmt) "genirq: " fmt

#include "internals.h"

#include <norix/errno.h>
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/kthread.h>
#include <norix/preempt.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/smp.h>

static int __init setup_forced_irqthreads(char *arg)
{
    force_irqthreads_key = true;
    return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

static irqreturn_t irq_default_primary_handler(int irq, void *dev_id) { return IRQ_WAKE_THREAD; }

static irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
    WARN(1, "Primary handler called for nested irq %d\n", irq);
    return IRQ_NONE;
}

static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
    WARN(1, "Secondary action handler called for irq %d\n", irq);
    return IRQ_NONE;
}

void wake_threads_waitq(struct irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&desc->wait_for_threads);
}

// The ONESHOT line is unmasked once the last of its threads has run.
static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
    if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
        return;
again:
    chip_bus_lock(desc);
    raw_spin_lock_irq(&desc->lock);
    // A hard handler running on another CPU could set our bit again after
    // we clear it: wait until it is done.
    if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
        raw_spin_unlock_irq(&desc->lock);
        chip_bus_sync_unlock(desc);
        cpu_relax();
        goto again;
    }
    // A new event came meanwhile: the thread runs again and finalizes then.
    if (test_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        goto out_unlock;
    desc->threads_oneshot &= ~action->thread_mask;
    if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
        unmask_threaded_irq(desc);
out_unlock:
    raw_spin_unlock_irq(&desc->lock);
    chip_bus_sync_unlock(desc);
}

static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
    struct cpumask mask;
    if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
        return;
    raw_spin_lock_irq(&desc->lock);
    cpumask_copy(&mask, irq_data_get_effective_affinity_mask(&desc->irq_data));
    raw_spin_unlock_irq(&desc->lock);
    if (!cpumask_empty(&mask))
        set_cpus_allowed_ptr(current, &mask);
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->threads_handled);
    irq_finalize_oneshot(desc, action);
    return ret;
}

// A forced-threaded primary handler keeps the hard-interrupt environment
// it was written for.
static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    local_bh_disable();
    local_irq_disable();
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    if (ret == IRQ_HANDLED)
        atomic_inc(&desc->threads_handled);
    irq_finalize_oneshot(desc, action);
    local_irq_enable();
    local_bh_enable();
    return ret;
}

static void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action)
{
    struct irqaction *secondary = action->secondary;
    if (WARN_ON_ONCE(!secondary))
        return;
    raw_spin_lock_irq(&desc->lock);
    __irq_wake_thread(desc, secondary);
    raw_spin_unlock_irq(&desc->lock);
}

// Returns whether the thread should run its body now.
static bool irq_wait_for_interrupt(struct irq_desc *desc, struct irqaction *action)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            return test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags);
        }
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
    }
}

static int irq_thread(void *data)
{
    auto *action = static_cast<struct irqaction *>(data);
    struct irq_desc *desc = irq_to_desc(action->irq);

    set_bit(IRQTF_READY, &action->thread_flags);
    wake_up(&desc->wait_for_threads);
    sched_set_fifo(current);

    irqreturn_t (*handler_fn)(struct irq_desc *, struct irqaction *) = irq_thread_fn;
    if (force_irqthreads() && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
        handler_fn = irq_forced_thread_fn;

    irq_thread_check_affinity(desc, action);
    while (irq_wait_for_interrupt(desc, action)) {
        irq_thread_check_affinity(desc, action);
        if (handler_fn(desc, action) == IRQ_WAKE_THREAD)
            irq_wake_secondary(desc, action);
        wake_threads_waitq(desc);
    }
    return 0;
}

static void wake_up_and_wait_for_irq_thread_ready(struct irq_desc *desc, struct irqaction *action)
{
    if (!action || !action->thread)
        return;
    wake_up_process(action->thread);
    irq_wait_event(&desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;

    if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return;
    raw_spin_lock_irqsave(&desc->lock, flags);
    for (struct irqaction *action = desc->action; action; action = action->next) {
        if (action->dev_id == dev_id) {
            if (action->thread)
                __irq_wake_thread(desc, action);
            break;
        }
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
}

static int irq_setup_forced_threading(struct irqaction *new_action)
{
    if (!force_irqthreads())
        return 0;
    if (new_action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT))
        return 0;
    if (new_action->handler == irq_default_primary_handler)
        return 0;

    new_action->flags |= IRQF_ONESHOT;
    // Both a primary handler and a thread function: the thread function
    // moves to a secondary action with its own thread.
    if (new_action->handler && new_action->thread_fn) {
        auto *secondary = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
        if (!secondary)
            return -ENOMEM;
        secondary->handler = irq_forced_secondary_handler;
        secondary->thread_fn = new_action->thread_fn;
        secondary->dev_id = new_action->dev_id;
        secondary->irq = new_action->irq;
        secondary->name = new_action->name;
        new_action->secondary = secondary;
    }
    set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
    new_action->thread_fn = new_action->handler;
    new_action->handler = irq_default_primary_handler;
    return 0;
}

static int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary)
{
    struct task_struct *t;
    if (!secondary)
        t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq, new_action->name);
    else
        t = kthread_create(irq_thread, new_action, "irq/%d-s-%s", irq, new_action->name);
    if (IS_ERR(t))
        return PTR_ERR(t);
    // Kept even if the thread dies, so the action never points at a freed
    // task; kthread_stop_put drops it.
    new_action->thread = get_task_struct(t);
    set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
    return 0;
}

static int irq_request_resources(struct irq_desc *desc)
{
    struct irq_data *d = &desc->irq_data;
    struct irq_chip *c = d->chip;
    return c->irq_request_resources ? c->irq_request_resources(d) : 0;
}

static void irq_release_resources(struct irq_desc *desc)
{
    struct irq_data *d = &desc->irq_data;
    struct irq_chip *c = d->chip;
    if (c->irq_release_resources)
        c->irq_release_resources(d);
}

static void stop_action_threads(struct irqaction *action)
{
    if (action->thread) {
        kthread_stop_put(action->thread);
        action->thread = nullptr;
    }
    if (action->secondary && action->secondary->thread) {
        kthread_stop_put(action->secondary->thread);
        action->secondary->thread = nullptr;
    }
}

static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
    struct irqaction *old, **old_ptr;
    unsigned long flags, thread_mask = 0;
    int ret, nested, shared = 0;

    if (!desc)
        return -EINVAL;
    if (desc->irq_data.chip == &no_irq_chip)
        return -ENOSYS;

    new_action->irq = irq;
    if (!(new_action->flags & IRQF_TRIGGER_MASK))
        new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

    nested = irq_settings_has(desc, IRQ_NESTED_THREAD);
    if (nested) {
        if (!new_action->thread_fn)
            return -EINVAL;
        // The parent's thread calls the thread function directly.
        new_action->handler = irq_nested_primary_handler;
    } else if (!irq_settings_has(desc, IRQ_NOTHREAD)) {
        ret = irq_setup_forced_threading(new_action);
        if (ret)
            return ret;
    }

    if (new_action->thread_fn && !nested) {
        ret = setup_irq_thread(new_action, irq, false);
        if (ret)
            return ret;
        if (new_action->secondary) {
            ret = setup_irq_thread(new_action->secondary, irq, true);
            if (ret)
                goto out_thread;
        }
    }

    if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
        new_action->flags &= ~IRQF_ONESHOT;

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);

    if (!desc->action) {
        ret = irq_request_resources(desc);
        if (ret) {
            pr_err("Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name, irq,
                   desc->irq_data.chip->name);
            goto out_bus_unlock;
        }
    }

    raw_spin_lock_irqsave(&desc->lock, flags);
    old_ptr = &desc->action;
    old = *old_ptr;
    if (old) {
        unsigned int oldtype;

        if (desc->istate & IRQS_NMI) {
            pr_err("Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", new_action->name, irq,
                   desc->irq_data.chip->name);
            ret = -EINVAL;
            goto out_unlock;
        }
        // The first action without a trigger of its own fixes the line's.
        if (irqd_trigger_type_was_set(&desc->irq_data)) {
            oldtype = irqd_get_trigger_type(&desc->irq_data);
        } else {
            oldtype = new_action->flags & IRQF_TRIGGER_MASK;
            irqd_set_trigger_type(&desc->irq_data, oldtype);
        }
        if (!((old->flags & new_action->flags) & IRQF_SHARED) ||
            (oldtype != (new_action->flags & IRQF_TRIGGER_MASK)) ||
            ((old->flags ^ new_action->flags) & IRQF_ONESHOT))
            goto mismatch;
        if ((old->flags & IRQF_PERCPU) != (new_action->flags & IRQF_PERCPU))
            goto mismatch;

        do {
            thread_mask |= old->thread_mask;
            old_ptr = &old->next;
            old = *old_ptr;
        } while (old);
        shared = 1;
    }

    if (new_action->flags & IRQF_ONESHOT) {
        if (thread_mask == ~0UL) {
            ret = -EBUSY;
            goto out_unlock;
        }
        new_action->thread_mask = 1UL << ffz(thread_mask);
    } else if (new_action->handler == irq_default_primary_handler &&
               !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
        // Without ONESHOT a level line would fire again at once after the
        // default primary handler, before the thread could run.
        pr_err("Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n", new_action->name, irq);
        ret = -EINVAL;
        goto out_unlock;
    }

    if (!shared) {
        if (new_action->flags & IRQF_TRIGGER_MASK) {
            ret = __irq_set_trigger(desc, new_action->flags & IRQF_TRIGGER_MASK);
            if (ret)
                goto out_unlock;
        }
        ret = irq_activate(desc);
        if (ret)
            goto out_unlock;

        desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
        irqd_clear(&desc->irq_data, IRQD_IRQ_INPROGRESS);

        if (new_action->flags & IRQF_PERCPU) {
            irqd_set(&desc->irq_data, IRQD_PER_CPU);
            irq_settings_set(desc, IRQ_PER_CPU);
            if (new_action->flags & IRQF_NO_DEBUG)
                irq_settings_set(desc, IRQ_NO_DEBUG);
        }
        if (noirqdebug)
            irq_settings_set(desc, IRQ_NO_DEBUG);
        if (new_action->flags & IRQF_ONESHOT)
            desc->istate |= IRQS_ONESHOT;
        if (new_action->flags & IRQF_NOBALANCING) {
            irq_settings_set(desc, IRQ_NO_BALANCING);
            irqd_set(&desc->irq_data, IRQD_NO_BALANCING);
        }

        if (!(new_action->flags & IRQF_NO_AUTOEN) && !irq_settings_has(desc, IRQ_NOAUTOEN)) {
            irq_startup(desc, true, false);
        } else {
            // Shared lines are enabled by whoever comes first.
            WARN_ON_ONCE(new_action->flags & IRQF_SHARED);
            desc->depth = 1;
        }
    } else if (new_action->flags & IRQF_TRIGGER_MASK) {
        unsigned int nmsk = new_action->flags & IRQF_TRIGGER_MASK;
        unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);
        if (nmsk != omsk)
            pr_warn("irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
    }

    *old_ptr = new_action;
    irq_pm_install_action(desc, new_action);
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;

    // A line disabled as spurious gets another chance with a new handler.
    if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
        desc->istate &= ~IRQS_SPURIOUS_DISABLED;
        __enable_irq(desc);
    }

    raw_spin_unlock_irqrestore(&desc->lock, flags);
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);

    wake_up_and_wait_for_irq_thread_ready(desc, new_action);
    wake_up_and_wait_for_irq_thread_ready(desc, new_action->secondary);
    return 0;

mismatch:
    if (!(new_action->flags & IRQF_PROBE_SHARED)) {
        pr_err("Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_action->flags, new_action->name,
               old->flags, old->name);
    }
    ret = -EBUSY;
out_unlock:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (!desc->action)
        irq_release_resources(desc);
out_bus_unlock:
    chip_bus_sync_unlock(desc);
    mutex_unlock(&desc->request_mutex);
out_thread:
    stop_action_threads(new_action);
    return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    // Sharing needs a cookie to tell the actions apart, and a shared line
    // cannot stay disabled for one of its users.
    if (((irqflags & IRQF_SHARED) && !dev_id) || ((irqflags & IRQF_SHARED) && (irqflags & IRQF_NO_AUTOEN)) ||
        (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
        ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
        return -EINVAL;

    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings_has(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return -EINVAL;

    if (!handler) {
        if (!thread_fn)
            return -EINVAL;
        handler = irq_default_primary_handler;
    }

    auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->thread_fn = thread_fn;
    action->flags = irqflags;
    action->name = devname;
    action->dev_id = dev_id;

    int retval = irq_chip_pm_get(&desc->irq_data);
    if (retval < 0) {
        kfree(action);
        return retval;
    }
    retval = __setup_irq(irq, desc, action);
    if (retval) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action->secondary);
        kfree(action);
    }
    return retval;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
        int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
        return !ret ? IRQC_IS_NESTED : ret;
    }
    int ret = request_irq(irq, handler, flags, name, dev_id);
    return !ret ? IRQC_IS_HARDIRQ : ret;
}

static struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id)
{
    unsigned int irq = desc->irq_data.irq;
    struct irqaction *action, **action_ptr;
    unsigned long flags;

    // Freeing waits for running handlers and stops threads, which cannot
    // be done from interrupt context: refuse rather than deadlock.
    if (WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq))
        return nullptr;

    mutex_lock(&desc->request_mutex);
    chip_bus_lock(desc);
    raw_spin_lock_irqsave(&desc->lock, flags);

    action_ptr = &desc->action;
    for (;;) {
        action = *action_ptr;
        if (!action) {
            WARN(1, "Trying to free already-free IRQ %d\n", irq);
            raw_spin_unlock_irqrestore(&desc->lock, flags);
            chip_bus_sync_unlock(desc);
            mutex_unlock(&desc->request_mutex);
            return nullptr;
        }
        if (action->dev_id == dev_id)
            break;
        action_ptr = &action->next;
    }

    *action_ptr = action->next;
    irq_pm_remove_action(desc, action);

    if (!desc->action) {
        irq_settings_clr(desc, IRQ_DISABLE_UNLAZY);
        irq_shutdown(desc);
    }
    if (WARN_ON_ONCE(desc->affinity_hint))
        desc->affinity_hint = nullptr;

    raw_spin_unlock_irqrestore(&desc->lock, flags);
    // A thread blocked on the bus lock in irq_finalize_oneshot can finish
    // once the bus lock is dropped.
    chip_bus_sync_unlock(desc);

    __synchronize_irq(desc);
    stop_action_threads(action);

    if (!desc->action) {
        chip_bus_lock(desc);
        raw_spin_lock_irqsave(&desc->lock, flags);
        irq_domain_deactivate_irq(&desc->irq_data);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        irq_release_resources(desc);
        chip_bus_sync_unlock(desc);
    }

    mutex_unlock(&desc->request_mutex);
    irq_chip_pm_put(&desc->irq_data);
    kfree(action->secondary);
    action->secondary = nullptr;
    return action;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return nullptr;
    if (WARN_ON(desc->affinity_notify))
        desc->affinity_notify = nullptr;

    struct irqaction *action = __free_irq(desc, dev_id);
    if (!action)
        return nullptr;
    const char *devname = action->name;
    kfree(action);
    return devname;
}

// Per-CPU lines.

static struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;

    WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
    if (!desc)
        return nullptr;

    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irqaction *action = desc->action;
    if (!action || action->percpu_dev_id != dev_id) {
        WARN(1, "Trying to free already-free IRQ %d\n", irq);
        goto bad;
    }
    if (!cpumask_empty(desc->percpu_enabled)) {
        WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
        goto bad;
    }
    desc->action = nullptr;
    desc->istate &= ~IRQS_NMI;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    irq_chip_pm_put(&desc->irq_data);
    return action;
bad:
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return nullptr;
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && irq_settings_has(desc, IRQ_PER_CPU_DEVID))
        __free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
        return;
    chip_bus_lock(desc);
    kfree(__free_percpu_irq(irq, dev_id));
    chip_bus_sync_unlock(desc);
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
        return -EINVAL;
    int retval = irq_chip_pm_get(&desc->irq_data);
    if (retval < 0)
        return retval;
    retval = __setup_irq(irq, desc, act);
    if (retval)
        irq_chip_pm_put(&desc->irq_data);
    return retval;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *dev_id)
{
    if (!dev_id)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_has(desc, IRQ_NOREQUEST) || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
        return -EINVAL;
    if (flags && flags != IRQF_TIMER)
        return -EINVAL;

    auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = flags | IRQF_PERCPU | IRQF_NO_SUSPEND;
    action->name = devname;
    action->percpu_dev_id = dev_id;

    int retval = irq_chip_pm_get(&desc->irq_data);
    if (retval < 0) {
        kfree(action);
        return retval;
    }
    retval = __setup_irq(irq, desc, action);
    if (retval) {
        irq_chip_pm_put(&desc->irq_data);
        kfree(action);
    }
    return retval;
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;

    type &= IRQ_TYPE_SENSE_MASK;
    if (type == IRQ_TYPE_NONE)
        type = irqd_get_trigger_type(&desc->irq_data);
    if (type != IRQ_TYPE_NONE) {
        int ret = __irq_set_trigger(desc, type);
        if (ret) {
            WARN(1, "failed to set type for IRQ%d\n", irq);
            goto out;
        }
    }
    irq_percpu_enable(desc, cpu);
out:
    irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    irq_percpu_disable(desc, cpu);
    irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
    unsigned int cpu = smp_processor_id();
    unsigned long flags;
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return false;
    bool is_enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
    irq_put_desc_unlock(desc, flags);
    return is_enabled;
}

// NMIs: only lines of the root controller whose chip can deliver them.

static bool irq_supports_nmi(struct irq_desc *desc)
{
    struct irq_data *d = irq_desc_get_irq_data(desc);
    if (d->parent_data)
        return false;
    if (d->chip->irq_bus_lock || d->chip->irq_bus_sync_unlock)
        return false;
    return d->chip->flags & IRQCHIP_SUPPORTS_NMI;
}

static int irq_nmi_setup(struct irq_desc *desc)
{
    struct irq_data *d = irq_desc_get_irq_data(desc);
    return d->chip->irq_nmi_setup ? d->chip->irq_nmi_setup(d) : -EINVAL;
}

static void irq_nmi_teardown(struct irq_desc *desc)
{
    struct irq_data *d = irq_desc_get_irq_data(desc);
    if (d->chip->irq_nmi_teardown)
        d->chip->irq_nmi_teardown(d);
}

static const void *__cleanup_nmi(unsigned int irq, struct irq_desc *desc)
{
    const char *devname = nullptr;

    desc->istate &= ~IRQS_NMI;
    if (!WARN_ON(desc->action == nullptr)) {
        irq_pm_remove_action(desc, desc->action);
        devname = desc->action->name;
        kfree(desc->action);
        desc->action = nullptr;
    }
    irq_settings_clr(desc, IRQ_DISABLE_UNLAZY);
    irq_shutdown_and_deactivate(desc);
    irq_release_resources(desc);
    irq_chip_pm_put(&desc->irq_data);
    return devname;
}

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
    if (irq == IRQ_NOTCONNECTED)
        return -ENOTCONN;
    if (irqflags & (IRQF_SHARED | IRQF_COND_SUSPEND | IRQF_IRQPOLL))
        return -EINVAL;
    if (!(irqflags & IRQF_PERCPU))
        return -EINVAL;
    if (!handler)
        return -EINVAL;

    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || (irq_settings_has(desc, IRQ_NOAUTOEN) == 0 && !(irqflags & IRQF_NO_AUTOEN)) ||
        irq_settings_has(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)) ||
        !irq_supports_nmi(desc))
        return -EINVAL;

    auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = irqflags | IRQF_NO_THREAD | IRQF_NOBALANCING;
    action->name = name;
    action->dev_id = dev_id;

    int retval = irq_chip_pm_get(&desc->irq_data);
    if (retval < 0)
        goto err_out;
    retval = __setup_irq(irq, desc, action);
    if (retval)
        goto err_irq_setup;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    desc->istate |= IRQS_NMI;
    retval = irq_nmi_setup(desc);
    if (retval) {
        __cleanup_nmi(irq, desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return -EINVAL;
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;

err_irq_setup:
    irq_chip_pm_put(&desc->irq_data);
err_out:
    kfree(action);
    return retval;
}

const void *free_nmi(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;

    if (!desc || WARN_ON(!(desc->istate & IRQS_NMI)))
        return nullptr;
    if (WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID)))
        return nullptr;
    // An NMI cannot be waited for; disable it without synchronising.
    if (WARN_ON(desc->depth == 0))
        disable_nmi_nosync(irq);

    raw_spin_lock_irqsave(&desc->lock, flags);
    irq_nmi_teardown(desc);
    const void *devname = __cleanup_nmi(irq, desc);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return devname;
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id)
{
    if (!handler)
        return -EINVAL;
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || irq_settings_has(desc, IRQ_NOREQUEST) || !irq_settings_has(desc, IRQ_PER_CPU_DEVID) ||
        !irq_settings_has(desc, IRQ_NOAUTOEN) || !irq_supports_nmi(desc) || (desc->istate & IRQS_NMI))
        return -EINVAL;

    auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
    if (!action)
        return -ENOMEM;
    action->handler = handler;
    action->flags = IRQF_PERCPU | IRQF_NO_SUSPEND | IRQF_NO_THREAD | IRQF_NOBALANCING;
    action->name = name;
    action->percpu_dev_id = dev_id;

    int retval = irq_chip_pm_get(&desc->irq_data);
    if (retval < 0)
        goto err_out;
    retval = __setup_irq(irq, desc, action);
    if (retval)
        goto err_irq_setup;

    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    desc->istate |= IRQS_NMI;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;

err_irq_setup:
    irq_chip_pm_put(&desc->irq_data);
err_out:
    kfree(action);
    return retval;
}

int prepare_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    WARN_ON(preemptible());
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return -EINVAL;
    int ret;
    if (WARN(!(desc->istate & IRQS_NMI), "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n", irq)) {
        ret = -EINVAL;
        goto out;
    }
    ret = irq_nmi_setup(desc);
    if (ret)
        pr_err("Failed to setup NMI delivery: irq %u\n", irq);
out:
    irq_put_desc_unlock(desc, flags);
    return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
    unsigned long flags;
    WARN_ON(preemptible());
    struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
    if (!desc)
        return;
    if (!WARN_ON(!(desc->istate & IRQS_NMI)))
        irq_nmi_teardown(desc);
    irq_put_desc_unlock(desc, flags);
}

void free_percpu_nmi(unsigned int irq, void *dev_id)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !irq_settings_has(desc, IRQ_PER_CPU_DEVID))
        return;
    if (WARN_ON(!(desc->istate & IRQS_NMI)))
        return;
    kfree(__free_percpu_irq(irq, dev_id));
}
