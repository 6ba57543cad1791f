// The serial core's control requests: the serial ioctls (reconfiguration,
// modem-line waits, line status, RS-485 and ISO 7816), the serial
// information records and the counters.
#include <norix/serial_core.h>
#include <norix/tty.h>
#include <norix/uaccess.h>
#include <norix/capability.h>
#include <norix/string.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/irq.h>
#include <norix/of.h>
#include <norix/device.h>
#include <norix/printk.h>
#include "../tty.h"
#include "serial_base.h"

static struct uart_port *uart_port_ref(struct uart_state *state)
{
    if (atomic_add_unless(&state->refcount, 1, 0))
        return state->uart_port;
    return nullptr;
}

static void uart_port_deref(struct uart_port *uport)
{
    if (atomic_dec_and_test(&uport->state->refcount))
        wake_up(&uport->state->remove_wait);
}

int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_icount cnow;
    struct uart_port *uport;

    uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    uart_port_lock_irq(uport);
    memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
    uart_port_unlock_irq(uport);
    uart_port_deref(uport);

    icount->cts = cnow.cts;
    icount->dsr = cnow.dsr;
    icount->rng = cnow.rng;
    icount->dcd = cnow.dcd;
    icount->rx = cnow.rx;
    icount->tx = cnow.tx;
    icount->frame = cnow.frame;
    icount->overrun = cnow.overrun;
    icount->parity = cnow.parity;
    icount->brk = cnow.brk;
    icount->buf_overrun = cnow.buf_overrun;
    return 0;
}

static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport;

    guard<struct mutex> g(&port->mutex);
    uport = state->uart_port;
    if (!uport)
        return -ENODEV;

    retinfo->type = uport->type;
    retinfo->line = uport->line;
    retinfo->port = uport->iobase;
    retinfo->irq = uport->irq;
    retinfo->flags = (int)uport->flags;
    retinfo->xmit_fifo_size = uport->fifosize;
    retinfo->baud_base = uport->uartclk / 16;
    retinfo->close_delay = jiffies_to_msecs(port->close_delay) / 10;
    retinfo->closing_wait = port->closing_wait == ASYNC_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE
                                                                           : jiffies_to_msecs(port->closing_wait) / 10;
    retinfo->custom_divisor = uport->custom_divisor;
    retinfo->hub6 = uport->hub6;
    retinfo->io_type = uport->iotype;
    retinfo->iomem_reg_shift = uport->regshift;
    retinfo->iomem_base = (u32)uport->mapbase;
    return 0;
}

int uart_get_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;

    return uart_get_info(port, ss) < 0 ? -EIO : 0;
}

static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
                         struct serial_struct *new_info)
{
    struct uart_port *uport = state->uart_port;
    unsigned long new_port;
    unsigned int change_irq, change_port, closing_wait;
    unsigned int old_custom_divisor, close_delay;
    upf_t old_flags, new_flags;
    int retval;

    if (!uport)
        return -EIO;

    new_port = new_info->port;

    close_delay = msecs_to_jiffies(new_info->close_delay * 10);
    closing_wait = new_info->closing_wait == ASYNC_CLOSING_WAIT_NONE ? ASYNC_CLOSING_WAIT_NONE
                                                                     : msecs_to_jiffies(new_info->closing_wait * 10);

    change_irq = !(uport->flags & UPF_LOCKED_RESOURCES) && new_info->irq != (int)uport->irq;
    change_port = !(uport->flags & UPF_LOCKED_RESOURCES) &&
                  (new_port != uport->iobase || new_info->iomem_base != (u32)uport->mapbase ||
                   new_info->hub6 != uport->hub6 || new_info->io_type != uport->iotype ||
                   new_info->iomem_reg_shift != uport->regshift || new_info->type != (int)uport->type);

    old_flags = uport->flags;
    new_flags = (upf_t)(unsigned int)new_info->flags;
    old_custom_divisor = uport->custom_divisor;

    if (!(uport->flags & UPF_LOCKED_RESOURCES) && new_info->baud_base * 16 == 0)
        return -EINVAL;

    if (!capable(CAP_SYS_ADMIN)) {
        retval = -EPERM;
        if (change_irq || change_port || (new_info->baud_base != (int)(uport->uartclk / 16)) ||
            (close_delay != port->close_delay) || (closing_wait != port->closing_wait) ||
            (new_info->xmit_fifo_size && new_info->xmit_fifo_size != (int)uport->fifosize) ||
            (((new_flags ^ old_flags) & ~UPF_USER_CHANGEABLE) != 0))
            return retval;
        uport->flags = ((uport->flags & ~UPF_USER_CHANGEABLE) | (new_flags & UPF_USER_CHANGEABLE));
        uport->custom_divisor = new_info->custom_divisor;
        goto check_and_exit;
    }

    if (change_irq || change_port) {
        retval = -EINVAL;
        if (uport->ops->verify_port)
            retval = uport->ops->verify_port(uport, new_info);
        if ((new_info->irq >= (int)NR_IRQS) || (new_info->irq < 0) || (new_info->baud_base < 9600) ||
            (uport->type == PORT_UNKNOWN))
            retval = -EINVAL;
        else if (!uport->ops->verify_port)
            retval = 0;
        if (retval)
            return retval;

        // A port or interrupt change needs the line to ourselves.
        if (port->count + port->blocked_open != 1)
            return -EBUSY;
        uart_shutdown(tty, state);
    }

    if (change_port) {
        unsigned long old_iobase = uport->iobase;
        resource_size_t old_mapbase = uport->mapbase;
        unsigned int old_type = uport->type;
        unsigned int old_hub6 = uport->hub6;
        unsigned char old_iotype = uport->iotype;
        unsigned char old_shift = uport->regshift;

        if (old_type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);

        uport->iobase = new_port;
        uport->type = new_info->type;
        uport->hub6 = new_info->hub6;
        uport->iotype = new_info->io_type;
        uport->regshift = new_info->iomem_reg_shift;
        uport->mapbase = new_info->iomem_base;

        if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
            retval = uport->ops->request_port(uport);
        } else {
            retval = 0;
        }
        if (retval) {
            uport->iobase = old_iobase;
            uport->type = old_type;
            uport->hub6 = old_hub6;
            uport->iotype = old_iotype;
            uport->regshift = old_shift;
            uport->mapbase = old_mapbase;
            if (old_type != PORT_UNKNOWN) {
                retval = uport->ops->request_port ? uport->ops->request_port(uport) : 0;
                if (retval)
                    uport->type = PORT_UNKNOWN;
                return -EBUSY;
            }
            return retval;
        }
    }

    if (change_irq)
        uport->irq = new_info->irq;
    if (!(uport->flags & UPF_LOCKED_RESOURCES))
        uport->uartclk = new_info->baud_base * 16;
    uport->flags = (uport->flags & ~UPF_ADMIN_CHANGEABLE) | (new_flags & UPF_ADMIN_CHANGEABLE);
    uport->custom_divisor = new_info->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifosize = new_info->xmit_fifo_size;

check_and_exit:
    if (uport->type == PORT_UNKNOWN)
        return 0;
    if (tty_port_initialized(port)) {
        if (((old_flags & UPF_SPEED_FIELD) != (uport->flags & UPF_SPEED_FIELD)) ||
            old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPEED_FIELD)
                pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm, tty_name(port->tty));
            uart_change_line_settings(tty, state, nullptr);
        }
        return 0;
    }
    retval = uart_startup(tty, state, true);
    if (retval == 0)
        tty_port_set_initialized(port, true);
    if (retval > 0)
        retval = 0;
    return retval;
}

int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    int retval;

    down_write(&tty->termios_rwsem);
    mutex_lock(&port->mutex);
    retval = uart_set_info(tty, port, state, ss);
    mutex_unlock(&port->mutex);
    up_write(&tty->termios_rwsem);
    return retval;
}

static int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state, unsigned int *value)
{
    struct uart_port *uport = state->uart_port;
    unsigned int result;

    result = uport->ops->tx_empty(uport);

    // The driver is about to load the transmitter: not empty yet.
    if (uport->x_char ||
        (CIRC_CNT(state->xmit.head, state->xmit.tail, UART_XMIT_SIZE) > 0 && !uart_tx_stopped(uport)))
        result &= ~TIOCSER_TEMT;

    return put_user(result, value);
}

static int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
    struct tty_port *port = &state->port;
    struct uart_port *uport;
    int flags, ret;

    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;

    uport = state->uart_port;
    if (!uport) {
        ret = -EIO;
        goto out;
    }

    ret = -EBUSY;
    if (port->count + port->blocked_open == 1) {
        uart_shutdown(tty, state);

        if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);

        flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_PROBE_IRQ)
            flags |= UART_CONFIG_IRQ;

        uport->ops->config_port(uport, flags);

        ret = uart_startup(tty, state, true);
        if (ret == 0)
            tty_port_set_initialized(port, true);
        if (ret > 0)
            ret = 0;
    }
out:
    mutex_unlock(&port->mutex);
    return ret;
}

static void uart_enable_ms(struct uart_port *uport)
{
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
}

static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
    struct uart_port *uport;
    struct tty_port *port = &state->port;
    DEFINE_WAIT(wait);
    struct uart_icount cprev, cnow;
    int ret;

    uport = uart_port_ref(state);
    if (!uport)
        return -EIO;
    uart_port_lock_irq(uport);
    memcpy(&cprev, &uport->icount, sizeof(struct uart_icount));
    uart_enable_ms(uport);
    uart_port_unlock_irq(uport);

    for (;;) {
        prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
        uart_port_lock_irq(uport);
        memcpy(&cnow, &uport->icount, sizeof(struct uart_icount));
        uart_port_unlock_irq(uport);

        if (((arg & TIOCM_RNG) && (cnow.rng != cprev.rng)) || ((arg & TIOCM_DSR) && (cnow.dsr != cprev.dsr)) ||
            ((arg & TIOCM_CD) && (cnow.dcd != cprev.dcd)) || ((arg & TIOCM_CTS) && (cnow.cts != cprev.cts))) {
            ret = 0;
            break;
        }

        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        cprev = cnow;
    }
    finish_wait(&port->delta_msr_wait, &wait);
    uart_port_deref(uport);
    return ret;
}

static int uart_get_rs485_config(struct uart_port *port, struct serial_rs485 *rs485)
{
    struct serial_rs485 aux;
    unsigned long flags;

    uart_port_lock_irqsave(port, flags);
    aux = port->rs485;
    uart_port_unlock_irqrestore(port, flags);
    if (copy_to_user(rs485, &aux, sizeof(aux)))
        return -EFAULT;
    return 0;
}

static int uart_check_rs485_flags(struct uart_port *port, struct serial_rs485 *rs485)
{
    u32 flags = rs485->flags;

    // Unsupported bits outside the legacy set are refused.
    if ((flags & ~port->rs485_supported.flags) & ~SER_RS485_LEGACY_FLAGS)
        return -EINVAL;
    if (flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST) && !(flags & SER_RS485_ADDRB))
        return -EINVAL;
    if (rs485->addr_recv && !(flags & SER_RS485_ADDR_RECV))
        return -EINVAL;
    if (rs485->addr_dest && !(flags & SER_RS485_ADDR_DEST))
        return -EINVAL;
    return 0;
}

static void uart_sanitize_serial_rs485_delays(struct uart_port *port, struct serial_rs485 *rs485)
{
    if (!port->rs485_supported.delay_rts_before_send) {
        if (rs485->delay_rts_before_send)
            pr_warn("%s (%d): RTS delay before sending not supported\n", port->name, port->line);
        rs485->delay_rts_before_send = 0;
    } else if (rs485->delay_rts_before_send > 100) {
        rs485->delay_rts_before_send = 100;
        pr_warn("%s (%d): RTS delay before sending clamped to %u ms\n", port->name, port->line,
                rs485->delay_rts_before_send);
    }

    if (!port->rs485_supported.delay_rts_after_send) {
        if (rs485->delay_rts_after_send)
            pr_warn("%s (%d): RTS delay after sending not supported\n", port->name, port->line);
        rs485->delay_rts_after_send = 0;
    } else if (rs485->delay_rts_after_send > 100) {
        rs485->delay_rts_after_send = 100;
        pr_warn("%s (%d): RTS delay after sending clamped to %u ms\n", port->name, port->line,
                rs485->delay_rts_after_send);
    }
}

static void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485)
{
    u32 supported_flags = port->rs485_supported.flags;

    if (!(rs485->flags & SER_RS485_ENABLED)) {
        memset(rs485, 0, sizeof(*rs485));
        return;
    }

    rs485->flags &= supported_flags;

    // Exactly one RTS polarity.
    if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
        if (supported_flags & SER_RS485_RTS_ON_SEND) {
            rs485->flags |= SER_RS485_RTS_ON_SEND;
            rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
            pr_warn("%s (%d): invalid RTS setting, using RTS_ON_SEND instead\n", port->name, port->line);
        } else {
            rs485->flags |= SER_RS485_RTS_AFTER_SEND;
            rs485->flags &= ~SER_RS485_RTS_ON_SEND;
            pr_warn("%s (%d): invalid RTS setting, using RTS_AFTER_SEND instead\n", port->name, port->line);
        }
    }

    uart_sanitize_serial_rs485_delays(port, rs485);

    memset(rs485->padding0, 0, sizeof(rs485->padding0));
    memset(rs485->padding1, 0, sizeof(rs485->padding1));
}

// The termination and receive-during-transmit lines are GPIOs, of which
// this build has none.
static void uart_set_rs485_gpios(struct uart_port *port, const struct serial_rs485 *rs485) {}

void uart_rs485_config(struct uart_port *port)
{
    struct serial_rs485 *rs485 = &port->rs485;
    unsigned long flags;
    int ret;

    if (!(rs485->flags & SER_RS485_ENABLED))
        return;

    uart_sanitize_serial_rs485(port, rs485);
    uart_set_rs485_gpios(port, rs485);

    uart_port_lock_irqsave(port, flags);
    ret = port->rs485_config ? port->rs485_config(port, nullptr, rs485) : 0;
    uart_port_unlock_irqrestore(port, flags);
    if (ret) {
        memset(rs485, 0, sizeof(*rs485));
        uart_set_rs485_gpios(port, rs485);
    }
}

static int uart_set_rs485_config(struct tty_struct *tty, struct uart_port *port, struct serial_rs485 *rs485_user)
{
    struct serial_rs485 rs485;
    int ret;
    unsigned long flags;

    if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
        return -ENOTTY;
    if (copy_from_user(&rs485, rs485_user, sizeof(*rs485_user)))
        return -EFAULT;

    ret = uart_check_rs485_flags(port, &rs485);
    if (ret)
        return ret;
    uart_sanitize_serial_rs485(port, &rs485);
    uart_set_rs485_gpios(port, &rs485);

    uart_port_lock_irqsave(port, flags);
    ret = port->rs485_config ? port->rs485_config(port, &tty->termios, &rs485) : 0;
    if (!ret) {
        port->rs485 = rs485;
        // Disabling RS-485 gives the modem lines back to mctrl.
        if (!(rs485.flags & SER_RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
    }
    uart_port_unlock_irqrestore(port, flags);
    if (ret) {
        uart_set_rs485_gpios(port, &port->rs485);
        return ret;
    }

    if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
        return -EFAULT;
    return 0;
}

static int uart_get_iso7816_config(struct uart_port *port, struct serial_iso7816 *iso7816)
{
    unsigned long flags;
    struct serial_iso7816 aux;

    if (!port->iso7816_config)
        return -ENOTTY;
    uart_port_lock_irqsave(port, flags);
    aux = port->iso7816;
    uart_port_unlock_irqrestore(port, flags);
    if (copy_to_user(iso7816, &aux, sizeof(aux)))
        return -EFAULT;
    return 0;
}

static int uart_set_iso7816_config(struct uart_port *port, struct serial_iso7816 *iso7816_user)
{
    struct serial_iso7816 iso7816;
    int i, ret;
    unsigned long flags;

    if (!port->iso7816_config)
        return -ENOTTY;
    if (copy_from_user(&iso7816, iso7816_user, sizeof(*iso7816_user)))
        return -EFAULT;
    for (i = 0; i < (int)ARRAY_SIZE(iso7816.reserved); i++)
        if (iso7816.reserved[i])
            return -EINVAL;

    uart_port_lock_irqsave(port, flags);
    ret = port->iso7816_config(port, &iso7816);
    uart_port_unlock_irqrestore(port, flags);
    if (ret)
        return ret;
    if (copy_to_user(iso7816_user, &port->iso7816, sizeof(port->iso7816)))
        return -EFAULT;
    return 0;
}

#define TIOCGISO7816 0x80285442
#define TIOCSISO7816 0xC0285443

int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    struct uart_port *uport;
    void *uarg = (void *)arg;
    int ret = -ENOIOCTLCMD;

    if (cmd == TIOCSERCONFIG) {
        down_write(&tty->termios_rwsem);
        ret = uart_do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    }

    if (tty_io_error(tty))
        return -EIO;

    if (cmd == TIOCMIWAIT)
        return uart_wait_modem_status(state, arg);

    if (cmd == TIOCSRS485)
        down_write(&tty->termios_rwsem);

    mutex_lock(&port->mutex);
    uport = state->uart_port;

    if (!uport || tty_io_error(tty)) {
        ret = -EIO;
        goto out_up;
    }

    switch (cmd) {
    case TIOCSERGETLSR:
        ret = uart_get_lsr_info(tty, state, (unsigned int *)uarg);
        break;
    case TIOCGRS485:
        ret = uart_get_rs485_config(uport, (struct serial_rs485 *)uarg);
        break;
    case TIOCSRS485:
        ret = uart_set_rs485_config(tty, uport, (struct serial_rs485 *)uarg);
        break;
    case TIOCSISO7816:
        ret = uart_set_iso7816_config(state->uart_port, (struct serial_iso7816 *)uarg);
        break;
    case TIOCGISO7816:
        ret = uart_get_iso7816_config(state->uart_port, (struct serial_iso7816 *)uarg);
        break;
    default:
        if (uport->ops->ioctl)
            ret = uport->ops->ioctl(uport, cmd, arg);
        break;
    }
out_up:
    mutex_unlock(&port->mutex);
    if (cmd == TIOCSRS485)
        up_write(&tty->termios_rwsem);
    return ret;
}

// RS-485 defaults from the port's description, read at probe.
int uart_get_rs485_mode(struct uart_port *port)
{
    struct serial_rs485 *rs485conf = &port->rs485;
    struct device_node *np = port->dev ? port->dev->of_node : nullptr;
    u32 rs485_delay[2];

    if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
        return 0;

    if (np && of_property_read_u32_array(np, "rs485-rts-delay", rs485_delay, 2) == 0) {
        rs485conf->delay_rts_before_send = rs485_delay[0];
        rs485conf->delay_rts_after_send = rs485_delay[1];
    } else {
        rs485conf->delay_rts_before_send = 0;
        rs485conf->delay_rts_after_send = 0;
    }
    uart_sanitize_serial_rs485_delays(port, rs485conf);

    rs485conf->flags &= ~(SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX |
                          SER_RS485_TERMINATE_BUS);
    rs485conf->flags |= SER_RS485_RTS_ON_SEND;
    if (np && of_property_read_bool(np, "rs485-rx-during-tx"))
        rs485conf->flags |= SER_RS485_RX_DURING_TX;
    if (np && of_property_read_bool(np, "norix,rs485-enabled-at-boot-time"))
        rs485conf->flags |= SER_RS485_ENABLED;
    if (np && of_property_read_bool(np, "rs485-rts-active-low")) {
        rs485conf->flags &= ~SER_RS485_RTS_ON_SEND;
        rs485conf->flags |= SER_RS485_RTS_AFTER_SEND;
    }
    // The termination and receive-during-transmit lines would be GPIOs;
    // no GPIO controller is built, so neither becomes supported.
    return 0;
}
