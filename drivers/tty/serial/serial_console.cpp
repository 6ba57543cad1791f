// Console helpers the UART drivers share: line-feed translation and the
// parsing of console option texts.
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/kstrtox.h>
#include <norix/errno.h>
#include <norix/serial_core.h>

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
