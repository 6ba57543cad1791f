#pragma once
// Interrupt-controller drivers: the device-tree table of controller init
// functions and the walk that runs it at boot.
#include <norix/of.h>

struct platform_device;

// The table of controller compatibles and their init functions, ended by
// an empty entry. Each entry's data is an of_irq_init_cb_t.
extern const struct of_device_id __irqchip_of_table[];

void irqchip_init(void);
int platform_irqchip_probe(struct platform_device *pdev);
