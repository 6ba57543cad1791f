// Register routines shared by the GIC drivers: trigger configuration, the
// distributor's and the CPU interface's reset values, and quirks.
#include "irq-gic-common.h"
#include "irq-gic.h"

#include <norix/errno.h>
#include <norix/irq.h>
#include <norix/of.h>
#include <norix/printk.h>
#include <norix/spinlock.h>
#include <asm/io.h>

static DEFINE_RAW_SPINLOCK(irq_controller_lock);

static void *reg(void *base, unsigned long offset) { return static_cast<char *>(base) + offset; }

void gic_enable_of_quirks(const struct device_node *np, const struct gic_quirk *quirks, void *data)
{
    for (; quirks->desc; quirks++) {
        if (!quirks->compatible && !quirks->property)
            continue;
        if (quirks->compatible && !of_device_is_compatible(np, quirks->compatible))
            continue;
        if (quirks->property && !of_find_property(np, quirks->property, nullptr))
            continue;
        if (quirks->init(data))
            pr_info("GIC: enabling workaround for %s\n", quirks->desc);
    }
}

void gic_enable_quirks(u32 iidr, const struct gic_quirk *quirks, void *data)
{
    for (; quirks->desc; quirks++) {
        if (quirks->compatible || quirks->property)
            continue;
        if (quirks->iidr != (quirks->mask & iidr))
            continue;
        if (quirks->init(data))
            pr_info("GIC: enabling workaround for %s\n", quirks->desc);
    }
}

int gic_configure_irq(unsigned int irq, unsigned int type, void *base, void (*sync_access)(void))
{
    u32 confmask = 0x2 << ((irq % 16) * 2);
    u32 confoff = (irq / 16) * 4;
    unsigned long flags;
    int ret = 0;

    raw_spin_lock_irqsave(&irq_controller_lock, flags);
    u32 val = readl_relaxed(reg(base, confoff));
    u32 oldval = val;
    if (type & IRQ_TYPE_LEVEL_MASK)
        val &= ~confmask;
    else if (type & IRQ_TYPE_EDGE_BOTH)
        val |= confmask;
    if (val == oldval) {
        raw_spin_unlock_irqrestore(&irq_controller_lock, flags);
        return 0;
    }
    writel_relaxed(val, reg(base, confoff));
    // A secure or fixed interrupt ignores the write.
    if (readl_relaxed(reg(base, confoff)) != val)
        ret = -EINVAL;
    raw_spin_unlock_irqrestore(&irq_controller_lock, flags);

    if (sync_access)
        sync_access();
    return ret;
}

void gic_dist_config(void *base, int gic_irqs, void (*sync_access)(void))
{
    int i;
    // Shared interrupts: level-triggered, default priority, inactive and
    // masked.
    for (i = 32; i < gic_irqs; i += 16)
        writel_relaxed(GICD_INT_ACTLOW_LVLTRIG, reg(base, GIC_DIST_CONFIG + i / 4));
    for (i = 32; i < gic_irqs; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, reg(base, GIC_DIST_PRI + i));
    for (i = 32; i < gic_irqs; i += 32) {
        writel_relaxed(GICD_INT_EN_CLR_X32, reg(base, GIC_DIST_ACTIVE_CLEAR + i / 8));
        writel_relaxed(GICD_INT_EN_CLR_X32, reg(base, GIC_DIST_ENABLE_CLEAR + i / 8));
    }
    if (sync_access)
        sync_access();
}

void gic_cpu_config(void *base, int nr, void (*sync_access)(void))
{
    // This CPU's SGIs and PPIs: inactive and masked, default priority.
    for (int i = 0; i < nr; i += 32) {
        writel_relaxed(GICD_INT_EN_CLR_X32, reg(base, GIC_DIST_ACTIVE_CLEAR + i / 8));
        writel_relaxed(GICD_INT_EN_CLR_X32, reg(base, GIC_DIST_ENABLE_CLEAR + i / 8));
    }
    for (int i = 0; i < 32; i += 4)
        writel_relaxed(GICD_INT_DEF_PRI_X4, reg(base, GIC_DIST_PRI + i * 4 / 4));
    if (sync_access)
        sync_access();
}
