// The serial core: a UART driver's group of ports becomes one TTY driver.
// Driver and port registration, the TTY and tty-port operations of every
// UART line, the transmit ring, flow control, modem lines, line settings
// with the baud-rate search, and the helpers UART interrupt handlers call.
//
// Paths that must not take the port mutex (writes, flow control, counts)
// hold a reference on the attached port instead; removal waits for them.
#include <norix/serial_core.h>
#include <norix/tty.h>
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/uaccess.h>
#include <norix/capability.h>
#include <norix/console.h>
#include <norix/interrupt.h>
#include <norix/delay.h>
#include <norix/jiffies.h>
#include <norix/math64.h>
#include <norix/of.h>
#include <norix/printk.h>
#include <norix/sched/signal.h>
#include <norix/bug.h>
#include "../tty.h"
#include "serial_base.h"

static DEFINE_MUTEX(port_mutex);

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state);
static void uart_port_shutdown(struct tty_port *port);

static int uart_dcd_enabled(const struct uart_port *uport) { return !!(uport->status & UPSTAT_CARRIER_WATCH); }

// A reference on the attached port, taken only while the count is not 0.
static inline struct uart_port *uart_port_ref(struct uart_state *state)
{
    if (atomic_add_unless(&state->refcount, 1, 0))
        return state->uart_port;
    return nullptr;
}

static inline void uart_port_deref(struct uart_port *uport)
{
    if (atomic_dec_and_test(&uport->state->refcount))
        wake_up(&uport->state->remove_wait);
}

static inline struct uart_port *uart_port_check(struct uart_state *state)
{
    return state->uart_port;
}

void uart_write_wakeup(struct uart_port *port)
{
    struct uart_state *state = port->state;
    // A port that is not attached to a line has no one to wake.
    BUG_ON(!state);
    tty_port_tty_wakeup(&state->port);
}

static void uart_stop(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long flags;

    port = uart_port_ref(state);
    if (!port)
        return;
    uart_port_lock_irqsave(port, flags);
    port->ops->stop_tx(port);
    uart_port_unlock_irqrestore(port, flags);
    uart_port_deref(port);
}

static void __uart_start(struct uart_state *state)
{
    struct uart_port *port = state->uart_port;

    if (!port || (port->flags & UPF_PORT_DEAD) || uart_tx_stopped(port))
        return;
    // Runtime power management of the port device: the device is always
    // active here, so transmission starts at once.
    if (serial_port_tx_ready(port))
        port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long flags;

    port = uart_port_ref(state);
    if (!port)
        return;
    uart_port_lock_irqsave(port, flags);
    __uart_start(state);
    uart_port_unlock_irqrestore(port, flags);
    uart_port_deref(port);
}

static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    unsigned int old;

    uart_port_lock_irqsave(port, flags);
    old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl && !(port->rs485.flags & SER_RS485_ENABLED))
        port->ops->set_mctrl(port, port->mctrl);
    uart_port_unlock_irqrestore(port, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

static void uart_port_dtr_rts(struct uart_port *uport, bool active)
{
    if (active)
        uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state, const struct ktermios *old)
{
    struct uart_port *uport = uart_port_check(state);
    struct ktermios *termios;
    bool old_hw_stopped;

    if (!tty || uport->type == PORT_UNKNOWN)
        return;

    termios = &tty->termios;
    uport->ops->set_termios(uport, termios, old);

    uart_port_lock_irq(uport);
    if (termios->c_cflag & CRTSCTS)
        uport->status |= UPSTAT_CTS_FLOW;
    else
        uport->status &= ~UPSTAT_CTS_FLOW;
    if (termios->c_cflag & CLOCAL)
        uport->status &= ~UPSTAT_CARRIER_WATCH;
    else
        uport->status |= UPSTAT_CARRIER_WATCH;

    old_hw_stopped = uport->hw_stopped;
    uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
    if (uport->hw_stopped != old_hw_stopped) {
        if (!old_hw_stopped)
            uport->ops->stop_tx(uport);
        else
            __uart_start(state);
    }
    uart_port_unlock_irq(uport);
}

static int uart_alloc_xmit_buf(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport;
    unsigned long flags;
    unsigned long page;

    page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;

    uport = uart_port_lock_ref(state, &flags);
    if (!state->xmit.buf) {
        state->xmit.buf = (char *)page;
        state->xmit.head = state->xmit.tail = 0;
        uart_port_unlock_deref(uport, flags);
    } else {
        uart_port_unlock_deref(uport, flags);
        // Another opener installed one first: the new page goes.
        free_page(page);
    }
    return 0;
}

static void uart_free_xmit_buf(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport;
    unsigned long flags;
    char *xmit_buf;

    // The page is freed outside the port lock.
    uport = uart_port_lock_ref(state, &flags);
    xmit_buf = state->xmit.buf;
    state->xmit.buf = nullptr;
    state->xmit.head = state->xmit.tail = 0;
    uart_port_unlock_deref(uport, flags);
    free_page((unsigned long)xmit_buf);
}

static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
    struct uart_port *uport = uart_port_check(state);
    int retval;

    if (uport->type == PORT_UNKNOWN)
        return 1;

    uart_change_pm(state, UART_PM_STATE_ON);

    retval = uart_alloc_xmit_buf(&state->port);
    if (retval)
        return retval;

    retval = uport->ops->startup(uport);
    if (retval == 0) {
        if (uart_console(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = uport->cons->cflag;
            tty->termios.c_ispeed = uport->cons->ispeed;
            tty->termios.c_ospeed = uport->cons->ospeed;
            uport->cons->cflag = 0;
            uport->cons->ispeed = 0;
            uport->cons->ospeed = 0;
        }
        uart_change_line_settings(tty, state, nullptr);
        if (init_hw && C_BAUD(tty))
            uart_port_dtr_rts(uport, true);
    }

    // An administrator may open a port that failed to start, to fix it.
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
    struct tty_port *port = &state->port;
    struct uart_port *uport;
    int retval;

    if (tty_port_initialized(port))
        goto out_base_port_startup;

    retval = uart_port_startup(tty, state, init_hw);
    if (retval) {
        set_bit(TTY_IO_ERROR, &tty->flags);
        return retval;
    }

out_base_port_startup:
    uport = uart_port_check(state);
    if (!uport)
        return -EIO;
    serial_base_port_startup(uport);
    return 0;
}

void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
    struct uart_port *uport = uart_port_check(state);
    struct tty_port *port = &state->port;

    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    if (uport)
        serial_base_port_shutdown(uport);

    if (tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        // The console keeps the line's settings while the line is closed.
        if (uport && uart_console(uport) && tty) {
            uport->cons->cflag = tty->termios.c_cflag;
            uport->cons->ispeed = tty->termios.c_ispeed;
            uport->cons->ospeed = tty->termios.c_ospeed;
        }
        if (!tty || C_HUPCL(tty))
            if (uport)
                uart_port_dtr_rts(uport, false);
        uart_port_shutdown(port);
    }
    tty_port_set_suspended(port, false);
    uart_free_xmit_buf(port);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
    u64 temp = tty_get_frame_size(cflag);

    temp *= NSEC_PER_SEC;
    port->frame_time = (unsigned int)div64_u64(temp + baud - 1, baud);
}

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, const struct ktermios *old,
                                unsigned int min, unsigned int max)
{
    unsigned int try_;
    unsigned int baud;
    unsigned int altbaud;
    int hung_up = 0;
    upf_t flags = port->flags & UPF_SPEED_FIELD;

    switch (flags) {
    case UPF_SPEED_57600:
        altbaud = 57600;
        break;
    case UPF_SPEED_115200:
        altbaud = 115200;
        break;
    case UPF_SPEED_230400:
        altbaud = 230400;
        break;
    case UPF_SPEED_460800:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }

    for (try_ = 0; try_ < 2; try_++) {
        baud = tty_termios_baud_rate(termios);

        // The alternative rate replaces 38400 in the first attempt only.
        if (try_ == 0 && baud == 38400)
            baud = altbaud;

        // B0 means hang up: pick 9600 for the hardware.
        if (baud == 0) {
            hung_up = 1;
            baud = 9600;
        }

        if (baud >= min && baud <= max)
            return baud;

        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }

        // As a last resort, the nearest rate inside the range.
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
    unsigned int quot;

    if (baud == 38400 && (port->flags & UPF_SPEED_FIELD) == UPF_SPEED_CUSTOM)
        quot = port->custom_divisor;
    else
        quot = DIV_ROUND_CLOSEST(port->uartclk, 16 * baud);
    return quot;
}

static int uart_put_char(struct tty_struct *tty, u8 c)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    struct circ_buf *circ;
    unsigned long flags;
    int ret = 0;

    circ = &state->xmit;
    port = uart_port_lock_ref(state, &flags);
    if (!circ->buf) {
        uart_port_unlock_deref(port, flags);
        return 0;
    }
    if (port && CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE) != 0) {
        circ->buf[circ->head] = c;
        circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
        ret = 1;
    }
    uart_port_unlock_deref(port, flags);
    return ret;
}

static void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

static ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    struct circ_buf *circ;
    unsigned long flags;
    int c, ret = 0;

    if (WARN_ON(!state)) {
        tty_err(tty, "state == NULL\n");
        return -EL3HLT;
    }

    port = uart_port_lock_ref(state, &flags);
    circ = &state->xmit;
    if (!circ->buf) {
        uart_port_unlock_deref(port, flags);
        return 0;
    }

    while (port) {
        c = CIRC_SPACE_TO_END(circ->head, circ->tail, UART_XMIT_SIZE);
        if ((size_t)c > count)
            c = count;
        if (c <= 0)
            break;
        memcpy(circ->buf + circ->head, buf, c);
        circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }

    __uart_start(state);
    uart_port_unlock_deref(port, flags);
    return ret;
}

static unsigned int uart_write_room(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long flags;
    unsigned int ret;

    port = uart_port_lock_ref(state, &flags);
    ret = CIRC_SPACE(state->xmit.head, state->xmit.tail, UART_XMIT_SIZE);
    uart_port_unlock_deref(port, flags);
    return ret;
}

static unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long flags;
    unsigned int ret;

    port = uart_port_lock_ref(state, &flags);
    ret = CIRC_CNT(state->xmit.head, state->xmit.tail, UART_XMIT_SIZE);
    uart_port_unlock_deref(port, flags);
    return ret;
}

static void uart_flush_buffer(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long flags;

    if (WARN_ON(!state))
        return;

    pr_debug("uart_flush_buffer(%d) called\n", tty->index);

    port = uart_port_lock_ref(state, &flags);
    if (!port)
        return;
    state->xmit.head = state->xmit.tail = 0;
    if (port->ops->flush_buffer)
        port->ops->flush_buffer(port);
    uart_port_unlock_deref(port, flags);
    tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, u8 ch)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long flags;

    port = uart_port_ref(state);
    if (!port)
        return;

    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
    } else {
        uart_port_lock_irqsave(port, flags);
        port->x_char = ch;
        if (ch)
            port->ops->start_tx(port);
        uart_port_unlock_irqrestore(port, flags);
    }
    uart_port_deref(port);
}

// Throttling and unthrottling differ only in direction: the driver hook
// where the port handles it in hardware, otherwise RTS and the XOFF/XON
// character by hand.
static void uart_flow_control(struct tty_struct *tty, bool stop)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    upstat_t mask = UPSTAT_RX_SYNC_FIFO;
    struct uart_port *port;

    port = uart_port_ref(state);
    if (!port)
        return;

    if (I_IXOFF(tty))
        mask |= UPSTAT_HW_XOFF;
    if (C_CRTSCTS(tty))
        mask |= UPSTAT_HW_RTS;

    if (port->status & mask) {
        if (stop)
            port->ops->throttle(port);
        else
            port->ops->unthrottle(port);
        mask &= ~port->status;
    }
    if (mask & UPSTAT_HW_RTS) {
        if (stop)
            uart_clear_mctrl(port, TIOCM_RTS);
        else
            uart_set_mctrl(port, TIOCM_RTS);
    }
    if (mask & UPSTAT_HW_XOFF)
        uart_send_xchar(tty, stop ? STOP_CHAR(tty) : START_CHAR(tty));

    uart_port_deref(port);
}

static void uart_throttle(struct tty_struct *tty) { uart_flow_control(tty, true); }

static void uart_unthrottle(struct tty_struct *tty) { uart_flow_control(tty, false); }

static int uart_tiocmget(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    struct uart_port *uport;
    int result;

    guard<struct mutex> g(&port->mutex);
    uport = uart_port_check(state);
    if (!uport || tty_io_error(tty))
        return -EIO;
    uart_port_lock_irq(uport);
    result = uport->mctrl;
    result |= uport->ops->get_mctrl(uport);
    uart_port_unlock_irq(uport);
    return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    struct uart_port *uport;

    guard<struct mutex> g(&port->mutex);
    uport = uart_port_check(state);
    if (!uport || tty_io_error(tty))
        return -EIO;
    uart_update_mctrl(uport, set, clear);
    return 0;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    struct uart_port *uport;

    guard<struct mutex> g(&port->mutex);
    uport = uart_port_check(state);
    if (!uport)
        return -EIO;
    if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
        uport->ops->break_ctl(uport, break_state);
    return 0;
}

static void uart_set_termios(struct tty_struct *tty, const struct ktermios *old_termios)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *uport;
    unsigned int cflag = tty->termios.c_cflag;
    unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;

    guard<struct mutex> g(&state->port.mutex);
    uport = uart_port_check(state);
    if (!uport)
        return;

    if (uport->flags & UPF_DRIVER_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
                     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
    }

    // Nothing the hardware cares about changed.
    if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
        tty->termios.c_ispeed == old_termios->c_ispeed &&
        ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
        return;

    uart_change_line_settings(tty, state, old_termios);
    // The driver may have changed what it could not apply.
    cflag = tty->termios.c_cflag;

    if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    } else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;

        if (!(cflag & CRTSCTS) || !tty_throttled(tty))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;

    if (!state) {
        struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
        struct tty_port *port;

        state = drv->state + tty->index;
        port = &state->port;
        spin_lock_irq(&port->lock);
        --port->count;
        spin_unlock_irq(&port->lock);
        return;
    }

    pr_debug("uart_close(%d) called\n", tty->index);
    tty_port_close(tty->port, tty, filp);
}

static void uart_tty_port_shutdown(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = uart_port_check(state);

    if (WARN(!uport, "detached port still initialized!\n"))
        return;

    uart_port_lock_irq(uport);
    uport->ops->stop_rx(uport);
    uart_port_unlock_irq(uport);

    serial_base_port_shutdown(uport);
    uart_port_shutdown(port);
    tty_port_set_suspended(port, false);
    uart_free_xmit_buf(port);
    uart_change_pm(state, UART_PM_STATE_OFF);
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    unsigned long char_time, expire, fifo_timeout;

    port = uart_port_ref(state);
    if (!port)
        return;

    if (port->type == PORT_UNKNOWN || port->fifosize == 0) {
        uart_port_deref(port);
        return;
    }

    // Poll at a fifth of a character time, at least one jiffy.
    char_time = max(nsecs_to_jiffies(port->frame_time / 5), 1UL);
    if (timeout && (unsigned long)timeout < char_time)
        char_time = timeout;

    if (!uart_cts_enabled(port)) {
        fifo_timeout = nsecs_to_jiffies((u64)port->frame_time * port->fifosize + 20 * NSEC_PER_MSEC);
        fifo_timeout = max(fifo_timeout, 1UL);
        if (timeout == 0 || (unsigned long)timeout > 2 * fifo_timeout)
            timeout = 2 * fifo_timeout;
    }

    expire = jiffies + timeout;
    pr_debug("uart_wait_until_sent(%u), jiffies=%lu, expire=%lu...\n", port->line, jiffies, expire);

    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(char_time));
        if (signal_pending(current))
            break;
        if (timeout && time_after(jiffies, expire))
            break;
    }
    uart_port_deref(port);
}

static void uart_hangup(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;
    struct uart_port *uport;
    unsigned long flags;

    pr_debug("uart_hangup(%d)\n", tty->index);

    guard<struct mutex> g(&port->mutex);
    uport = uart_port_check(state);
    WARN(!uport, "hangup of detached port!\n");

    if (tty_port_active(port)) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        spin_lock_irqsave(&port->lock, flags);
        port->count = 0;
        spin_unlock_irqrestore(&port->lock, flags);
        tty_port_set_active(port, false);
        tty_port_tty_set(port, nullptr);
        if (uport && !uart_console(uport))
            uart_change_pm(state, UART_PM_STATE_OFF);
        wake_up_interruptible(&port->open_wait);
        wake_up_interruptible(&port->delta_msr_wait);
    }
}

static void uart_port_shutdown(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = uart_port_check(state);

    // Modem-status waiters leave before the interrupt goes.
    wake_up_interruptible(&port->delta_msr_wait);
    if (uport) {
        uport->ops->shutdown(uport);
        synchronize_irq(uport->irq);
    }
}

static bool uart_carrier_raised(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport;
    unsigned int mctrl;

    uport = uart_port_ref(state);
    // A missing port counts as carrier present.
    if (WARN_ON(!uport))
        return true;
    uart_port_lock_irq(uport);
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    mctrl = uport->ops->get_mctrl(uport);
    uart_port_unlock_irq(uport);
    uart_port_deref(uport);
    return mctrl & TIOCM_CAR;
}

static void uart_dtr_rts(struct tty_port *port, bool active)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport;

    uport = uart_port_ref(state);
    if (!uport)
        return;
    uart_port_dtr_rts(uport, active);
    uart_port_deref(uport);
}

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
    struct uart_driver *drv = (struct uart_driver *)driver->driver_state;
    struct uart_state *state = drv->state + tty->index;

    tty->driver_data = state;
    return tty_standard_install(driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    int retval;

    retval = tty_port_open(&state->port, tty, filp);
    if (retval > 0)
        retval = 0;
    return retval;
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport;
    int ret;

    uport = uart_port_check(state);
    if (!uport || uport->flags & UPF_PORT_DEAD)
        return -ENXIO;

    // Raising DTR and RTS is left to the carrier wait.
    ret = uart_startup(tty, state, false);
    if (ret > 0)
        tty_port_set_active(port, true);
    return ret;
}

static void uart_set_ldisc(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *uport;
    struct tty_port *port = &state->port;

    if (!tty_port_initialized(port))
        return;

    guard<struct mutex> g(&state->port.mutex);
    uport = uart_port_check(state);
    if (uport && uport->ops->set_ldisc)
        uport->ops->set_ldisc(uport, &tty->termios);
}

static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
    struct uart_port *port = uart_port_check(state);

    if (state->pm_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, pm_state, state->pm_state);
        state->pm_state = pm_state;
    }
}

void uart_handle_dcd_change(struct uart_port *uport, bool active)
{
    struct tty_port *port = &uport->state->port;
    struct tty_struct *tty = port->tty;
    struct tty_ldisc *ld;

    if (tty) {
        ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, active);
            tty_ldisc_deref(ld);
        }
    }

    uport->icount.dcd++;

    if (uart_dcd_enabled(uport)) {
        if (active)
            wake_up_interruptible(&port->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(struct uart_port *uport, bool active)
{
    uport->icount.cts++;

    if (uart_softcts_mode(uport)) {
        if (uport->hw_stopped) {
            if (active) {
                uport->hw_stopped = false;
                uport->ops->start_tx(uport);
                uart_write_wakeup(uport);
            }
        } else {
            if (!active) {
                uport->hw_stopped = true;
                uport->ops->stop_tx(uport);
            }
        }
    }
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag)
{
    struct tty_port *tport = &port->state->port;

    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, ch, flag) == 0)
            ++port->icount.buf_overrun;

    // An overrun is reported after the character, which it does not
    // affect.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

void uart_xchar_out(struct uart_port *uport, int offset)
{
    uport->serial_out(uport, offset, uport->x_char);
    uport->icount.tx++;
    uport->x_char = 0;
}

int uart_try_toggle_sysrq(struct uart_port *port, u8 ch) { return 0; }

static const struct tty_operations uart_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .set_ldisc = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .get_serial = uart_get_info_user,
    .set_serial = uart_set_info_user,
};

static const struct tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_tty_port_shutdown,
    .activate = uart_port_activate,
};

int uart_register_driver(struct uart_driver *drv)
{
    struct tty_driver *normal;
    int i, retval = -ENOMEM;

    BUG_ON(drv->state);

    drv->state = (struct uart_state *)kcalloc(drv->nr, sizeof(struct uart_state), GFP_KERNEL);
    if (!drv->state)
        goto out;

    normal = tty_alloc_driver(drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        retval = PTR_ERR(normal);
        goto out_kfree;
    }

    drv->tty_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);

    for (i = 0; i < drv->nr; i++) {
        struct uart_state *state = drv->state + i;
        struct tty_port *port = &state->port;

        tty_port_init(port);
        port->ops = &uart_port_ops;
    }

    retval = tty_register_driver(normal);
    if (retval >= 0)
        return retval;

    for (i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    tty_driver_kref_put(normal);
out_kfree:
    kfree(drv->state);
    drv->state = nullptr;
out:
    return retval;
}

void uart_unregister_driver(struct uart_driver *drv)
{
    struct tty_driver *p = drv->tty_driver;
    unsigned int i;

    tty_unregister_driver(p);
    tty_driver_kref_put(p);
    for (i = 0; i < (unsigned)drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
    struct uart_driver *p = (struct uart_driver *)co->data;
    *index = co->index;
    return p->tty_driver;
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
    char address[64];

    switch (port->iotype) {
    case UART_IO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UART_IO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UART_IO_MMIO:
    case UART_IO_MMIO16:
    case UART_IO_MMIO32:
    case UART_IO_MMIO32BE:
    case UART_IO_MMIO_ALT4:
    case UART_IO_MMIO_ALT5:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        strscpy(address, "*unknown*", sizeof(address));
        break;
    }

    const char *type = port->ops->type ? port->ops->type(port) : nullptr;
    const char *dev_name_text = port->dev ? serial_dev_name(port->dev) : "";
    pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n", dev_name_text, port->dev ? ": " : "", port->name,
            address, port->irq, port->uartclk / 16, type ? type : "unknown");

    if (port->flags & UPF_EXTRA_BAUD_RATES)
        pr_info("%s%s%s extra baud rates supported: %d, %d", dev_name_text, port->dev ? ": " : "", port->name,
                port->uartclk / 8, port->uartclk / 4);
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
    unsigned int flags;

    // A port without any address has no hardware behind it.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    if (port->flags & UPF_AUTOCONFIG_AT_ADD) {
        flags = 0;
        if (!(port->flags & UPF_KEEP_TYPE)) {
            port->type = PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        if (port->flags & UPF_PROBE_IRQ)
            flags |= UART_CONFIG_IRQ;
        if (uart_console(port))
            console_lock();
        port->ops->config_port(port, flags);
        if (uart_console(port))
            console_unlock();
    }

    if (port->type != PORT_UNKNOWN) {
        unsigned long irqflags;

        uart_report_port(drv, port);

        // The first hardware set-up of the console's port runs under the
        // console lock, so printing waits for it.
        if (uart_console(port))
            console_lock();
        uart_change_pm(state, UART_PM_STATE_ON);

        uart_port_lock_irqsave(port, irqflags);
        port->mctrl &= TIOCM_DTR;
        if (!(port->rs485.flags & SER_RS485_ENABLED))
            port->ops->set_mctrl(port, port->mctrl);
        uart_port_unlock_irqrestore(port, irqflags);

        uart_rs485_config(port);

        if (uart_console(port))
            console_unlock();

        if (port->cons && !console_is_registered(port->cons))
            register_console(port->cons);

        if (!uart_console(port))
            uart_change_pm(state, UART_PM_STATE_OFF);
    }
}

int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state;
    struct tty_port *port;
    int ret = 0;
    struct device *tty_dev;
    int num_groups;

    if (uport->line >= (unsigned)drv->nr)
        return -EINVAL;

    state = drv->state + uport->line;
    port = &state->port;

    guard<struct mutex> g(&port->mutex);
    if (state->uart_port)
        return -EINVAL;

    // Attach: the attachment itself holds one reference.
    atomic_set(&state->refcount, 1);
    init_waitqueue_head(&state->remove_wait);
    state->uart_port = uport;
    uport->state = state;

    state->pm_state = UART_PM_STATE_UNDEFINED;
    uport->cons = drv->cons;
    uport->minor = drv->tty_driver->minor_start + uport->line;
    uport->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name, drv->tty_driver->name_base + uport->line);
    if (!uport->name) {
        state->uart_port = nullptr;
        uport->state = nullptr;
        return -ENOMEM;
    }

    // The console's set-up initialised the lock of a registered console's
    // port already.
    if (!uart_console(uport) || !console_is_registered(uport->cons))
        spin_lock_init(&uport->lock);

    if (uport->cons && uport->dev)
        of_console_check(serial_dev_of_node(uport->dev), (char *)uport->cons->name, uport->line);

    tty_port_link_device(port, drv->tty_driver, uport->line);
    uart_configure_port(drv, state, uport);

    port->console = uart_console(uport);

    num_groups = 2;
    if (uport->attr_group)
        num_groups++;
    uport->tty_groups = (const struct attribute_group **)kcalloc(num_groups, sizeof(*uport->tty_groups), GFP_KERNEL);
    if (!uport->tty_groups)
        return -ENOMEM;
    uport->tty_groups[0] = uport->attr_group;

    tty_dev = tty_port_register_device_attr_serdev(port, drv->tty_driver, uport->line, uport->dev, uport->dev,
                                                   uport, uport->tty_groups);
    if (IS_ERR(tty_dev))
        pr_err("Cannot register tty device on line %d\n", uport->line);
    return ret;
}

// Removing a port that is not the attached one only logs: tearing it down
// would pull the line from under the port that owns it.
void serial_core_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    struct uart_port *uart_port;
    struct tty_struct *tty;

    mutex_lock(&port->mutex);
    uart_port = uart_port_check(state);
    if (uart_port != uport) {
        pr_alert("Removing wrong port: %p != %p\n", uart_port, uport);
        mutex_unlock(&port->mutex);
        return;
    }
    mutex_unlock(&port->mutex);

    tty_port_unregister_device(port, drv->tty_driver, uport->line);

    tty = tty_port_tty_get(port);
    if (tty) {
        tty_vhangup(port->tty);
        tty_kref_put(tty);
    }

    if (uart_console(uport))
        unregister_console(uport->cons);

    if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
        uport->ops->release_port(uport);
    kfree(uport->tty_groups);
    kfree(uport->name);
    uport->tty_groups = nullptr;
    uport->name = nullptr;

    uport->type = PORT_UNKNOWN;
    uport->port_dev = nullptr;

    mutex_lock(&port->mutex);
    WARN_ON(atomic_dec_return(&state->refcount) < 0);
    wait_event(state->remove_wait, !atomic_read(&state->refcount));
    state->uart_port = nullptr;
    mutex_unlock(&port->mutex);
}

bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2)
{
    if (port1->iotype != port2->iotype)
        return false;

    switch (port1->iotype) {
    case UART_IO_PORT:
        return port1->iobase == port2->iobase;
    case UART_IO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UART_IO_MMIO:
    case UART_IO_MMIO16:
    case UART_IO_MMIO32:
    case UART_IO_MMIO32BE:
    case UART_IO_MMIO_ALT4:
    case UART_IO_MMIO_ALT5:
        return port1->mapbase == port2->mapbase;
    }
    return false;
}

int serial_core_register_port(struct uart_driver *drv, struct uart_port *port)
{
    int ret;

    guard<struct mutex> g(&port_mutex);
    port->flags |= UPF_PORT_DEAD;
    ret = serial_base_port_register(drv, port);
    if (ret)
        return ret;
    ret = serial_core_add_one_port(drv, port);
    if (ret) {
        serial_base_port_unregister(drv, port);
        return ret;
    }
    port->flags &= ~UPF_PORT_DEAD;
    return 0;
}

void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
    guard<struct mutex> g(&port_mutex);
    port->flags |= UPF_PORT_DEAD;
    serial_core_remove_one_port(drv, port);
    serial_base_port_unregister(drv, port);
}

int serial_ctrl_register_port(struct uart_driver *drv, struct uart_port *port)
{
    return serial_core_register_port(drv, port);
}

void serial_ctrl_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
    serial_core_unregister_port(drv, port);
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    return serial_ctrl_register_port(drv, uport);
}

void uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    serial_ctrl_unregister_port(drv, uport);
}
