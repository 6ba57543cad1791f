#pragma once
// Interrupt lines as the controller drivers see them: trigger types, the
// settings and state words of a line, the chip operation table, the chip
// level of each line (struct irq_data) and the routines that set them up.
#include <norix/types.h>
#include <norix/cpumask.h>
#include <norix/irqhandler.h>
#include <norix/irqnr.h>
#include <norix/interrupt.h>

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;
struct module;

typedef unsigned long irq_hw_number_t;

// Trigger types and the settings word of a descriptor (IRQ_ bits).
enum {
    IRQ_TYPE_NONE = 0x00000000,
    IRQ_TYPE_EDGE_RISING = 0x00000001,
    IRQ_TYPE_EDGE_FALLING = 0x00000002,
    IRQ_TYPE_EDGE_BOTH = IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING,
    IRQ_TYPE_LEVEL_HIGH = 0x00000004,
    IRQ_TYPE_LEVEL_LOW = 0x00000008,
    IRQ_TYPE_LEVEL_MASK = IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH,
    IRQ_TYPE_SENSE_MASK = 0x0000000f,
    IRQ_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK,
    IRQ_TYPE_PROBE = 0x00000010,

    IRQ_LEVEL = (1 << 8),
    IRQ_PER_CPU = (1 << 9),
    IRQ_NOPROBE = (1 << 10),
    IRQ_NOREQUEST = (1 << 11),
    IRQ_NOAUTOEN = (1 << 12),
    IRQ_NO_BALANCING = (1 << 13),
    IRQ_MOVE_PCNTXT = (1 << 14),
    IRQ_NESTED_THREAD = (1 << 15),
    IRQ_NOTHREAD = (1 << 16),
    IRQ_PER_CPU_DEVID = (1 << 17),
    IRQ_IS_POLLED = (1 << 18),
    IRQ_DISABLE_UNLAZY = (1 << 19),
    IRQ_HIDDEN = (1 << 20),
    IRQ_NO_DEBUG = (1 << 21),
};

#define IRQF_MODIFY_MASK                                                                                   \
    (IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_MOVE_PCNTXT | IRQ_LEVEL |     \
     IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_NOTHREAD | IRQ_PER_CPU_DEVID | IRQ_IS_POLLED | \
     IRQ_DISABLE_UNLAZY | IRQ_HIDDEN)
static_assert(IRQF_MODIFY_MASK == 0x1fff0f);

#define IRQ_NO_BALANCING_MASK (IRQ_PER_CPU | IRQ_NO_BALANCING)

// Results of irq_set_affinity and irq_set_type.
enum {
    IRQ_SET_MASK_OK = 0,
    IRQ_SET_MASK_OK_NOCOPY,
    IRQ_SET_MASK_OK_DONE,
};

// The state word shared by all chip levels of a line (IRQD_ bits).
enum {
    IRQD_TRIGGER_MASK = 0xf,
    IRQD_SETAFFINITY_PENDING = (1 << 8),
    IRQD_ACTIVATED = (1 << 9),
    IRQD_NO_BALANCING = (1 << 10),
    IRQD_PER_CPU = (1 << 11),
    IRQD_AFFINITY_SET = (1 << 12),
    IRQD_LEVEL = (1 << 13),
    IRQD_WAKEUP_STATE = (1 << 14),
    IRQD_MOVE_PCNTXT = (1 << 15),
    IRQD_IRQ_DISABLED = (1 << 16),
    IRQD_IRQ_MASKED = (1 << 17),
    IRQD_IRQ_INPROGRESS = (1 << 18),
    IRQD_WAKEUP_ARMED = (1 << 19),
    IRQD_FORWARDED_TO_VCPU = (1 << 20),
    IRQD_AFFINITY_MANAGED = (1 << 21),
    IRQD_IRQ_STARTED = (1 << 22),
    IRQD_MANAGED_SHUTDOWN = (1 << 23),
    IRQD_SINGLE_TARGET = (1 << 24),
    IRQD_DEFAULT_TRIGGER_SET = (1 << 25),
    IRQD_CAN_RESERVE = (1 << 26),
    IRQD_HANDLE_ENFORCE_IRQCTX = (1 << 27),
    IRQD_AFFINITY_ON_ACTIVATE = (1 << 28),
    IRQD_IRQ_ENABLED_ON_SUSPEND = (1 << 29),
    IRQD_RESEND_WHEN_IN_PROGRESS = (1U << 30),
};

// State shared by all levels of a hierarchical line.
struct irq_common_data {
    unsigned int state_use_accessors;
    void *handler_data;
    struct msi_desc *msi_desc;
    cpumask_var_t affinity;
    cpumask_var_t effective_affinity;
    unsigned int ipi_offset;
};

// One chip level of a line; the outermost one is embedded in the descriptor.
struct irq_data {
    u32 mask;
    unsigned int irq;
    irq_hw_number_t hwirq;
    struct irq_common_data *common;
    struct irq_chip *chip;
    struct irq_domain *domain;
    struct irq_data *parent_data;
    void *chip_data;
};

#define __irqd_to_state(d) ((d)->common->state_use_accessors)

#define IRQD_ACCESSORS(name, bit)                                                                     \
    static inline bool irqd_##name(const struct irq_data *d) { return __irqd_to_state(d) & (bit); }

IRQD_ACCESSORS(is_setaffinity_pending, IRQD_SETAFFINITY_PENDING)
IRQD_ACCESSORS(is_per_cpu, IRQD_PER_CPU)
IRQD_ACCESSORS(affinity_was_set, IRQD_AFFINITY_SET)
IRQD_ACCESSORS(is_level_type, IRQD_LEVEL)
IRQD_ACCESSORS(is_wakeup_set, IRQD_WAKEUP_STATE)
IRQD_ACCESSORS(irq_disabled, IRQD_IRQ_DISABLED)
IRQD_ACCESSORS(irq_masked, IRQD_IRQ_MASKED)
IRQD_ACCESSORS(irq_inprogress, IRQD_IRQ_INPROGRESS)
IRQD_ACCESSORS(is_wakeup_armed, IRQD_WAKEUP_ARMED)
IRQD_ACCESSORS(is_forwarded_to_vcpu, IRQD_FORWARDED_TO_VCPU)
IRQD_ACCESSORS(affinity_is_managed, IRQD_AFFINITY_MANAGED)
IRQD_ACCESSORS(is_activated, IRQD_ACTIVATED)
IRQD_ACCESSORS(is_started, IRQD_IRQ_STARTED)
IRQD_ACCESSORS(is_managed_and_shutdown, IRQD_MANAGED_SHUTDOWN)
IRQD_ACCESSORS(is_single_target, IRQD_SINGLE_TARGET)
IRQD_ACCESSORS(trigger_type_was_set, IRQD_DEFAULT_TRIGGER_SET)
IRQD_ACCESSORS(can_reserve, IRQD_CAN_RESERVE)
IRQD_ACCESSORS(is_handle_enforce_irqctx, IRQD_HANDLE_ENFORCE_IRQCTX)
IRQD_ACCESSORS(affinity_on_activate, IRQD_AFFINITY_ON_ACTIVATE)
IRQD_ACCESSORS(is_enabled_on_suspend, IRQD_IRQ_ENABLED_ON_SUSPEND)
IRQD_ACCESSORS(resend_when_in_progress, IRQD_RESEND_WHEN_IN_PROGRESS)
#undef IRQD_ACCESSORS

static inline void irqd_set(struct irq_data *d, unsigned int mask) { __irqd_to_state(d) |= mask; }
static inline void irqd_clear(struct irq_data *d, unsigned int mask) { __irqd_to_state(d) &= ~mask; }
static inline u32 irqd_get_trigger_type(const struct irq_data *d) { return __irqd_to_state(d) & IRQD_TRIGGER_MASK; }
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
    __irqd_to_state(d) &= ~IRQD_TRIGGER_MASK;
    __irqd_to_state(d) |= type & IRQD_TRIGGER_MASK;
    __irqd_to_state(d) |= IRQD_DEFAULT_TRIGGER_SET;
}
static inline void irqd_set_single_target(struct irq_data *d) { irqd_set(d, IRQD_SINGLE_TARGET); }
static inline void irqd_set_handle_enforce_irqctx(struct irq_data *d) { irqd_set(d, IRQD_HANDLE_ENFORCE_IRQCTX); }
static inline void irqd_set_forwarded_to_vcpu(struct irq_data *d) { irqd_set(d, IRQD_FORWARDED_TO_VCPU); }
static inline void irqd_clr_forwarded_to_vcpu(struct irq_data *d) { irqd_clear(d, IRQD_FORWARDED_TO_VCPU); }
static inline irq_hw_number_t irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }

static inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return d->common->affinity; }
static inline const struct cpumask *irq_data_get_effective_affinity_mask(struct irq_data *d)
{
    return d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
    cpumask_copy(d->common->effective_affinity, m);
}
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline struct irq_chip *irq_data_get_irq_chip(struct irq_data *d) { return d->chip; }
static inline void *irq_data_get_irq_handler_data(struct irq_data *d) { return d->common->handler_data; }

// A controller's operations; every one takes the chip's level of the line.
struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(struct irq_data *data);
    void (*irq_shutdown)(struct irq_data *data);
    void (*irq_enable)(struct irq_data *data);
    void (*irq_disable)(struct irq_data *data);
    void (*irq_ack)(struct irq_data *data);
    void (*irq_mask)(struct irq_data *data);
    void (*irq_mask_ack)(struct irq_data *data);
    void (*irq_unmask)(struct irq_data *data);
    void (*irq_eoi)(struct irq_data *data);
    int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
    int (*irq_retrigger)(struct irq_data *data);
    int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
    int (*irq_set_wake)(struct irq_data *data, unsigned int on);
    void (*irq_bus_lock)(struct irq_data *data);
    void (*irq_bus_sync_unlock)(struct irq_data *data);
    void (*irq_suspend)(struct irq_data *data);
    void (*irq_resume)(struct irq_data *data);
    void (*irq_pm_shutdown)(struct irq_data *data);
    void (*irq_calc_mask)(struct irq_data *data);
    void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
    int (*irq_request_resources)(struct irq_data *data);
    void (*irq_release_resources)(struct irq_data *data);
    void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
    void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
    int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool *state);
    int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool state);
    int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
    void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
    void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
    int (*irq_nmi_setup)(struct irq_data *data);
    void (*irq_nmi_teardown)(struct irq_data *data);
    unsigned long flags;
};

enum {
    IRQCHIP_SET_TYPE_MASKED = (1 << 0),
    IRQCHIP_EOI_IF_HANDLED = (1 << 1),
    IRQCHIP_MASK_ON_SUSPEND = (1 << 2),
    IRQCHIP_ONOFFLINE_ENABLED = (1 << 3),
    IRQCHIP_SKIP_SET_WAKE = (1 << 4),
    IRQCHIP_ONESHOT_SAFE = (1 << 5),
    IRQCHIP_EOI_THREADED = (1 << 6),
    IRQCHIP_SUPPORTS_LEVEL_MSI = (1 << 7),
    IRQCHIP_SUPPORTS_NMI = (1 << 8),
    IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = (1 << 9),
    IRQCHIP_AFFINITY_PRE_STARTUP = (1 << 10),
    IRQCHIP_IMMUTABLE = (1 << 11),
};

extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

// Per-interrupt affinity of a group allocated together.
struct irq_affinity_desc {
    struct cpumask mask;
    unsigned int is_managed : 1;
};

// Flow handlers.
void handle_level_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

// Setters (each returns -EINVAL for a number without descriptor).
int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);

static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
    __irq_set_handler(irq, handle, 1, nullptr);
}
static inline void irq_set_chip_and_handler(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
    if (nest)
        irq_set_status_flags(irq, IRQ_NESTED_THREAD);
    else
        irq_clear_status_flags(irq, IRQ_NESTED_THREAD);
}

static inline void irq_set_percpu_devid_flags(unsigned int irq)
{
    irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
}
int irq_set_percpu_devid(unsigned int irq);
static inline u32 irq_get_trigger_type(unsigned int irq)
{
    struct irq_data *d = irq_get_irq_data(irq);
    return d ? irqd_get_trigger_type(d) : 0;
}
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

// Parent-forwarding operations for stacked chips.
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val);
int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

// Descriptor allocation.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int irq, unsigned int cnt);
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 1, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
int early_irq_init(void);
int arch_probe_nr_irqs(void);

// Root handler of the architecture's interrupt entry.
struct pt_regs;
int set_handle_irq(void (*handle_irq)(struct pt_regs *));
extern void (*handle_arch_irq)(struct pt_regs *);
extern "C" void generic_handle_arch_irq(struct pt_regs *regs);

int irq_set_parent(int irq, int parent_irq);
extern struct cpumask irq_default_affinity;
