#pragma once
// What the interrupt core's files share and nobody else needs: the internal
// state bits, the settings-word accessors, the locked descriptor lookups
// and the core routines that run with the descriptor lock held.
#include <norix/irqdesc.h>
#include <norix/irqdomain.h>
#include <norix/interrupt.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/bug.h>

// Internal state (istate) bits.
enum {
    IRQS_AUTODETECT = 0x00000001,
    IRQS_SPURIOUS_DISABLED = 0x00000002,
    IRQS_POLL_INPROGRESS = 0x00000008,
    IRQS_ONESHOT = 0x00000020,
    IRQS_REPLAY = 0x00000040,
    IRQS_WAITING = 0x00000080,
    IRQS_PENDING = 0x00000200,
    IRQS_SUSPENDED = 0x00000800,
    IRQS_TIMINGS = 0x00001000,
    IRQS_NMI = 0x00002000,
    IRQS_SYSFS = 0x00004000,
};

#define istate core_internal_state__do_not_mess_with_it

// New descriptors: not requestable, not probeable.
#define _IRQ_DEFAULT_INIT_FLAGS (IRQ_NOPROBE | IRQ_NOREQUEST)
#define _IRQF_MODIFY_MASK IRQF_MODIFY_MASK

// The descriptor-lock shapes of the setters.
#define IRQ_GET_DESC_CHECK_GLOBAL (1u << 0)
#define IRQ_GET_DESC_CHECK_PERCPU (IRQ_GET_DESC_CHECK_GLOBAL | (1u << 1))

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, true);
}
static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
    return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
    __irq_put_desc_unlock(desc, flags, false);
}

static inline void chip_bus_lock(struct irq_desc *desc)
{
    if (unlikely(desc->irq_data.chip->irq_bus_lock))
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
    if (unlikely(desc->irq_data.chip->irq_bus_sync_unlock))
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// The settings word.
static inline unsigned int irq_settings(struct irq_desc *desc) { return desc->status_use_accessors; }
static inline bool irq_settings_has(struct irq_desc *desc, unsigned int bit) { return desc->status_use_accessors & bit; }
static inline void irq_settings_set(struct irq_desc *desc, unsigned int bits) { desc->status_use_accessors |= bits; }
static inline void irq_settings_clr(struct irq_desc *desc, unsigned int bits) { desc->status_use_accessors &= ~bits; }
static inline unsigned int irq_settings_get_trigger_mask(struct irq_desc *desc)
{
    return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}
static inline void irq_settings_set_trigger_mask(struct irq_desc *desc, unsigned int mask)
{
    desc->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
    desc->status_use_accessors |= mask & IRQ_TYPE_SENSE_MASK;
}

static inline void irq_state_set_disabled(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED); }
static inline void irq_state_set_masked(struct irq_desc *desc) { irqd_set(&desc->irq_data, IRQD_IRQ_MASKED); }

// Counting one event on this CPU; tot_count only where the descriptor lock
// serialises the count.
void __kstat_incr_irqs_this_cpu(struct irq_desc *desc);
static inline void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
    __kstat_incr_irqs_this_cpu(desc);
    desc->tot_count++;
}

extern struct irqaction chained_action;
static inline bool irq_desc_is_chained(struct irq_desc *desc) { return desc->action == &chained_action; }
extern bool noirqdebug;
extern int irqfixup;

// Flow-handler steps (descriptor lock held).
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
void mask_ack_irq(struct irq_desc *desc);

// Chip state.
int irq_startup(struct irq_desc *desc, bool resend, bool force);
int __irq_startup(struct irq_desc *desc);
int irq_activate(struct irq_desc *desc);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void __irq_disable(struct irq_desc *desc, bool mask);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
int irq_setup_affinity(struct irq_desc *desc);
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name);

// Enable, disable, trigger.
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
bool __synchronize_hardirq(struct irq_desc *desc, bool sync_chip);
void __synchronize_irq(struct irq_desc *desc);
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);

// Running actions.
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t handle_irq_event(struct irq_desc *desc);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
void wake_threads_waitq(struct irq_desc *desc);
bool irq_may_run(struct irq_desc *desc);
void print_irq_desc(unsigned int irq, struct irq_desc *desc);
void ack_bad_irq(unsigned int irq);

// Resend and suspend.
int check_irq_resend(struct irq_desc *desc, bool inject);
void clear_irq_resend(struct irq_desc *desc);
void irq_resend_init(struct irq_desc *desc);
bool irq_pm_check_wakeup(struct irq_desc *desc);
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_syscore_resume(void);
// Reports a wake-up event to the power-management core.
void pm_system_irq_wakeup(unsigned int irq_number);

// Spurious detection.
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);
void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret);

// Domains.
int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(struct irq_data *irq_data);

// Sleeping until a condition holds on a descriptor's thread wait queue.
#define irq_wait_event(wq, cond)                                                  \
    do {                                                                          \
        struct wait_queue_entry __w;                                              \
        init_wait_entry(&__w, 0);                                                 \
        for (;;) {                                                                \
            prepare_to_wait((wq), &__w, TASK_UNINTERRUPTIBLE);                    \
            if (cond)                                                             \
                break;                                                            \
            schedule();                                                           \
        }                                                                         \
        finish_wait((wq), &__w);                                                  \
    } while (0)
