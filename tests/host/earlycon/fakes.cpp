// Interrupt parsing, asked for by supplier discovery: no node here has
// interrupts.
#include <norix/of.h>
#include <norix/of_irq.h>
#include <norix/errno.h>

int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq) { return -EINVAL; }
