// The serial base bus side of a port. The controller and port devices need
// the device model's buses; until a port has a device of its own it is
// never runtime-suspended, so transmission starts at once and the started
// state of the line has no reader.
#include <norix/serial_core.h>
#include "serial_base.h"
#include <norix/device.h>

int serial_base_port_register(struct uart_driver *drv, struct uart_port *port) { return 0; }

void serial_base_port_unregister(struct uart_driver *drv, struct uart_port *port) {}

void serial_base_port_startup(struct uart_port *port) {}

void serial_base_port_shutdown(struct uart_port *port) {}

bool serial_port_tx_ready(struct uart_port *port) { return true; }

const char *serial_dev_name(struct device *dev) { return dev_name(dev); }

struct device_node *serial_dev_of_node(struct device *dev) { return dev_of_node(dev); }
