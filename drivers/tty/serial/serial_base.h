#pragma once
// What the serial core's files share: the serial base bus hooks (the
// controller and port devices of each port and the transmit state their
// power management follows), the port reference helpers and the ioctl
// entry points.
#include <norix/serial_core.h>

struct device_node;

int serial_base_port_register(struct uart_driver *drv, struct uart_port *port);
void serial_base_port_unregister(struct uart_driver *drv, struct uart_port *port);
void serial_base_port_startup(struct uart_port *port);
void serial_base_port_shutdown(struct uart_port *port);
bool serial_port_tx_ready(struct uart_port *port);
const char *serial_dev_name(struct device *dev);
struct device_node *serial_dev_of_node(struct device *dev);

int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *uport);
void serial_core_remove_one_port(struct uart_driver *drv, struct uart_port *uport);
void uart_rs485_config(struct uart_port *port);
int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw);
void uart_shutdown(struct tty_struct *tty, struct uart_state *state);
void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state, const struct ktermios *old);

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);
int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss);
int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss);

// A reference on the attached port with its lock held (interrupts off);
// the port may be null, the lock is then not taken.
static inline struct uart_port *uart_port_lock_ref(struct uart_state *state, unsigned long *flags)
{
    if (atomic_add_unless(&state->refcount, 1, 0)) {
        struct uart_port *port = state->uart_port;
        spin_lock_irqsave(&port->lock, *flags);
        return port;
    }
    return nullptr;
}

static inline void uart_port_unlock_deref(struct uart_port *port, unsigned long flags)
{
    if (port) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (atomic_dec_and_test(&port->state->refcount))
            wake_up(&port->state->remove_wait);
    }
}
