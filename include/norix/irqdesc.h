#pragma once
// The interrupt descriptor: one per Norix interrupt number, holding the
// flow handler, the action chain, the line's state and its counters.
#include <norix/irq.h>
#include <norix/atomic.h>
#include <norix/kobject.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/spinlock.h>
#include <norix/wait.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;
struct dentry;

// Allocated from kmalloc's power-of-two size classes, which start it on a
// cache line.
struct irq_desc {
    struct irq_common_data irq_common_data;
    struct irq_data irq_data;
    unsigned int *kstat_irqs; // per CPU
    irq_flow_handler_t handle_irq;
    struct irqaction *action;
    unsigned int status_use_accessors;
    unsigned int core_internal_state__do_not_mess_with_it;
    unsigned int depth;
    unsigned int wake_depth;
    unsigned int tot_count;
    unsigned int irq_count;
    unsigned long last_unhandled;
    unsigned int irqs_unhandled;
    atomic_t threads_handled;
    int threads_handled_last;
    raw_spinlock_t lock;
    struct cpumask *percpu_enabled;
    const struct cpumask *percpu_affinity;
    const struct cpumask *affinity_hint;
    struct irq_affinity_notify *affinity_notify;
    unsigned long threads_oneshot;
    atomic_t threads_active;
    wait_queue_head_t wait_for_threads;
    unsigned int nr_actions;
    unsigned int no_suspend_depth;
    unsigned int cond_suspend_depth;
    unsigned int force_resume_depth;
    struct proc_dir_entry *dir;
    struct dentry *debugfs_file;
    const char *dev_name;
    struct rcu_head rcu;
    struct kobject kobj;
    struct mutex request_mutex;
    int parent_irq;
    struct module *owner;
    const char *name;
    struct hlist_node resend_node;
};

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
    return container_of(data->common, struct irq_desc, irq_common_data);
}
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }
static inline bool irq_desc_has_action(struct irq_desc *desc) { return desc && desc->action != nullptr; }
static inline bool irq_is_percpu_devid(unsigned int irq);

// Dispatch: 0, or -EINVAL when there is no descriptor.
int handle_irq_desc(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(struct irq_domain *domain, irq_hw_number_t hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, irq_hw_number_t hwirq);
int generic_handle_domain_nmi(struct irq_domain *domain, irq_hw_number_t hwirq);

static inline void generic_handle_irq_desc(struct irq_desc *desc) { desc->handle_irq(desc); }

void irq_lock_sparse(void);
void irq_unlock_sparse(void);

// Event counters.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);

// Chained (demultiplexing) handlers bracket their work with these.
static inline void chained_irq_enter(struct irq_chip *chip, struct irq_desc *desc)
{
    if (chip->irq_eoi)
        return;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
}
static inline void chained_irq_exit(struct irq_chip *chip, struct irq_desc *desc)
{
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    else
        chip->irq_unmask(&desc->irq_data);
}

static inline bool irq_is_percpu_devid(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc && (desc->status_use_accessors & IRQ_PER_CPU_DEVID);
}
