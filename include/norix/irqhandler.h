#pragma once
// The flow-handler type: how a line is acknowledged, masked and ended
// around its actions.
struct irq_desc;
typedef void (*irq_flow_handler_t)(struct irq_desc *desc);
