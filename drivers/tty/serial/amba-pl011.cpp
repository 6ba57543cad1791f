// ARM PrimeCell PL011 UART: the early console's output path. Registers go
// through a per-variant offset table; the standard layout is used here.
#include <norix/kernel.h>
#include <norix/errno.h>
#include <norix/console.h>
#include <norix/serial_core.h>
#include <asm/io.h>

#include "amba-pl011.h"

static u32 pl011_early_read(struct uart_port *port, unsigned int reg)
{
    void *addr = port->membase + pl011_std_offsets[reg];

    return port->iotype == UART_IO_MMIO32 ? readl(addr) : readw(addr);
}

static void pl011_early_out(struct uart_port *port, unsigned int reg, u32 val)
{
    void *addr = port->membase + pl011_std_offsets[reg];

    if (port->iotype == UART_IO_MMIO32)
        writel(val, addr);
    else
        writew((u16)val, addr);
}

static void pl011_putc(struct uart_port *port, unsigned char c)
{
    while (pl011_early_read(port, REG_FR) & UART01x_FR_TXFF)
        cpu_relax();
    pl011_early_out(port, REG_DR, c);
    while (pl011_early_read(port, REG_FR) & UART01x_FR_BUSY)
        cpu_relax();
}

static void pl011_early_write(struct console *con, const char *s, unsigned int n)
{
    struct earlycon_device *dev = static_cast<struct earlycon_device *>(con->data);

    uart_console_write(&dev->port, s, n, pl011_putc);
}

// The erratum variant's BUSY flag cannot be trusted: wait for an empty
// transmit FIFO instead.
static void qdf2400_e44_putc(struct uart_port *port, unsigned char c)
{
    while (readl(port->membase + pl011_std_offsets[REG_FR]) & UART01x_FR_TXFF)
        cpu_relax();
    writel(c, port->membase + pl011_std_offsets[REG_DR]);
    while (!(readl(port->membase + pl011_std_offsets[REG_FR]) & UART011_FR_TXFE))
        cpu_relax();
}

static void qdf2400_e44_early_write(struct console *con, const char *s, unsigned int n)
{
    struct earlycon_device *dev = static_cast<struct earlycon_device *>(con->data);

    uart_console_write(&dev->port, s, n, qdf2400_e44_putc);
}

static int __init pl011_early_console_setup(struct earlycon_device *device, const char *opt)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = pl011_early_write;
    return 0;
}

static int __init qdf2400_e44_early_console_setup(struct earlycon_device *device, const char *opt)
{
    if (!device->port.membase)
        return -ENODEV;
    device->con->write = qdf2400_e44_early_write;
    return 0;
}

EARLYCON_DECLARE(qdf2400_e44, qdf2400_e44_early_console_setup);
OF_EARLYCON_DECLARE(pl011, "arm,sbsa-uart", pl011_early_console_setup);
OF_EARLYCON_DECLARE(pl011, "arm,pl011", pl011_early_console_setup);
