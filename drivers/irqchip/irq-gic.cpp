// The GIC version 2 driver: the root interrupt handler, the chip
// operations of both end-of-interrupt modes, the hierarchical domain of
// SGIs, PPIs and SPIs, SGIs as IPIs, and distributor and CPU-interface
// set-up and save/restore.
#include "irq-gic.h"
#include "irq-gic-common.h"

#include <norix/cpuhotplug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/irq.h>
#include <norix/irqchip.h>
#include <norix/irqdesc.h>
#include <norix/irqdomain.h>
#include <norix/kstrtox.h>
#include <norix/mmzone.h>
#include <norix/of_address.h>
#include <norix/of_irq.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/sizes.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <asm/barrier.h>
#include <asm/io.h>
#include <asm/virt.h>

struct gic_chip_data gic_data[CONFIG_ARM_GIC_MAX_NR];
u8 gic_cpu_map[NR_GIC_CPU_IF];
static int gic_cnt;

// Boot-time switches.
bool supports_deactivate_key = true;
static bool needs_rmw_access;
static bool needs_gic_ctrl_restore;
bool gicv2_force_probe;

static DEFINE_RAW_SPINLOCK(rmw_lock);
// The whole acknowledge value (ID and source CPU) of the SGI this CPU
// handles; SGIs do not nest.
static DEFINE_PER_CPU(u32, sgi_intid);

static int __init gicv2_force_probe_cfg(char *buf)
{
    return kstrtobool(buf, &gicv2_force_probe);
}
early_param("irqchip.gicv2_force_probe", gicv2_force_probe_cfg);

static void *reg(void *base, unsigned long offset) { return static_cast<char *>(base) + offset; }
static struct gic_chip_data *gic_of(struct irq_data *d) { return static_cast<struct gic_chip_data *>(d->chip_data); }
static void *gic_dist_base(struct irq_data *d) { return gic_of(d)->dist_base.common_base; }
static void *gic_cpu_base(struct irq_data *d) { return gic_of(d)->cpu_base.common_base; }
static unsigned int gic_irq(struct irq_data *d) { return d->hwirq; }

static bool cascading_gic_irq(struct irq_data *d) { return irq_data_get_irq_handler_data(d) != nullptr; }

static void gic_poke_irq(struct irq_data *d, u32 offset)
{
    u32 mask = 1 << (gic_irq(d) % 32);
    writel_relaxed(mask, reg(gic_dist_base(d), offset + (gic_irq(d) / 32) * 4));
}

static int gic_peek_irq(struct irq_data *d, u32 offset)
{
    u32 mask = 1 << (gic_irq(d) % 32);
    return !!(readl_relaxed(reg(gic_dist_base(d), offset + (gic_irq(d) / 32) * 4)) & mask);
}

static void gic_mask_irq(struct irq_data *d) { gic_poke_irq(d, GIC_DIST_ENABLE_CLEAR); }

static void gic_eoimode1_mask_irq(struct irq_data *d)
{
    gic_mask_irq(d);
    // A forwarded interrupt may be active in the guest: deactivate it so
    // that it cannot stay stuck when masked.
    if (irqd_is_forwarded_to_vcpu(d))
        gic_poke_irq(d, GIC_DIST_ACTIVE_CLEAR);
}

static void gic_unmask_irq(struct irq_data *d) { gic_poke_irq(d, GIC_DIST_ENABLE_SET); }

static u32 gic_eoi_value(struct irq_data *d)
{
    unsigned int hwirq = gic_irq(d);
    // An SGI completes only when its acknowledge value, source CPU
    // included, is written back.
    if (hwirq < 16)
        hwirq = __this_cpu_read(sgi_intid);
    return hwirq;
}

static void gic_eoi_irq(struct irq_data *d) { writel_relaxed(gic_eoi_value(d), reg(gic_cpu_base(d), GIC_CPU_EOI)); }

static void gic_eoimode1_eoi_irq(struct irq_data *d)
{
    if (irqd_is_forwarded_to_vcpu(d))
        return;
    u32 ctrl = 0;
    if (needs_gic_ctrl_restore)
        ctrl = readl_relaxed(reg(gic_cpu_base(d), GIC_CPU_CTRL));
    writel_relaxed(gic_eoi_value(d), reg(gic_cpu_base(d), GIC_CPU_DEACTIVATE));
    if (needs_gic_ctrl_restore) {
        writel_relaxed(ctrl, reg(gic_cpu_base(d), GIC_CPU_CTRL));
        gic_poke_irq(d, GIC_DIST_ACTIVE_CLEAR);
    }
}

static int gic_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
    u32 reg_off;
    switch (which) {
    case IRQCHIP_STATE_PENDING:
        reg_off = val ? GIC_DIST_PENDING_SET : GIC_DIST_PENDING_CLEAR;
        break;
    case IRQCHIP_STATE_ACTIVE:
        reg_off = val ? GIC_DIST_ACTIVE_SET : GIC_DIST_ACTIVE_CLEAR;
        break;
    case IRQCHIP_STATE_MASKED:
        reg_off = val ? GIC_DIST_ENABLE_CLEAR : GIC_DIST_ENABLE_SET;
        break;
    default:
        return -EINVAL;
    }
    gic_poke_irq(d, reg_off);
    return 0;
}

static int gic_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
    switch (which) {
    case IRQCHIP_STATE_PENDING:
        *val = gic_peek_irq(d, GIC_DIST_PENDING_SET);
        break;
    case IRQCHIP_STATE_ACTIVE:
        *val = gic_peek_irq(d, GIC_DIST_ACTIVE_SET);
        break;
    case IRQCHIP_STATE_MASKED:
        *val = !gic_peek_irq(d, GIC_DIST_ENABLE_SET);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

static int gic_set_type(struct irq_data *d, unsigned int type)
{
    unsigned int gicirq = gic_irq(d);

    // SGIs are always edge-triggered.
    if (gicirq < 16)
        return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
    if (gicirq >= 32 && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
        return -EINVAL;

    int ret = gic_configure_irq(gicirq, type, reg(gic_dist_base(d), GIC_DIST_CONFIG), nullptr);
    if (ret && gicirq < 32) {
        // Secure or fixed PPIs are usable as they are.
        pr_warn("GIC: PPI%d is secure or misconfigured\n", gicirq - 16);
        ret = 0;
    }
    return ret;
}

static int gic_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu)
{
    if (cascading_gic_irq(d) || gic_irq(d) < 16)
        return -EINVAL;
    if (vcpu)
        irqd_set_forwarded_to_vcpu(d);
    else
        irqd_clr_forwarded_to_vcpu(d);
    return 0;
}

static int gic_retrigger(struct irq_data *d) { return !gic_irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true); }

static void gic_write_target_byte(struct gic_chip_data *gic, unsigned int hwirq, u8 val)
{
    void *byte = reg(gic->dist_base.common_base, GIC_DIST_TARGET + hwirq);
    if (!needs_rmw_access) {
        writeb_relaxed(val, byte);
        return;
    }
    // Byte writes are broken on this implementation: read, modify and
    // write the whole word.
    unsigned long flags;
    unsigned int offset = hwirq & 3;
    void *word = reg(gic->dist_base.common_base, GIC_DIST_TARGET + (hwirq & ~3u));
    raw_spin_lock_irqsave(&rmw_lock, flags);
    u32 v = readl_relaxed(word);
    v &= ~(0xffu << (offset * 8));
    v |= (u32)val << (offset * 8);
    writel_relaxed(v, word);
    raw_spin_unlock_irqrestore(&rmw_lock, flags);
}

static int gic_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
    struct gic_chip_data *gic = gic_of(d);
    unsigned int cpu;

    if (gic != &gic_data[0])
        return -EINVAL;
    if (!force)
        cpu = cpumask_first_and(mask_val, cpu_online_mask);
    else {
        cpu = cpumask_first(mask_val);
        if (cpu >= NR_GIC_CPU_IF)
            return -EINVAL;
    }
    if (cpu >= nr_cpu_ids)
        return -EINVAL;

    gic_write_target_byte(gic, gic_irq(d), gic_cpu_map[cpu]);
    irq_data_update_effective_affinity(d, cpumask_of(cpu));
    return IRQ_SET_MASK_OK_DONE;
}

static void gic_ipi_send_mask(struct irq_data *d, const struct cpumask *mask)
{
    unsigned int cpu;
    unsigned long map = 0;

    // A lone CPU sends to itself through the target-list filter.
    if (nr_cpu_ids == 1) {
        writel_relaxed(2 << 24 | d->hwirq, reg(gic_data[0].dist_base.common_base, GIC_DIST_SOFTINT));
        return;
    }
    for_each_cpu(cpu, mask)
        map |= gic_cpu_map[cpu];
    // The receivers must see every store made before the IPI.
    dsb(ishst);
    writel_relaxed(map << 16 | d->hwirq, reg(gic_data[0].dist_base.common_base, GIC_DIST_SOFTINT));
}

static struct irq_chip gic_chip = {
    .irq_mask = gic_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_retrigger = gic_retrigger,
    .irq_set_type = gic_set_type,
    .irq_get_irqchip_state = gic_irq_get_irqchip_state,
    .irq_set_irqchip_state = gic_irq_set_irqchip_state,
    .ipi_send_mask = gic_ipi_send_mask,
    .flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

static struct irq_chip gic_chip_mode1 = {
    .name = "GICv2",
    .irq_mask = gic_eoimode1_mask_irq,
    .irq_unmask = gic_unmask_irq,
    .irq_eoi = gic_eoimode1_eoi_irq,
    .irq_set_affinity = gic_set_affinity,
    .irq_retrigger = gic_retrigger,
    .irq_set_type = gic_set_type,
    .irq_get_irqchip_state = gic_irq_get_irqchip_state,
    .irq_set_irqchip_state = gic_irq_set_irqchip_state,
    .irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity,
    .ipi_send_mask = gic_ipi_send_mask,
    .flags = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_SKIP_SET_WAKE | IRQCHIP_MASK_ON_SUSPEND,
};

void gic_handle_irq(struct pt_regs *regs)
{
    struct gic_chip_data *gic = &gic_data[0];
    void *cpu_base = gic->cpu_base.common_base;

    for (;;) {
        u32 irqstat = readl_relaxed(reg(cpu_base, GIC_CPU_INTACK));
        u32 irqnr = irqstat & GICC_IAR_INT_ID_MASK;

        // 1020-1023 are special: nothing (more) to handle.
        if (unlikely(irqnr >= 1020))
            return;
        // Split mode: drop the priority now, deactivate at irq_eoi.
        if (supports_deactivate_key)
            writel_relaxed(irqstat, reg(cpu_base, GIC_CPU_EOI));
        isb();
        if (irqnr <= 15) {
            // Pairs with the sender's barrier before GICD_SGIR.
            smp_rmb();
            __this_cpu_write(sgi_intid, irqstat);
        }
        generic_handle_domain_irq(gic->domain, irqnr);
    }
}

static u8 gic_get_cpumask(struct gic_chip_data *gic)
{
    void *base = gic->dist_base.common_base;
    u32 mask = 0;

    // The first eight target words read back the reading CPU's own bit.
    for (int i = 0; i < 32; i += 4) {
        mask = readl_relaxed(reg(base, GIC_DIST_TARGET + i));
        mask |= mask >> 16;
        mask |= mask >> 8;
        if (mask)
            break;
    }
    if (!mask && num_possible_cpus() > 1)
        pr_crit("GIC CPU mask not found - kernel will fail to boot.\n");
    return mask;
}

static bool gic_check_gicv2(void *base)
{
    u32 val = readl_relaxed(reg(base, GIC_CPU_IDENT));
    return (val & GICC_IIDR_MASK) == GICC_IIDR_ARM_V2;
}

static void gic_cpu_if_up(struct gic_chip_data *gic)
{
    void *cpu_base = gic->cpu_base.common_base;
    u32 mode = 0;

    if (gic == &gic_data[0] && supports_deactivate_key)
        mode = GIC_CPU_CTRL_EOImodeNS;
    if (gic_check_gicv2(cpu_base))
        for (int i = 0; i < 4; i++)
            writel_relaxed(0, reg(cpu_base, GIC_CPU_ACTIVEPRIO + i * 4));

    // Keep the bypass-disable bits firmware chose.
    u32 bypass = readl(reg(cpu_base, GIC_CPU_CTRL));
    bypass &= GICC_DIS_BYPASS_MASK;
    mb();
    writel_relaxed(bypass | mode | GICC_ENABLE, reg(cpu_base, GIC_CPU_CTRL));
}

static void gic_dist_init(struct gic_chip_data *gic)
{
    void *base = gic->dist_base.common_base;
    unsigned int gic_irqs = gic->gic_irqs;

    writel_relaxed(GICD_DISABLE, reg(base, GIC_DIST_CTRL));

    // Every SPI targets this CPU until affinity is set.
    u32 cpumask = gic_get_cpumask(gic);
    cpumask |= cpumask << 8;
    cpumask |= cpumask << 16;
    for (unsigned int i = 32; i < gic_irqs; i += 4)
        writel_relaxed(cpumask, reg(base, GIC_DIST_TARGET + i * 4 / 4));

    gic_dist_config(base, gic_irqs, nullptr);
    writel_relaxed(GICD_ENABLE, reg(base, GIC_DIST_CTRL));
}

static int gic_cpu_init(struct gic_chip_data *gic)
{
    void *dist_base = gic->dist_base.common_base;
    void *base = gic->cpu_base.common_base;
    unsigned int cpu_mask, cpu = smp_processor_id();

    if (gic == &gic_data[0]) {
        if (WARN_ON(cpu >= NR_GIC_CPU_IF))
            return -EINVAL;
        cpu_mask = gic_get_cpumask(gic);
        gic_cpu_map[cpu] = cpu_mask;
        // This bit now belongs to this CPU alone.
        for (unsigned int i = 0; i < NR_GIC_CPU_IF; i++)
            if (i != cpu)
                gic_cpu_map[i] &= ~cpu_mask;
    }
    gic_cpu_config(dist_base, 32, nullptr);
    writel_relaxed(GICC_INT_PRI_THRESHOLD, reg(base, GIC_CPU_PRIMASK));
    gic_cpu_if_up(gic);
    return 0;
}

int gic_cpu_if_down(unsigned int gic_nr)
{
    if (gic_nr >= CONFIG_ARM_GIC_MAX_NR)
        return -EINVAL;
    void *cpu_base = gic_data[gic_nr].cpu_base.common_base;
    u32 val = readl(reg(cpu_base, GIC_CPU_CTRL));
    mb();
    val &= ~GICC_ENABLE;
    writel_relaxed(val, reg(cpu_base, GIC_CPU_CTRL));
    return 0;
}

void gic_dist_save(struct gic_chip_data *gic)
{
    if (WARN_ON(!gic))
        return;
    void *dist_base = gic->dist_base.common_base;
    if (!dist_base)
        return;
    unsigned int gic_irqs = gic->gic_irqs;
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 16); i++)
        gic->saved_spi_conf[i] = readl_relaxed(reg(dist_base, GIC_DIST_CONFIG + i * 4));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 4); i++)
        gic->saved_spi_target[i] = readl_relaxed(reg(dist_base, GIC_DIST_TARGET + i * 4));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 32); i++)
        gic->saved_spi_enable[i] = readl_relaxed(reg(dist_base, GIC_DIST_ENABLE_SET + i * 4));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 32); i++)
        gic->saved_spi_active[i] = readl_relaxed(reg(dist_base, GIC_DIST_ACTIVE_SET + i * 4));
}

void gic_dist_restore(struct gic_chip_data *gic)
{
    if (WARN_ON(!gic))
        return;
    void *dist_base = gic->dist_base.common_base;
    if (!dist_base)
        return;
    unsigned int gic_irqs = gic->gic_irqs;

    writel_relaxed(GICD_DISABLE, reg(dist_base, GIC_DIST_CTRL));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 16); i++)
        writel_relaxed(gic->saved_spi_conf[i], reg(dist_base, GIC_DIST_CONFIG + i * 4));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 4); i++)
        writel_relaxed(GICD_INT_DEF_PRI_X4, reg(dist_base, GIC_DIST_PRI + i * 4));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 4); i++)
        writel_relaxed(gic->saved_spi_target[i], reg(dist_base, GIC_DIST_TARGET + i * 4));
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 32); i++) {
        writel_relaxed(GICD_INT_EN_CLR_X32, reg(dist_base, GIC_DIST_ENABLE_CLEAR + i * 4));
        writel_relaxed(gic->saved_spi_enable[i], reg(dist_base, GIC_DIST_ENABLE_SET + i * 4));
    }
    for (unsigned int i = 0; i < DIV_ROUND_UP(gic_irqs, 32); i++) {
        writel_relaxed(GICD_INT_EN_CLR_X32, reg(dist_base, GIC_DIST_ACTIVE_CLEAR + i * 4));
        writel_relaxed(gic->saved_spi_active[i], reg(dist_base, GIC_DIST_ACTIVE_SET + i * 4));
    }
    writel_relaxed(GICD_ENABLE, reg(dist_base, GIC_DIST_CTRL));
}

void gic_cpu_save(struct gic_chip_data *gic)
{
    if (WARN_ON(!gic))
        return;
    void *dist_base = gic->dist_base.common_base;
    void *cpu_base = gic->cpu_base.common_base;
    if (!dist_base || !cpu_base)
        return;
    *raw_cpu_ptr(gic->saved_ppi_enable) = readl_relaxed(reg(dist_base, GIC_DIST_ENABLE_SET));
    *raw_cpu_ptr(gic->saved_ppi_active) = readl_relaxed(reg(dist_base, GIC_DIST_ACTIVE_SET));
    u32 *conf = raw_cpu_ptr(gic->saved_ppi_conf);
    for (int i = 0; i < 2; i++)
        conf[i] = readl_relaxed(reg(dist_base, GIC_DIST_CONFIG + i * 4));
}

void gic_cpu_restore(struct gic_chip_data *gic)
{
    if (WARN_ON(!gic))
        return;
    void *dist_base = gic->dist_base.common_base;
    void *cpu_base = gic->cpu_base.common_base;
    if (!dist_base || !cpu_base)
        return;
    writel_relaxed(GICD_INT_EN_CLR_X32, reg(dist_base, GIC_DIST_ENABLE_CLEAR));
    writel_relaxed(*raw_cpu_ptr(gic->saved_ppi_enable), reg(dist_base, GIC_DIST_ENABLE_SET));
    writel_relaxed(GICD_INT_EN_CLR_X32, reg(dist_base, GIC_DIST_ACTIVE_CLEAR));
    writel_relaxed(*raw_cpu_ptr(gic->saved_ppi_active), reg(dist_base, GIC_DIST_ACTIVE_SET));
    u32 *conf = raw_cpu_ptr(gic->saved_ppi_conf);
    for (int i = 0; i < 2; i++)
        writel_relaxed(conf[i], reg(dist_base, GIC_DIST_CONFIG + i * 4));
    for (int i = 0; i < 8; i++)
        writel_relaxed(GICD_INT_DEF_PRI_X4, reg(dist_base, GIC_DIST_PRI + i * 4));
    writel_relaxed(GICC_INT_PRI_THRESHOLD, reg(cpu_base, GIC_CPU_PRIMASK));
    gic_cpu_if_up(gic);
}

// The CPU PM events of the root GIC; the chain always goes on.
int gic_cpu_pm_event(unsigned long cmd)
{
    switch (cmd) {
    case CPU_PM_ENTER:
        gic_cpu_save(&gic_data[0]);
        break;
    case CPU_PM_ENTER_FAILED:
    case CPU_PM_EXIT:
        gic_cpu_restore(&gic_data[0]);
        break;
    case CPU_CLUSTER_PM_ENTER:
        gic_dist_save(&gic_data[0]);
        break;
    case CPU_CLUSTER_PM_ENTER_FAILED:
    case CPU_CLUSTER_PM_EXIT:
        gic_dist_restore(&gic_data[0]);
        break;
    }
    return 0;
}

// A secondary GIC behind an interrupt of another controller.
static void gic_handle_cascade_irq(struct irq_desc *desc)
{
    auto *chip_data = static_cast<struct gic_chip_data *>(irq_desc_get_handler_data(desc));
    struct irq_chip *chip = irq_desc_get_chip(desc);

    chained_irq_enter(chip, desc);
    u32 status = readl_relaxed(reg(chip_data->cpu_base.common_base, GIC_CPU_INTACK));
    u32 gic_irq = status & GICC_IAR_INT_ID_MASK;
    if (gic_irq != GICC_INT_SPURIOUS) {
        isb();
        if (generic_handle_domain_irq(chip_data->domain, gic_irq))
            handle_bad_irq(desc);
    }
    chained_irq_exit(chip, desc);
}

static int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
                                    unsigned int *type)
{
    if (fwspec->param_count == 1 && fwspec->param[0] < 16) {
        *hwirq = fwspec->param[0];
        *type = IRQ_TYPE_EDGE_RISING;
        return 0;
    }
    if (is_of_node(fwspec->fwnode)) {
        if (fwspec->param_count < 3)
            return -EINVAL;
        switch (fwspec->param[0]) {
        case 0: // SPI
            *hwirq = fwspec->param[1] + 32;
            break;
        case 1: // PPI
            *hwirq = fwspec->param[1] + 16;
            break;
        default:
            return -EINVAL;
        }
        *type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
        WARN(*type == IRQ_TYPE_NONE, "HW irq %ld has invalid type\n", *hwirq);
        return 0;
    }
    if (is_fwnode_irqchip(fwspec->fwnode)) {
        if (fwspec->param_count != 2)
            return -EINVAL;
        if (fwspec->param[0] < 16) {
            pr_err("[Firmware Bug]: Illegal GSI%d translation request\n", fwspec->param[0]);
            return -EINVAL;
        }
        *hwirq = fwspec->param[0];
        *type = fwspec->param[1];
        WARN(*type == IRQ_TYPE_NONE, "HW irq %ld has invalid type\n", *hwirq);
        return 0;
    }
    return -EINVAL;
}

static int gic_irq_domain_map(struct irq_domain *d, unsigned int irq, irq_hw_number_t hw)
{
    struct gic_chip_data *gic = static_cast<struct gic_chip_data *>(d->host_data);
    struct irq_chip *chip = &gic_chip;
    struct irq_data *irqd = irq_desc_get_irq_data(irq_to_desc(irq));

    if (supports_deactivate_key && gic == &gic_data[0])
        chip = &gic_chip_mode1;

    if (hw < 32) {
        irq_set_percpu_devid(irq);
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, nullptr, nullptr);
    } else {
        irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_fasteoi_irq, nullptr, nullptr);
        irq_set_probe(irq);
        irqd_set_single_target(irqd);
    }
    // Software re-triggers would upset the acknowledge and EOI order.
    irqd_set_handle_enforce_irqctx(irqd);
    return 0;
}

static int gic_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
    auto *fwspec = static_cast<struct irq_fwspec *>(arg);
    irq_hw_number_t hwirq;
    unsigned int type = IRQ_TYPE_NONE;

    int ret = gic_irq_domain_translate(domain, fwspec, &hwirq, &type);
    if (ret)
        return ret;
    for (unsigned int i = 0; i < nr_irqs; i++) {
        ret = gic_irq_domain_map(domain, virq + i, hwirq + i);
        if (ret)
            return ret;
    }
    return 0;
}

static const struct irq_domain_ops gic_irq_domain_hierarchy_ops = {
    .alloc = gic_irq_domain_alloc,
    .free = irq_domain_free_irqs_top,
    .translate = gic_irq_domain_translate,
};

static int gic_starting_cpu(unsigned int cpu)
{
    gic_cpu_init(&gic_data[0]);
    return 0;
}

static int gic_init_bases(struct gic_chip_data *gic, struct fwnode_handle *handle)
{
    int ret;

    if (WARN(gic->percpu_offset, "GIC_NON_BANKED not enabled, ignoring %08x offset!", gic->percpu_offset))
        gic->percpu_offset = 0;
    gic->dist_base.common_base = gic->raw_dist_base;
    gic->cpu_base.common_base = gic->raw_cpu_base;

    unsigned int gic_irqs = readl_relaxed(reg(gic->dist_base.common_base, GIC_DIST_CTR)) & 0x1f;
    gic_irqs = (gic_irqs + 1) * 32;
    if (gic_irqs > 1020)
        gic_irqs = 1020;
    gic->gic_irqs = gic_irqs;

    gic->domain = irq_domain_create_linear(handle, gic_irqs, &gic_irq_domain_hierarchy_ops, gic);
    if (WARN_ON(!gic->domain))
        return -ENODEV;

    gic_dist_init(gic);
    ret = gic_cpu_init(gic);
    if (ret)
        goto error;

    gic->saved_ppi_enable = static_cast<u32 *>(__alloc_percpu(sizeof(u32), sizeof(u32)));
    gic->saved_ppi_active = static_cast<u32 *>(__alloc_percpu(sizeof(u32), sizeof(u32)));
    gic->saved_ppi_conf = static_cast<u32 *>(__alloc_percpu(2 * sizeof(u32), sizeof(u32)));
    if (WARN_ON(!gic->saved_ppi_enable || !gic->saved_ppi_active || !gic->saved_ppi_conf)) {
        ret = -ENOMEM;
        goto error;
    }
    // The CPU PM notifier chain does not exist yet; gic_cpu_pm_event is
    // what it will call.
    return 0;

error:
    free_percpu(gic->saved_ppi_enable);
    free_percpu(gic->saved_ppi_active);
    free_percpu(gic->saved_ppi_conf);
    gic->saved_ppi_enable = gic->saved_ppi_active = gic->saved_ppi_conf = nullptr;
    return ret;
}

static bool gic_enable_rmw_access(void *data)
{
    if (of_machine_is_compatible("renesas,emev2")) {
        needs_rmw_access = true;
        return true;
    }
    return false;
}

static bool gic_eoi_restore_ctrl(void *data)
{
    if (of_machine_is_compatible("qz,zarvojq962")) {
        needs_gic_ctrl_restore = true;
        return true;
    }
    return false;
}

static const struct gic_quirk gic_quirks[] = {
    {.desc = "broken byte access", .compatible = "arm,pl390", .init = gic_enable_rmw_access},
    {.desc = "broken EOI in split irq mode", .compatible = "arm,cortex-a7-gic", .init = gic_eoi_restore_ctrl},
    {},
};

// Split EOI/deactivate mode needs the hypervisor-mode entry and GICC_DIR
// at its architected offset, which some device trees describe wrongly.
static bool gic_check_eoimode(struct device_node *node, void **base)
{
    struct resource cpuif_res;

    if (of_address_to_resource(node, 1, &cpuif_res))
        return false;
    if (!is_hyp_mode_available())
        return false;

    if (resource_size(&cpuif_res) < SZ_8K) {
        if (!gic_check_gicv2(*base))
            return false;
        if (!gicv2_force_probe) {
            pr_warn("GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n");
            return false;
        }
        void *alt = ioremap(cpuif_res.start, SZ_8K);
        if (!alt)
            return false;
        if (!gic_check_gicv2(reg(alt, SZ_4K))) {
            pr_warn("GIC: GICv2 at %pa, but range is too small (broken DT?), assuming 8kB\n", &cpuif_res.start);
            iounmap(*base);
            *base = alt;
            return true;
        }
        // Two identical pages: an interface aliased over 64 KiB pages.
        iounmap(alt);
        alt = ioremap(cpuif_res.start, SZ_128K);
        if (!alt)
            return false;
        pr_warn("GIC: Aliased GICv2 at %pa, trying to find the canonical range over 128kB\n", &cpuif_res.start);
        cpuif_res.end = cpuif_res.start + SZ_128K - 1;
        iounmap(*base);
        *base = alt;
    }
    if (resource_size(&cpuif_res) == SZ_128K) {
        if (!gic_check_gicv2(*base) || !gic_check_gicv2(reg(*base, 0xf000)))
            return false;
        // GICC_DIR must lie at +0x1000 of the last 4 KiB alias.
        *base = reg(*base, 0xf000);
        cpuif_res.start += 0xf000;
        pr_warn("GIC: Adjusting CPU interface base to %pa\n", &cpuif_res.start);
    }
    return true;
}

static void gic_teardown(struct gic_chip_data *gic)
{
    if (WARN_ON(!gic))
        return;
    if (gic->raw_dist_base)
        iounmap(gic->raw_dist_base);
    if (gic->raw_cpu_base)
        iounmap(gic->raw_cpu_base);
    gic->raw_dist_base = gic->raw_cpu_base = nullptr;
}

static int gic_of_setup(struct gic_chip_data *gic, struct device_node *node)
{
    if (!gic || !node)
        return -EINVAL;
    gic->raw_dist_base = of_iomap(node, 0);
    if (WARN(!gic->raw_dist_base, "unable to map gic dist registers\n"))
        goto error;
    gic->raw_cpu_base = of_iomap(node, 1);
    if (WARN(!gic->raw_cpu_base, "unable to map gic cpu registers\n"))
        goto error;
    if (of_property_read_u32(node, "cpu-offset", &gic->percpu_offset))
        gic->percpu_offset = 0;
    gic_enable_of_quirks(node, gic_quirks, gic);
    return 0;
error:
    gic_teardown(gic);
    return -ENOMEM;
}

static void gic_smp_init(struct gic_chip_data *gic)
{
    struct irq_fwspec sgi_fwspec = {};
    sgi_fwspec.fwnode = gic->domain->fwnode;
    sgi_fwspec.param_count = 1;
    sgi_fwspec.param[0] = 0;

    cpuhp_setup_state_nocalls(CPUHP_AP_IRQ_GIC_STARTING, "irqchip/arm/gic:starting", gic_starting_cpu, nullptr);
    int base_sgi = irq_domain_alloc_irqs(gic->domain, 8, NUMA_NO_NODE, &sgi_fwspec);
    if (WARN_ON(base_sgi <= 0))
        return;
    set_smp_ipi_range(base_sgi, 8);
}

int gic_of_init(struct device_node *node, struct device_node *parent)
{
    if (WARN_ON(!node))
        return -ENODEV;
    if (WARN_ON(gic_cnt >= CONFIG_ARM_GIC_MAX_NR))
        return -EINVAL;

    struct gic_chip_data *gic = &gic_data[gic_cnt];
    int ret = gic_of_setup(gic, node);
    if (ret)
        return ret;

    if (gic == &gic_data[0] && !gic_check_eoimode(node, &gic->raw_cpu_base))
        supports_deactivate_key = false;

    if (WARN_ON(gic->domain)) {
        gic_teardown(gic);
        return -EINVAL;
    }

    if (gic == &gic_data[0]) {
        for (int i = 0; i < NR_GIC_CPU_IF; i++)
            gic_cpu_map[i] = 0xff;
        set_handle_irq(gic_handle_irq);
        if (supports_deactivate_key)
            pr_info("GIC: Using split EOI/Deactivate mode\n");
    }

    ret = gic_init_bases(gic, of_fwnode_handle(node));
    if (ret) {
        gic_teardown(gic);
        return ret;
    }

    if (gic == &gic_data[0])
        gic_smp_init(gic);

    if (parent) {
        unsigned int irq = irq_of_parse_and_map(node, 0);
        if (irq)
            irq_set_chained_handler_and_data(irq, gic_handle_cascade_irq, gic);
    }
    gic_cnt++;
    return 0;
}
