// ARM PrimeCell PL011 UART driver: ports found on the AMBA bus, driven by
// receive and transmit interrupts, with the "ttyAMA" console. The early
// console's write path is in amba-pl011.cpp.
#include <norix/serial_core.h>
#include <norix/tty.h>
#include <norix/amba/bus.h>
#include <norix/device.h>
#include <norix/clk.h>
#include <norix/console.h>
#include <norix/interrupt.h>
#include <norix/irqnr.h>
#include <norix/of.h>
#include <norix/delay.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <asm/io.h>
#include "serial_base.h"
#include "amba-pl011.h"

#define UART_NR 14
#define SERIAL_AMBA_MAJOR 204
#define SERIAL_AMBA_MINOR 64
#define SERIAL_AMBA_NR UART_NR
#define AMBA_ISR_PASS_LIMIT 256
#define UART_DUMMY_DR_RX (1 << 16)


static const u16 pl011_qz_offsets[REG_ARRAY_SIZE] = {
    [REG_DR] = 0x00,       [REG_QZ_DMAWM] = 0x08,  [REG_QZ_TIMEOUT] = 0x0c, [REG_FR] = 0x18,
    [REG_LCRH_RX] = 0x1c,  [REG_LCRH_TX] = 0x2c,   [REG_IBRD] = 0x24,       [REG_FBRD] = 0x28,
    [REG_CR] = 0x30,       [REG_IFLS] = 0x34,      [REG_IMSC] = 0x38,       [REG_RIS] = 0x3c,
    [REG_MIS] = 0x40,      [REG_ICR] = 0x44,       [REG_DMACR] = 0x48,      [REG_QZ_XFCR] = 0x50,
    [REG_QZ_XON1] = 0x54,  [REG_QZ_XON2] = 0x58,   [REG_QZ_XOFF1] = 0x5c,   [REG_QZ_XOFF2] = 0x60,
    [REG_QZ_ITCR] = 0x80,  [REG_QZ_ITIP] = 0x84,   [REG_QZ_ABCR] = 0x100,   [REG_QZ_ABIMSC] = 0x15c,
};

// Register bits.
#define UART01x_DR_FE 0x100
#define UART01x_DR_PE 0x200
#define UART01x_DR_BE 0x400
#define UART01x_DR_OE 0x800
#define UART011_DR_ERROR (UART01x_DR_OE | UART01x_DR_BE | UART01x_DR_PE | UART01x_DR_FE)
#define UART01x_FR_CTS 0x001
#define UART01x_FR_DSR 0x002
#define UART01x_FR_DCD 0x004
#define UART01x_FR_RXFE 0x010
#define UART011_FR_RI 0x100
#define UART01x_FR_MODEM_ANY (UART01x_FR_DCD | UART01x_FR_DSR | UART01x_FR_CTS)
#define UART01x_LCRH_BRK 0x01
#define UART01x_LCRH_PEN 0x02
#define UART01x_LCRH_EPS 0x04
#define UART01x_LCRH_STP2 0x08
#define UART01x_LCRH_FEN 0x10
#define UART01x_LCRH_WLEN_5 0x00
#define UART01x_LCRH_WLEN_6 0x20
#define UART01x_LCRH_WLEN_7 0x40
#define UART01x_LCRH_WLEN_8 0x60
#define UART011_LCRH_SPS 0x80
#define UART01x_CR_UARTEN 0x0001
#define UART011_CR_OVSFACT 0x0008
#define UART011_CR_LBE 0x0080
#define UART011_CR_TXE 0x0100
#define UART011_CR_RXE 0x0200
#define UART011_CR_DTR 0x0400
#define UART011_CR_RTS 0x0800
#define UART011_CR_OUT1 0x1000
#define UART011_CR_OUT2 0x2000
#define UART011_CR_RTSEN 0x4000
#define UART011_CR_CTSEN 0x8000
#define UART011_RIMIM (1 << 0)
#define UART011_CTSMIM (1 << 1)
#define UART011_DCDMIM (1 << 2)
#define UART011_DSRMIM (1 << 3)
#define UART011_RXIM (1 << 4)
#define UART011_TXIM (1 << 5)
#define UART011_RTIM (1 << 6)
#define UART011_FEIM (1 << 7)
#define UART011_PEIM (1 << 8)
#define UART011_BEIM (1 << 9)
#define UART011_OEIM (1 << 10)
#define UART011_IFLS_RX4_8 (2 << 3)
#define UART011_IFLS_TX4_8 (2 << 0)
#define UART011_IFLS_RX_HALF (5 << 3)
#define UART011_IFLS_TX_HALF (5 << 0)

struct vendor_data {
    const u16 *reg_offset;
    unsigned int ifls;
    unsigned int fr_busy;
    unsigned int fr_dsr;
    unsigned int fr_cts;
    unsigned int fr_ri;
    unsigned int inv_fr;
    bool access_32b;
    bool oversampling;
    bool dma_threshold;
    bool cts_event_workaround;
    bool always_enabled;
    bool fixed_options;
    unsigned int (*get_fifosize)(struct amba_device *dev);
};

static unsigned int get_fifosize_arm(struct amba_device *dev) { return amba_rev(dev) < 3 ? 16 : 32; }

static unsigned int get_fifosize_qz(struct amba_device *dev) { return 64; }

static const struct vendor_data vendor_arm = {
    .reg_offset = pl011_std_offsets,
    .ifls = UART011_IFLS_RX4_8 | UART011_IFLS_TX4_8,
    .fr_busy = UART01x_FR_BUSY,
    .fr_dsr = UART01x_FR_DSR,
    .fr_cts = UART01x_FR_CTS,
    .fr_ri = UART011_FR_RI,
    .get_fifosize = get_fifosize_arm,
};

static const struct vendor_data vendor_qz = {
    .reg_offset = pl011_qz_offsets,
    .ifls = UART011_IFLS_RX_HALF | UART011_IFLS_TX_HALF,
    .fr_busy = UART01x_FR_BUSY,
    .fr_dsr = UART01x_FR_DSR,
    .fr_cts = UART01x_FR_CTS,
    .fr_ri = UART011_FR_RI,
    .oversampling = true,
    .dma_threshold = true,
    .cts_event_workaround = true,
    .get_fifosize = get_fifosize_qz,
};

struct uart_amba_port {
    struct uart_port port;
    const u16 *reg_offset;
    struct clk *clk;
    const struct vendor_data *vendor;
    unsigned int dmacr;
    unsigned int im;
    unsigned int old_status;
    unsigned int fifosize;
    unsigned int fixed_baud;
    char type[12];
    bool rs485_tx_started;
    unsigned int rs485_tx_drain_interval;
    bool using_tx_dma;
    bool using_rx_dma;
};

static struct uart_amba_port *amba_ports[UART_NR];

static inline struct uart_amba_port *to_uap(struct uart_port *port)
{
    return container_of(port, struct uart_amba_port, port);
}

static unsigned int pl011_reg_to_offset(const struct uart_amba_port *uap, unsigned int reg)
{
    return uap->reg_offset[reg];
}

static unsigned int pl011_read(const struct uart_amba_port *uap, unsigned int reg)
{
    void *addr = uap->port.membase + pl011_reg_to_offset(uap, reg);
    return (uap->port.iotype == UART_IO_MMIO32) ? readl_relaxed(addr) : readw_relaxed(addr);
}

static void pl011_write(unsigned int val, const struct uart_amba_port *uap, unsigned int reg)
{
    void *addr = uap->port.membase + pl011_reg_to_offset(uap, reg);
    if (uap->port.iotype == UART_IO_MMIO32)
        writel_relaxed(val, addr);
    else
        writew_relaxed(val, addr);
}

static bool pl011_split_lcrh(const struct uart_amba_port *uap)
{
    return pl011_reg_to_offset(uap, REG_LCRH_RX) != pl011_reg_to_offset(uap, REG_LCRH_TX);
}

// Reads the FIFO into the flip buffer; returns the characters read.
static int pl011_fifo_to_tty(struct uart_amba_port *uap)
{
    unsigned int ch, fifotaken;
    int sysrq;
    u16 status;
    u8 flag;

    for (fifotaken = 0; fifotaken != 256; fifotaken++) {
        status = pl011_read(uap, REG_FR);
        if (status & UART01x_FR_RXFE)
            break;

        // Take chars from the FIFO and update status.
        ch = pl011_read(uap, REG_DR) | UART_DUMMY_DR_RX;
        flag = TTY_NORMAL;
        uap->port.icount.rx++;

        if (unlikely(ch & UART011_DR_ERROR)) {
            if (ch & UART01x_DR_BE) {
                ch &= ~(UART01x_DR_FE | UART01x_DR_PE);
                uap->port.icount.brk++;
                if (uart_handle_break(&uap->port))
                    continue;
            } else if (ch & UART01x_DR_PE) {
                uap->port.icount.parity++;
            } else if (ch & UART01x_DR_FE) {
                uap->port.icount.frame++;
            }
            if (ch & UART01x_DR_OE)
                uap->port.icount.overrun++;

            ch &= uap->port.read_status_mask;

            if (ch & UART01x_DR_BE)
                flag = TTY_BREAK;
            else if (ch & UART01x_DR_PE)
                flag = TTY_PARITY;
            else if (ch & UART01x_DR_FE)
                flag = TTY_FRAME;
        }

        sysrq = uart_prepare_sysrq_char(&uap->port, ch & 255);
        if (!sysrq)
            uart_insert_char(&uap->port, ch, UART01x_DR_OE, ch, flag);
    }
    return fifotaken;
}

static void pl011_rs485_tx_stop(struct uart_amba_port *uap)
{
    // Twice the FIFO plus one character times at most.
    const int MAX_TX_DRAIN_ITERS = uap->port.fifosize * 2;
    struct uart_port *port = &uap->port;
    int i = 0;
    u32 cr;

    while (!(((pl011_read(uap, REG_FR) ^ uap->vendor->inv_fr) & (uap->vendor->fr_busy | UART01x_FR_TXFF)) == 0)) {
        if (i > MAX_TX_DRAIN_ITERS) {
            dev_warn(port->dev, "timeout while draining hardware tx queue\n");
            break;
        }
        udelay(uap->rs485_tx_drain_interval);
        i++;
    }

    if (port->rs485.delay_rts_after_send)
        mdelay(port->rs485.delay_rts_after_send);

    cr = pl011_read(uap, REG_CR);
    if (port->rs485.flags & SER_RS485_RTS_AFTER_SEND)
        cr &= ~UART011_CR_RTS;
    else
        cr |= UART011_CR_RTS;

    // Disable the transmitter and reenable the receiver.
    cr &= ~UART011_CR_TXE;
    cr |= UART011_CR_RXE;
    pl011_write(cr, uap, REG_CR);

    uap->rs485_tx_started = false;
}

static void pl011_stop_tx(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);

    uap->im &= ~UART011_TXIM;
    pl011_write(uap->im, uap, REG_IMSC);
    if ((port->rs485.flags & SER_RS485_ENABLED) && uap->rs485_tx_started)
        pl011_rs485_tx_stop(uap);
}

static bool pl011_tx_char(struct uart_amba_port *uap, unsigned char c, bool from_irq)
{
    if (unlikely(!from_irq) && pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
        return false; // unable to transmit character

    pl011_write(c, uap, REG_DR);
    uap->port.icount.tx++;
    return true;
}

// Returns true if the transmit interrupt should stay enabled.
static bool pl011_tx_chars(struct uart_amba_port *uap, bool from_irq)
{
    struct circ_buf *xmit = &uap->port.state->xmit;
    int count = uap->fifosize >> 1;

    if (uap->port.x_char) {
        if (!pl011_tx_char(uap, uap->port.x_char, from_irq))
            return true;
        uap->port.x_char = 0;
        --count;
    }
    if (CIRC_CNT(xmit->head, xmit->tail, UART_XMIT_SIZE) == 0 || uart_tx_stopped(&uap->port)) {
        pl011_stop_tx(&uap->port);
        return false;
    }

    do {
        if (likely(from_irq) && count-- == 0)
            break;
        if (!pl011_tx_char(uap, xmit->buf[xmit->tail], from_irq))
            break;
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
    } while (CIRC_CNT(xmit->head, xmit->tail, UART_XMIT_SIZE) != 0);

    if (CIRC_CNT(xmit->head, xmit->tail, UART_XMIT_SIZE) < WAKEUP_CHARS)
        uart_write_wakeup(&uap->port);

    if (CIRC_CNT(xmit->head, xmit->tail, UART_XMIT_SIZE) == 0) {
        pl011_stop_tx(&uap->port);
        return false;
    }
    return true;
}

static void pl011_rs485_tx_start(struct uart_amba_port *uap)
{
    struct uart_port *port = &uap->port;
    u32 cr;

    cr = pl011_read(uap, REG_CR);
    cr |= UART011_CR_TXE;
    // Disable the receiver unless it listens while sending.
    if (!(port->rs485.flags & SER_RS485_RX_DURING_TX))
        cr &= ~UART011_CR_RXE;
    if (port->rs485.flags & SER_RS485_RTS_ON_SEND)
        cr &= ~UART011_CR_RTS;
    else
        cr |= UART011_CR_RTS;
    pl011_write(cr, uap, REG_CR);

    if (port->rs485.delay_rts_before_send)
        mdelay(port->rs485.delay_rts_before_send);

    uap->rs485_tx_started = true;
}

static void pl011_start_tx(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);

    if ((uap->port.rs485.flags & SER_RS485_ENABLED) && !uap->rs485_tx_started)
        pl011_rs485_tx_start(uap);

    if (pl011_tx_chars(uap, false)) {
        uap->im |= UART011_TXIM;
        pl011_write(uap->im, uap, REG_IMSC);
    }
}

static void pl011_stop_rx(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);

    uap->im &= ~(UART011_RXIM | UART011_RTIM | UART011_FEIM | UART011_PEIM | UART011_BEIM | UART011_OEIM);
    pl011_write(uap->im, uap, REG_IMSC);
}

static void pl011_throttle_rx(struct uart_port *port)
{
    unsigned long flags;

    uart_port_lock_irqsave(port, flags);
    pl011_stop_rx(port);
    uart_port_unlock_irqrestore(port, flags);
}

static void pl011_unthrottle_rx(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);
    unsigned long flags;

    uart_port_lock_irqsave(&uap->port, flags);
    uap->im = UART011_RTIM;
    if (!uap->using_rx_dma)
        uap->im |= UART011_RXIM;
    pl011_write(uap->im, uap, REG_IMSC);
    uart_port_unlock_irqrestore(&uap->port, flags);
}

static void pl011_enable_ms(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);

    uap->im |= UART011_RIMIM | UART011_CTSMIM | UART011_DCDMIM | UART011_DSRMIM;
    pl011_write(uap->im, uap, REG_IMSC);
}

static void pl011_modem_status(struct uart_amba_port *uap)
{
    unsigned int status, delta;

    status = pl011_read(uap, REG_FR) & UART01x_FR_MODEM_ANY;

    delta = status ^ uap->old_status;
    uap->old_status = status;
    if (!delta)
        return;

    if (delta & UART01x_FR_DCD)
        uart_handle_dcd_change(&uap->port, status & UART01x_FR_DCD);
    if (delta & uap->vendor->fr_dsr)
        uap->port.icount.dsr++;
    if (delta & uap->vendor->fr_cts)
        uart_handle_cts_change(&uap->port, status & uap->vendor->fr_cts);

    wake_up_interruptible(&uap->port.state->port.delta_msr_wait);
}

static irqreturn_t pl011_int(int irq, void *dev_id)
{
    struct uart_amba_port *uap = (struct uart_amba_port *)dev_id;
    unsigned long flags;
    unsigned int status, pass_counter = AMBA_ISR_PASS_LIMIT;
    int handled = 0;

    uart_port_lock_irqsave(&uap->port, flags);
    status = pl011_read(uap, REG_RIS) & uap->im;
    if (status) {
        do {
            if (uap->vendor->cts_event_workaround)
                pl011_write(0x00, uap, REG_ICR);
            pl011_write(status & ~(UART011_TXIM | UART011_RTIM | UART011_RXIM), uap, REG_ICR);

            if (status & (UART011_RTIM | UART011_RXIM)) {
                pl011_fifo_to_tty(uap);
                // Pushing may end in the discipline: not under the lock.
                uart_port_unlock_irqrestore(&uap->port, flags);
                tty_flip_buffer_push(&uap->port.state->port);
                uart_port_lock_irqsave(&uap->port, flags);
            }
            if (status & (UART011_DSRMIM | UART011_DCDMIM | UART011_CTSMIM | UART011_RIMIM))
                pl011_modem_status(uap);
            if (status & UART011_TXIM)
                pl011_tx_chars(uap, true);

            if (pass_counter-- == 0)
                break;

            status = pl011_read(uap, REG_RIS) & uap->im;
        } while (status != 0);
        handled = 1;
    }
    uart_unlock_and_check_sysrq_irqrestore(&uap->port, flags);
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

static unsigned int pl011_tx_empty(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);
    // Allow feature register bits to be inverted to work around errata.
    unsigned int status = pl011_read(uap, REG_FR) ^ uap->vendor->inv_fr;

    return status & (uap->vendor->fr_busy | UART01x_FR_TXFF) ? 0 : TIOCSER_TEMT;
}

static void pl011_maybe_set_bit(bool cond, unsigned int *ptr, unsigned int mask)
{
    if (cond)
        *ptr |= mask;
}

static unsigned int pl011_get_mctrl(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);
    unsigned int result = 0;
    unsigned int status = pl011_read(uap, REG_FR);

    pl011_maybe_set_bit(status & UART01x_FR_DCD, &result, TIOCM_CAR);
    pl011_maybe_set_bit(status & uap->vendor->fr_dsr, &result, TIOCM_DSR);
    pl011_maybe_set_bit(status & uap->vendor->fr_cts, &result, TIOCM_CTS);
    pl011_maybe_set_bit(status & uap->vendor->fr_ri, &result, TIOCM_RNG);
    return result;
}

static void pl011_assign_bit(bool cond, unsigned int *ptr, unsigned int mask)
{
    if (cond)
        *ptr |= mask;
    else
        *ptr &= ~mask;
}

static void pl011_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
    struct uart_amba_port *uap = to_uap(port);
    unsigned int cr;

    cr = pl011_read(uap, REG_CR);

    pl011_assign_bit(mctrl & TIOCM_RTS, &cr, UART011_CR_RTS);
    pl011_assign_bit(mctrl & TIOCM_DTR, &cr, UART011_CR_DTR);
    pl011_assign_bit(mctrl & TIOCM_OUT1, &cr, UART011_CR_OUT1);
    pl011_assign_bit(mctrl & TIOCM_OUT2, &cr, UART011_CR_OUT2);
    pl011_assign_bit(mctrl & TIOCM_LOOP, &cr, UART011_CR_LBE);

    if (port->status & UPSTAT_HW_RTS) {
        // We need to disable auto-RTS if we want to turn RTS off.
        pl011_assign_bit(mctrl & TIOCM_RTS, &cr, UART011_CR_RTSEN);
    }
    pl011_write(cr, uap, REG_CR);
}

static void pl011_break_ctl(struct uart_port *port, int break_state)
{
    struct uart_amba_port *uap = to_uap(port);
    unsigned long flags;
    unsigned int lcr_h;

    uart_port_lock_irqsave(&uap->port, flags);
    lcr_h = pl011_read(uap, REG_LCRH_TX);
    if (break_state == -1)
        lcr_h |= UART01x_LCRH_BRK;
    else
        lcr_h &= ~UART01x_LCRH_BRK;
    pl011_write(lcr_h, uap, REG_LCRH_TX);
    uart_port_unlock_irqrestore(&uap->port, flags);
}

static int pl011_hwinit(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);
    int retval;

    retval = clk_prepare_enable(uap->clk);
    if (retval)
        return retval;

    uap->port.uartclk = clk_get_rate(uap->clk);

    // Clear pending error and receive interrupts.
    pl011_write(UART011_OEIM | UART011_BEIM | UART011_PEIM | UART011_FEIM | UART011_RTIM | UART011_RXIM, uap,
                REG_ICR);

    // Save the interrupt mask: the console may be using the port.
    uap->im = pl011_read(uap, REG_IMSC);
    pl011_write(UART011_RTIM | UART011_RXIM, uap, REG_IMSC);
    return 0;
}

static void pl011_write_lcr_h(struct uart_amba_port *uap, unsigned int lcr_h)
{
    pl011_write(lcr_h, uap, REG_LCRH_RX);
    if (pl011_split_lcrh(uap)) {
        int i;
        // Wait ten register writes before the transmit line control.
        for (i = 0; i < 10; ++i)
            pl011_write(0xff, uap, REG_MIS);
        pl011_write(lcr_h, uap, REG_LCRH_TX);
    }
}

static int pl011_allocate_irq(struct uart_amba_port *uap)
{
    pl011_write(uap->im, uap, REG_IMSC);
    return request_irq(uap->port.irq, pl011_int, IRQF_SHARED, "uart-pl011", uap);
}

static void pl011_enable_interrupts(struct uart_amba_port *uap)
{
    unsigned long flags;
    unsigned int i;

    uart_port_lock_irqsave(&uap->port, flags);

    // Clear out any spuriously appearing RX interrupts.
    pl011_write(UART011_RTIM | UART011_RXIM, uap, REG_ICR);

    // RXIS is asserted only when the FIFO passes its level: drain what is
    // there now, or the interrupt never comes.
    for (i = 0; i < uap->fifosize * 2; ++i) {
        if (pl011_read(uap, REG_FR) & UART01x_FR_RXFE)
            break;
        pl011_read(uap, REG_DR);
    }

    uap->im = UART011_RTIM;
    if (!uap->using_rx_dma)
        uap->im |= UART011_RXIM;
    pl011_write(uap->im, uap, REG_IMSC);
    uart_port_unlock_irqrestore(&uap->port, flags);
}

static int pl011_startup(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);
    unsigned int cr;
    int retval;

    retval = pl011_hwinit(port);
    if (retval)
        goto clk_dis;

    retval = pl011_allocate_irq(uap);
    if (retval)
        goto clk_dis;

    pl011_write(uap->vendor->ifls, uap, REG_IFLS);

    uart_port_lock_irq(&uap->port);
    cr = pl011_read(uap, REG_CR);
    cr &= UART011_CR_RTS | UART011_CR_DTR;
    cr |= UART01x_CR_UARTEN | UART011_CR_RXE;
    if (!(port->rs485.flags & SER_RS485_ENABLED))
        cr |= UART011_CR_TXE;
    pl011_write(cr, uap, REG_CR);
    uart_port_unlock_irq(&uap->port);

    // Initialise the modem change detection.
    uap->old_status = pl011_read(uap, REG_FR) & UART01x_FR_MODEM_ANY;

    pl011_enable_interrupts(uap);
    return 0;

clk_dis:
    clk_disable_unprepare(uap->clk);
    return retval;
}

static void pl011_shutdown_channel(struct uart_amba_port *uap, unsigned int lcrh)
{
    unsigned long val;

    val = pl011_read(uap, lcrh);
    val &= ~(UART01x_LCRH_BRK | UART01x_LCRH_FEN);
    pl011_write(val, uap, lcrh);
}

static void pl011_disable_uart(struct uart_amba_port *uap)
{
    unsigned int cr;

    uap->port.status &= ~(UPSTAT_HW_CTS | UPSTAT_HW_RTS);
    uart_port_lock_irq(&uap->port);
    cr = pl011_read(uap, REG_CR);
    cr &= UART011_CR_RTS | UART011_CR_DTR;
    cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
    pl011_write(cr, uap, REG_CR);
    uart_port_unlock_irq(&uap->port);

    // Disable break condition and FIFOs.
    pl011_shutdown_channel(uap, REG_LCRH_RX);
    if (pl011_split_lcrh(uap))
        pl011_shutdown_channel(uap, REG_LCRH_TX);
}

static void pl011_disable_interrupts(struct uart_amba_port *uap)
{
    uart_port_lock_irq(&uap->port);
    uap->im = 0;
    pl011_write(uap->im, uap, REG_IMSC);
    pl011_write(0xffff, uap, REG_ICR);
    uart_port_unlock_irq(&uap->port);
}

static void pl011_shutdown(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);

    pl011_disable_interrupts(uap);

    if ((port->rs485.flags & SER_RS485_ENABLED) && uap->rs485_tx_started)
        pl011_rs485_tx_stop(uap);

    free_irq(uap->port.irq, uap);
    pl011_disable_uart(uap);

    // Shut down the clock producer.
    clk_disable_unprepare(uap->clk);
    if (uap->port.ops->flush_buffer)
        uap->port.ops->flush_buffer(port);
}

static void pl011_setup_status_masks(struct uart_port *port, struct ktermios *termios)
{
    port->read_status_mask = UART01x_DR_OE | 255;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART01x_DR_FE | UART01x_DR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART01x_DR_BE;

    // Characters to ignore.
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART01x_DR_FE | UART01x_DR_PE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART01x_DR_BE;
        // Overruns are ignored too when parity errors are.
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART01x_DR_OE;
    }

    // Ignore all characters if CREAD is not set.
    if ((termios->c_cflag & CREAD) == 0)
        port->ignore_status_mask |= UART_DUMMY_DR_RX;
}

static void pl011_set_termios(struct uart_port *port, struct ktermios *termios, const struct ktermios *old)
{
    struct uart_amba_port *uap = to_uap(port);
    unsigned int lcr_h, old_cr;
    unsigned long flags;
    unsigned int baud, quot, clkdiv;
    unsigned int bits;

    if (uap->vendor->oversampling)
        clkdiv = 8;
    else
        clkdiv = 16;

    // Ask the core to calculate the divisor for us.
    baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / clkdiv);

    if (baud > port->uartclk / 16)
        quot = DIV_ROUND_CLOSEST(port->uartclk * 8, baud);
    else
        quot = DIV_ROUND_CLOSEST(port->uartclk * 4, baud);

    switch (termios->c_cflag & CSIZE) {
    case CS5:
        lcr_h = UART01x_LCRH_WLEN_5;
        break;
    case CS6:
        lcr_h = UART01x_LCRH_WLEN_6;
        break;
    case CS7:
        lcr_h = UART01x_LCRH_WLEN_7;
        break;
    default: // CS8
        lcr_h = UART01x_LCRH_WLEN_8;
        break;
    }
    if (termios->c_cflag & CSTOPB)
        lcr_h |= UART01x_LCRH_STP2;
    if (termios->c_cflag & PARENB) {
        lcr_h |= UART01x_LCRH_PEN;
        if (!(termios->c_cflag & PARODD))
            lcr_h |= UART01x_LCRH_EPS;
        if (termios->c_cflag & CMSPAR)
            lcr_h |= UART011_LCRH_SPS;
    }
    if (uap->fifosize > 1)
        lcr_h |= UART01x_LCRH_FEN;

    bits = tty_get_frame_size(termios->c_cflag);

    uart_port_lock_irqsave(port, flags);

    // Update the per-port timeout.
    uart_update_timeout(port, termios->c_cflag, baud);

    // The RS-485 drain poll waits one character time between tries.
    uap->rs485_tx_drain_interval = DIV_ROUND_UP(bits * 1000 * 1000, baud);

    pl011_setup_status_masks(port, termios);

    if ((port->flags & UPF_HARD_PPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL))
        pl011_enable_ms(port);

    if (port->rs485.flags & SER_RS485_ENABLED)
        termios->c_cflag &= ~CRTSCTS;

    old_cr = pl011_read(uap, REG_CR);

    if (termios->c_cflag & CRTSCTS) {
        if (old_cr & UART011_CR_RTS)
            old_cr |= UART011_CR_RTSEN;
        old_cr |= UART011_CR_CTSEN;
        port->status |= UPSTAT_HW_CTS | UPSTAT_HW_RTS;
    } else {
        old_cr &= ~(UART011_CR_CTSEN | UART011_CR_RTSEN);
        port->status &= ~(UPSTAT_HW_CTS | UPSTAT_HW_RTS);
    }

    if (uap->vendor->oversampling) {
        if (baud > port->uartclk / 16)
            old_cr |= UART011_CR_OVSFACT;
        else
            old_cr &= ~UART011_CR_OVSFACT;
    }

    // The maker's variant needs a lower divisor at 3 Mbaud and above.
    if (uap->vendor->oversampling) {
        if (baud >= 3000000 && baud < 3250000 && quot > 1)
            quot -= 1;
        else if (baud > 3250000 && quot > 2)
            quot -= 2;
    }
    // Set baud rate.
    pl011_write(quot & 0x3f, uap, REG_FBRD);
    pl011_write(quot >> 6, uap, REG_IBRD);

    // The line control must follow the baud registers to latch them.
    pl011_write_lcr_h(uap, lcr_h);

    // Receive was disabled by pl011_disable_uart during shutdown.
    old_cr |= UART011_CR_RXE;
    pl011_write(old_cr, uap, REG_CR);

    uart_port_unlock_irqrestore(port, flags);
}

static const char *pl011_type(struct uart_port *port)
{
    struct uart_amba_port *uap = to_uap(port);
    return uap->port.type == PORT_AMBA ? uap->type : nullptr;
}

static void pl011_config_port(struct uart_port *port, int flags)
{
    if (flags & UART_CONFIG_TYPE)
        port->type = PORT_AMBA;
}

static int pl011_verify_port(struct uart_port *port, struct serial_struct *ser)
{
    int ret = 0;

    if (ser->type != PORT_UNKNOWN && ser->type != PORT_AMBA)
        ret = -EINVAL;
    if (ser->irq < 0 || ser->irq >= NR_IRQS)
        ret = -EINVAL;
    if (ser->baud_base < 9600)
        ret = -EINVAL;
    if (port->mapbase != (resource_size_t)ser->iomem_base)
        ret = -EINVAL;
    return ret;
}

static int pl011_rs485_config(struct uart_port *port, struct ktermios *termios, struct serial_rs485 *rs485)
{
    struct uart_amba_port *uap = to_uap(port);

    if (port->rs485.flags & SER_RS485_ENABLED)
        pl011_rs485_tx_stop(uap);

    // Make sure auto RTS is disabled.
    if (rs485->flags & SER_RS485_ENABLED) {
        u32 cr = pl011_read(uap, REG_CR);

        cr &= ~UART011_CR_RTSEN;
        pl011_write(cr, uap, REG_CR);
        port->status &= ~UPSTAT_HW_RTS;
    }
    return 0;
}

static const struct uart_ops amba_pl011_pops = {
    .tx_empty = pl011_tx_empty,
    .set_mctrl = pl011_set_mctrl,
    .get_mctrl = pl011_get_mctrl,
    .stop_tx = pl011_stop_tx,
    .start_tx = pl011_start_tx,
    .throttle = pl011_throttle_rx,
    .unthrottle = pl011_unthrottle_rx,
    .stop_rx = pl011_stop_rx,
    .enable_ms = pl011_enable_ms,
    .break_ctl = pl011_break_ctl,
    .startup = pl011_startup,
    .shutdown = pl011_shutdown,
    .set_termios = pl011_set_termios,
    .type = pl011_type,
    .config_port = pl011_config_port,
    .verify_port = pl011_verify_port,
};

static void pl011_console_putchar(struct uart_port *port, unsigned char ch)
{
    struct uart_amba_port *uap = to_uap(port);

    while (pl011_read(uap, REG_FR) & UART01x_FR_TXFF)
        cpu_relax();
    pl011_write(ch, uap, REG_DR);
}

// Kernel messages, also from interrupt handlers: the port lock is taken
// with interrupts off, so an interrupt on this CPU cannot find it held; a
// printing oops only tries it.
static void pl011_console_write(struct console *co, const char *s, unsigned int count)
{
    struct uart_amba_port *uap = amba_ports[co->index];
    unsigned int old_cr = 0, new_cr;
    unsigned long flags;
    int locked = 1;

    clk_enable(uap->clk);

    local_irq_save(flags);
    if (uap->port.sysrq)
        locked = 0;
    else if (oops_in_progress)
        locked = spin_trylock(&uap->port.lock);
    else
        spin_lock(&uap->port.lock);

    // First save the CR then disable the interrupts.
    if (!uap->vendor->always_enabled) {
        old_cr = pl011_read(uap, REG_CR);
        new_cr = old_cr & ~UART011_CR_CTSEN;
        new_cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
        pl011_write(new_cr, uap, REG_CR);
    }

    uart_console_write(&uap->port, s, count, pl011_console_putchar);

    // Finally, wait for the transmitter to become empty and restore the
    // CR.
    while ((pl011_read(uap, REG_FR) ^ uap->vendor->inv_fr) & uap->vendor->fr_busy)
        cpu_relax();
    if (!uap->vendor->always_enabled)
        pl011_write(old_cr, uap, REG_CR);

    if (locked)
        spin_unlock(&uap->port.lock);
    local_irq_restore(flags);

    clk_disable(uap->clk);
}

static void pl011_console_get_options(struct uart_amba_port *uap, int *baud, int *parity, int *bits)
{
    unsigned int lcr_h, ibrd, fbrd;

    if (!(pl011_read(uap, REG_CR) & UART01x_CR_UARTEN))
        return;

    lcr_h = pl011_read(uap, REG_LCRH_TX);

    *parity = 'n';
    if (lcr_h & UART01x_LCRH_PEN) {
        if (lcr_h & UART01x_LCRH_EPS)
            *parity = 'e';
        else
            *parity = 'o';
    }

    if ((lcr_h & 0x60) == UART01x_LCRH_WLEN_7)
        *bits = 7;
    else
        *bits = 8;

    ibrd = pl011_read(uap, REG_IBRD);
    fbrd = pl011_read(uap, REG_FBRD);

    if (64 * ibrd + fbrd)
        *baud = uap->port.uartclk * 4 / (64 * ibrd + fbrd);

    if (uap->vendor->oversampling && (pl011_read(uap, REG_CR) & UART011_CR_OVSFACT))
        *baud *= 2;
}

static int pl011_console_setup(struct console *co, char *options)
{
    struct uart_amba_port *uap;
    int baud = 38400;
    int bits = 8;
    int parity = 'n';
    int flow = 'n';
    int ret;

    // An index past the ports selects the first one.
    if (co->index >= UART_NR)
        co->index = 0;
    uap = amba_ports[co->index];
    if (!uap)
        return -ENODEV;

    ret = clk_prepare(uap->clk);
    if (ret)
        return ret;

    uap->port.uartclk = clk_get_rate(uap->clk);

    if (uap->vendor->fixed_options) {
        baud = uap->fixed_baud;
    } else {
        if (options)
            uart_parse_options(options, &baud, &parity, &bits, &flow);
        else
            pl011_console_get_options(uap, &baud, &parity, &bits);
    }

    return uart_set_options(&uap->port, co, baud, parity, bits, flow);
}

// The early console's name and address select the port it hands over to.
static int pl011_console_match(struct console *co, char *name, int idx, char *options)
{
    unsigned char iotype;
    resource_size_t addr;
    int i;

    if ((strcmp(name, "qdf2400_e44") != 0) && (strcmp(name, "pl011") != 0))
        return -ENODEV;

    if (uart_parse_earlycon(options, &iotype, &addr, &options))
        return -ENODEV;

    if (iotype != UART_IO_MMIO32 && iotype != UART_IO_MMIO16 && iotype != UART_IO_MMIO)
        return -ENODEV;

    // Try to match the port specified on the command line.
    for (i = 0; i < (int)ARRAY_SIZE(amba_ports); i++) {
        struct uart_port *port;

        if (!amba_ports[i])
            continue;
        port = &amba_ports[i]->port;
        if (port->mapbase != addr)
            continue;
        co->index = i;
        port->cons = co;
        return pl011_console_setup(co, options);
    }
    return -ENODEV;
}

static struct console amba_console = {
    .name = "ttyAMA",
    .write = pl011_console_write,
    .device = uart_console_device,
    .setup = pl011_console_setup,
    .match = pl011_console_match,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
};

static struct uart_driver amba_reg = {
    .driver_name = "ttyAMA",
    .dev_name = "ttyAMA",
    .major = SERIAL_AMBA_MAJOR,
    .minor = SERIAL_AMBA_MINOR,
    .nr = UART_NR,
    .cons = &amba_console,
};

static int pl011_probe_dt_alias(int index, struct device *dev)
{
    static bool seen_dev_with_alias = false;
    static bool seen_dev_without_alias = false;
    struct device_node *np = dev->of_node;
    int ret = index;

    if (!np)
        return ret;

    ret = of_alias_get_id(np, "serial");
    if (ret < 0) {
        seen_dev_without_alias = true;
        ret = index;
    } else {
        seen_dev_with_alias = true;
        if (ret >= (int)ARRAY_SIZE(amba_ports) || amba_ports[ret] != nullptr) {
            dev_warn(dev, "requested serial port %d  not available.\n", ret);
            ret = index;
        }
    }

    if (seen_dev_with_alias && seen_dev_without_alias)
        dev_warn(dev, "aliased and non-aliased serial devices found in device tree. Serial port enumeration may be "
                      "unpredictable.\n");
    return ret;
}

static void pl011_unregister_port(struct uart_amba_port *uap)
{
    int i;
    bool busy = false;

    for (i = 0; i < (int)ARRAY_SIZE(amba_ports); i++) {
        if (amba_ports[i] == uap)
            amba_ports[i] = nullptr;
        else if (amba_ports[i])
            busy = true;
    }
    if (!busy)
        uart_unregister_driver(&amba_reg);
}

static int pl011_find_free_port(void)
{
    int i;

    for (i = 0; i < (int)ARRAY_SIZE(amba_ports); i++)
        if (amba_ports[i] == nullptr)
            return i;
    return -EBUSY;
}

static int pl011_setup_port(struct device *dev, struct uart_amba_port *uap, struct resource *mmiobase, int index)
{
    void *base;
    int ret;

    base = devm_ioremap_resource(dev, mmiobase);
    if (IS_ERR(base))
        return PTR_ERR(base);

    index = pl011_probe_dt_alias(index, dev);

    uap->port.dev = dev;
    uap->port.mapbase = mmiobase->start;
    uap->port.membase = (unsigned char *)base;
    uap->port.fifosize = uap->fifosize;
    uap->port.has_sysrq = 0;
    uap->port.flags = UPF_AUTOCONFIG_AT_ADD;
    uap->port.line = index;

    ret = uart_get_rs485_mode(&uap->port);
    if (ret)
        return ret;

    amba_ports[index] = uap;
    return 0;
}

static int pl011_register_port(struct uart_amba_port *uap)
{
    int ret, i;

    // Ensure interrupts from this UART are masked and cleared.
    pl011_write(0, uap, REG_IMSC);
    pl011_write(0xffff, uap, REG_ICR);

    if (!amba_reg.state) {
        ret = uart_register_driver(&amba_reg);
        if (ret < 0) {
            dev_err(uap->port.dev, "Failed to register AMBA-PL011 driver\n");
            for (i = 0; i < (int)ARRAY_SIZE(amba_ports); i++)
                if (amba_ports[i] == uap)
                    amba_ports[i] = nullptr;
            return ret;
        }
    }

    ret = uart_add_one_port(&amba_reg, &uap->port);
    if (ret)
        pl011_unregister_port(uap);
    return ret;
}

static int pl011_probe(struct amba_device *dev, const struct amba_id *id)
{
    struct uart_amba_port *uap;
    const struct vendor_data *vendor = (const struct vendor_data *)id->data;
    int portnr, ret;
    u32 val;

    portnr = pl011_find_free_port();
    if (portnr < 0)
        return portnr;

    uap = (struct uart_amba_port *)devm_kzalloc(&dev->dev, sizeof(struct uart_amba_port), GFP_KERNEL);
    if (!uap)
        return -ENOMEM;

    uap->clk = devm_clk_get(&dev->dev, nullptr);
    if (IS_ERR(uap->clk))
        return PTR_ERR(uap->clk);

    // The rate is reported when the port is added, before start-up.
    uap->port.uartclk = clk_get_rate(uap->clk);
    uap->reg_offset = vendor->reg_offset;
    uap->vendor = vendor;
    uap->fifosize = vendor->get_fifosize(dev);
    uap->port.iotype = vendor->access_32b ? UART_IO_MMIO32 : UART_IO_MMIO;
    uap->port.irq = dev->irq[0];
    uap->port.ops = &amba_pl011_pops;
    uap->port.rs485_config = pl011_rs485_config;
    uap->port.rs485_supported.flags =
        SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX;
    uap->port.rs485_supported.delay_rts_before_send = 1;
    uap->port.rs485_supported.delay_rts_after_send = 1;
    snprintf(uap->type, sizeof(uap->type), "PL011 rev%u", amba_rev(dev));

    if (of_property_read_u32(dev->dev.of_node, "reg-io-width", &val) == 0) {
        switch (val) {
        case 1:
            uap->port.iotype = UART_IO_MMIO;
            break;
        case 4:
            uap->port.iotype = UART_IO_MMIO32;
            break;
        default:
            dev_warn(&dev->dev, "unsupported reg-io-width (%d)\n", val);
            return -EINVAL;
        }
    }

    ret = pl011_setup_port(&dev->dev, uap, &dev->res, portnr);
    if (ret)
        return ret;

    amba_set_drvdata(dev, uap);
    return pl011_register_port(uap);
}

static void pl011_remove(struct amba_device *dev)
{
    struct uart_amba_port *uap = (struct uart_amba_port *)amba_get_drvdata(dev);

    uart_remove_one_port(&amba_reg, &uap->port);
    pl011_unregister_port(uap);
}

static const struct amba_id pl011_ids[] = {
    {.id = 0x00041011, .mask = 0x000fffff, .data = (void *)&vendor_arm},
    {.id = 0x00380802, .mask = 0x00ffffff, .data = (void *)&vendor_qz},
    {0, 0, nullptr},
};

static struct amba_driver pl011_driver = {
    .drv = {
        .name = "uart-pl011",
        .suppress_bind_attrs = true,
    },
    .probe = pl011_probe,
    .remove = pl011_remove,
    .id_table = pl011_ids,
};

static int __init pl011_init(void)
{
    pr_info("Serial: AMBA PL011 UART driver\n");
    amba_console.data = &amba_reg;
    return amba_driver_register(&pl011_driver);
}
arch_initcall(pl011_init);
