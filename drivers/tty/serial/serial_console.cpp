// Console helpers the UART drivers share: line-feed translation and the
// parsing of console option texts.
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/kstrtox.h>
#include <norix/errno.h>
#include <norix/serial_core.h>
#include <norix/termios.h>
#include <norix/console.h>

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, unsigned char))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, (unsigned char)*s);
    }
}

// "115200n8r": baud, parity, bits, flow. Missing fields keep the caller's
// defaults.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;

    *baud = (int)simple_strtoul(s, nullptr, 10);
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

// The address part of an early-console option: an access type, an address
// and what follows the next comma as options.
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options)
{
    static const struct {
        const char *prefix;
        unsigned char iotype;
    } forms[] = {
        {"mmio,", UART_IO_MMIO},
        {"mmio16,", UART_IO_MMIO16},
        {"mmio32,", UART_IO_MMIO32},
        {"mmio32be,", UART_IO_MMIO32BE},
        {"mmio32native,", UART_IO_MMIO32},
        {"io,", UART_IO_PORT},
    };
    size_t i;

    for (i = 0; i < ARRAY_SIZE(forms); i++) {
        size_t len = strlen(forms[i].prefix);
        if (!strncmp(p, forms[i].prefix, len)) {
            *iotype = forms[i].iotype;
            p += len;
            break;
        }
    }
    if (i == ARRAY_SIZE(forms)) {
        // A bare address is 8-bit memory-mapped; the "0x" stays part of it.
        if (strncmp(p, "0x", 2))
            return -EINVAL;
        *iotype = UART_IO_MMIO;
    }
    // Parsed leniently: the address ends at the options separator.
    *addr = (resource_size_t)simple_strtoull(p, nullptr, 0);
    p = strchr(p, ',');
    if (p)
        p++;
    *options = p;
    return 0;
}

// Applies console options to a port before its line is opened.
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
    struct ktermios termios;
    static struct ktermios dummy;

    // The console's set-up may run before the port is added; a registered
    // console's port lock is already in use.
    if (!port->console_reinit && !(co && console_is_registered_locked(co)))
        spin_lock_init(&port->lock);

    memset(&termios, 0, sizeof(struct ktermios));
    termios.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, baud, baud);

    if (bits == 7)
        termios.c_cflag |= CS7;
    else
        termios.c_cflag |= CS8;

    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARODD;
        fallthrough;
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    }

    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;

    // Some remote UARTs need DTR to talk.
    port->mctrl |= TIOCM_DTR;

    port->ops->set_termios(port, &termios, &dummy);
    if (co) {
        co->cflag = termios.c_cflag;
        co->ispeed = termios.c_ispeed;
        co->ospeed = termios.c_ospeed;
    }
    return 0;
}

// The console's port: its index if that port has an address, else the
// first port with one. With no port at all there is nothing to return:
// the index is set past the ports and the result is null.
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
    int idx = co->index;

    if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
                break;

    co->index = idx;
    if (idx >= nr)
        return nullptr;
    return ports + idx;
}
