// The interrupt self-check, asked for with "irq_selftest": a software-
// pended shared peripheral interrupt and an SGI to this CPU each reach a
// requested handler through the root handler, and a line that keeps firing
// with nobody claiming it is disabled (or, with "noirqdebug", left alone)
// while the system runs on.
#define pr_fmt(fmt) "irq_selftest: " fmt

#include "irq-gic.h"
#include "irq_selftest.h"

#include <norix/init.h>
#include <norix/interrupt.h>
#include <norix/irqdesc.h>
#include <norix/irqdomain.h>
#include <norix/irqflags.h>
#include <norix/kernel_stat.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <asm/ptrace.h>

// Storm length: past the 100,000-event spurious window.
#define STORM_EVENTS 150000

static bool irq_selftest_enabled __initdata;

static int __init irq_selftest_setup(char *str)
{
    irq_selftest_enabled = true;
    return 1;
}
__setup("irq_selftest", irq_selftest_setup);

// Present once the kernel has exception vectors (installed before the
// interrupt controllers are probed).
extern "C" char __vectors_start[] __attribute__((weak));

// Takes the interrupts now pending: through the vectors when they exist,
// else by calling the architecture's entry as the vector would, with the
// CPU's interrupts still masked (the CPU interface can be acknowledged
// either way).
static void __init take_pending_interrupts(volatile unsigned int *seen, unsigned int want)
{
    if (__vectors_start) {
        local_irq_enable();
        for (unsigned long spin = 0; *seen < want && spin < 100000000UL; spin++)
            cpu_relax();
        local_irq_disable();
        return;
    }
    struct pt_regs regs = {};
    generic_handle_arch_irq(&regs);
}

static volatile unsigned int spi_seen, storm_seen;
static unsigned int *sgi_seen;
static unsigned int storm_irq;

static irqreturn_t count_handler(int irq, void *dev_id)
{
    auto *seen = static_cast<volatile unsigned int *>(dev_id);
    *seen = *seen + 1;
    return IRQ_HANDLED;
}

static irqreturn_t sgi_handler(int irq, void *dev_id)
{
    (*static_cast<unsigned int *>(dev_id))++;
    return IRQ_HANDLED;
}

// Nobody claims it, and it fires again at once.
static irqreturn_t storm_handler(int irq, void *dev_id)
{
    storm_seen = storm_seen + 1;
    if (storm_seen < STORM_EVENTS)
        irq_set_irqchip_state(storm_irq, IRQCHIP_STATE_PENDING, true);
    return IRQ_NONE;
}

static unsigned int __init map_spi(unsigned int spi)
{
    struct irq_fwspec fwspec = {};
    fwspec.fwnode = gic_data[0].domain->fwnode;
    fwspec.param_count = 3;
    fwspec.param[0] = 0;
    fwspec.param[1] = spi;
    fwspec.param[2] = IRQ_TYPE_EDGE_RISING;
    return irq_create_fwspec_mapping(&fwspec);
}

static bool __init check_spi(void)
{
    unsigned int irq = map_spi(gic_data[0].gic_irqs - 32 - 1);
    if (!irq || request_irq(irq, count_handler, 0, "irq_selftest", const_cast<unsigned int *>(&spi_seen))) {
        pr_err("cannot request a test SPI\n");
        return false;
    }
    irq_set_irqchip_state(irq, IRQCHIP_STATE_PENDING, true);
    take_pending_interrupts(&spi_seen, 1);
    bool ok = spi_seen == 1 && kstat_irqs_usr(irq) == 1;
    if (!ok)
        pr_err("pended SPI (IRQ %u) seen %u times\n", irq, spi_seen);
    free_irq(irq, const_cast<unsigned int *>(&spi_seen));
    return ok;
}

static bool __init check_sgi(void)
{
    struct irq_fwspec fwspec = {};
    fwspec.fwnode = gic_data[0].domain->fwnode;
    fwspec.param_count = 1;
    // SGIs 0-7 carry the IPIs; 15 is free.
    fwspec.param[0] = 15;
    unsigned int irq = irq_create_fwspec_mapping(&fwspec);
    sgi_seen = alloc_percpu(unsigned int);
    if (!irq || !sgi_seen || request_percpu_irq(irq, sgi_handler, "irq_selftest", sgi_seen)) {
        pr_err("cannot request a test SGI\n");
        return false;
    }
    enable_percpu_irq(irq, IRQ_TYPE_NONE);
    struct irq_data *d = irq_get_irq_data(irq);
    d->chip->ipi_send_mask(d, cpumask_of(smp_processor_id()));
    volatile unsigned int *mine = this_cpu_ptr(sgi_seen);
    take_pending_interrupts(mine, 1);
    bool ok = *mine == 1;
    if (!ok)
        pr_err("SGI 15 (IRQ %u) seen %u times\n", irq, *mine);
    disable_percpu_irq(irq);
    free_percpu_irq(irq, sgi_seen);
    return ok;
}

static bool __init check_spurious_line(void)
{
    storm_irq = map_spi(gic_data[0].gic_irqs - 32 - 2);
    if (!storm_irq || request_irq(storm_irq, storm_handler, IRQF_SHARED, "irq_selftest_storm",
                                  const_cast<unsigned int *>(&storm_seen))) {
        pr_err("cannot request the storm SPI\n");
        return false;
    }
    bool nodebug = irq_check_status_bit(storm_irq, IRQ_NO_DEBUG);
    irq_set_irqchip_state(storm_irq, IRQCHIP_STATE_PENDING, true);
    take_pending_interrupts(&storm_seen, nodebug ? STORM_EVENTS : 100000);

    struct irq_desc *desc = irq_to_desc(storm_irq);
    bool disabled = irqd_irq_disabled(&desc->irq_data);
    bool ok;
    if (nodebug) {
        ok = !disabled && storm_seen == STORM_EVENTS;
        pr_info("unclaimed IRQ %u left enabled after %u events\n", storm_irq, storm_seen);
    } else {
        ok = disabled && storm_seen == 100000;
        pr_info("unclaimed IRQ %u disabled after %u events\n", storm_irq, storm_seen);
    }
    free_irq(storm_irq, const_cast<unsigned int *>(&storm_seen));
    return ok;
}

void __init irq_selftest(void)
{
    if (!irq_selftest_enabled)
        return;
    if (!gic_data[0].domain) {
        pr_err("no root interrupt controller\n");
        return;
    }
    pr_info("taking interrupts %s\n", __vectors_start ? "through the vectors" : "by polling the root handler");
    bool ok = check_spi();
    ok &= check_sgi();
    ok &= check_spurious_line();
    if (ok)
        pr_info("passed\n");
    else
        pr_err("FAILED\n");
}
