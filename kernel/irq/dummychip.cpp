// The placeholder chips, the handler of lines nobody configured, the
// descriptor dump and the action that marks a line as chained.
#include "internals.h"

#include <norix/jiffies.h>
#include <norix/ratelimit.h>

// The architecture's count of interrupts nobody could handle.
extern unsigned long irq_err_count;

// An interrupt that has no handler, counted as an error in the interrupt
// statistics.
void ack_bad_irq(unsigned int irq)
{
    irq_err_count++;
    pr_crit("unexpected IRQ trap at vector %02x\n", irq);
}

static void print_desc(unsigned int irq, struct irq_desc *desc)
{
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth, desc->irq_count,
           desc->irqs_unhandled);
    printk("->handle_irq():  %p, %pS\n", desc->handle_irq, desc->handle_irq);
    printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
    printk("->action(): %p\n", desc->action);
    if (desc->action)
        printk("->action->handler(): %p, %pS\n", desc->action->handler, desc->action->handler);

    static const struct {
        bool istate;
        unsigned int bit;
        const char *name;
    } flags[] = {
        {false, IRQ_LEVEL, "IRQ_LEVEL"},         {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
        {false, IRQ_NOPROBE, "IRQ_NOPROBE"},     {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
        {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
        {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
        {true, IRQS_WAITING, "IRQS_WAITING"},    {true, IRQS_PENDING, "IRQS_PENDING"},
    };
    for (const auto &f : flags) {
        unsigned int word = f.istate ? desc->istate : desc->status_use_accessors;
        if (word & f.bit)
            printk("%14s set\n", f.name);
    }
}

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
    static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);
    if (!__ratelimit(&ratelimit))
        return;
    print_desc(irq, desc);
}

static void ack_bad(struct irq_data *data)
{
    static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);
    struct irq_desc *desc = irq_data_to_desc(data);
    if (__ratelimit(&ratelimit))
        print_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

static void noop(struct irq_data *data) {}
static unsigned int noop_ret(struct irq_data *data) { return 0; }

struct irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

void handle_bad_irq(struct irq_desc *desc)
{
    unsigned int irq = irq_desc_get_irq(desc);
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(desc);
    ack_bad_irq(irq);
}

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
    WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
    return IRQ_NONE;
}

// The sole action of a line that runs a chained flow handler, so that the
// line counts as in use.
struct irqaction chained_action = {
    .handler = bad_chained_irq,
};
