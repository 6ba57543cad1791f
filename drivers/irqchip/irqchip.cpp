// The interrupt controllers the device tree can describe, and their
// initialisation at boot, parents before children.
#include <norix/init.h>
#include <norix/irqchip.h>
#include <norix/of_irq.h>

#include "irq-gic.h"
#include "irq_selftest.h"

#define IRQCHIP_OF_ENTRY(compat, fn) \
    {.compatible = compat, .data = reinterpret_cast<const void *>(static_cast<of_irq_init_cb_t>(fn))}

const struct of_device_id __irqchip_of_table[] = {
    IRQCHIP_OF_ENTRY("arm,pl390", gic_of_init),
    IRQCHIP_OF_ENTRY("qcom,msm-qgic2", gic_of_init),
    IRQCHIP_OF_ENTRY("qcom,msm-8660-qgic", gic_of_init),
    IRQCHIP_OF_ENTRY("arm,cortex-a7-gic", gic_of_init),
    IRQCHIP_OF_ENTRY("arm,cortex-a9-gic", gic_of_init),
    IRQCHIP_OF_ENTRY("arm,cortex-a15-gic", gic_of_init),
    IRQCHIP_OF_ENTRY("arm,arm1176jzf-devchip-gic", gic_of_init),
    IRQCHIP_OF_ENTRY("arm,arm11mp-gic", gic_of_init),
    IRQCHIP_OF_ENTRY("arm,gic-400", gic_of_init),
    {},
};

void __init irqchip_init(void)
{
    of_irq_init(__irqchip_of_table);
    // The self-check needs only the root controller and runs right after
    // it is up, when asked for on the command line.
    irq_selftest();
}
