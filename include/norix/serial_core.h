#pragma once
// The serial core's view of a UART: the port record drivers embed, the
// register access types, and the early consoles that print through a UART
// before its driver is bound.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/spinlock.h>
#include <norix/console.h>

// Register access types (uart_port.iotype).
enum : unsigned char {
    UART_IO_PORT = 0,
    UART_IO_HUB6 = 1,
    UART_IO_MMIO = 2,
    UART_IO_MMIO32 = 3,
    UART_IO_MMIO_ALT4 = 4,
    UART_IO_MMIO_ALT5 = 5,
    UART_IO_MMIO32BE = 6,
    UART_IO_MMIO16 = 7,
    UART_IO_UNSUPPORTED = 255,
};

struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char *membase;
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char quirks;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    struct console *cons;
    u64 flags;
    u32 status;
    bool hw_stopped;
    unsigned int mctrl;
    unsigned int frame_time;
    unsigned int type;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned int minor;
    resource_size_t mapbase;
    resource_size_t mapsize;
    unsigned char hub6;
    unsigned char suspended;
    unsigned char console_reinit;
    const char *name;
    void *private_data;
};

// The one early console: a console and a private port for it.
struct earlycon_device {
    struct console *con;
    struct uart_port port;
    char options[32];
    unsigned int baud;
};

// One entry of the link-time table of early consoles. An entry with an
// empty compatible string is selectable by name only.
struct earlycon_id {
    char name[15];
    char name_term;
    char compatible[128];
    int (*setup)(struct earlycon_device *, const char *options);
};

#ifdef __NORIX_HOST__
// Host tests have no linker script: the linker's own bounds of a section
// named like an identifier stand in for the table's symbols.
extern "C" const struct earlycon_id __start___earlycon_table[];
extern "C" const struct earlycon_id __stop___earlycon_table[];
static inline const struct earlycon_id *earlycon_table_begin(void) { return __start___earlycon_table; }
static inline const struct earlycon_id *earlycon_table_end(void) { return __stop___earlycon_table; }
// Table entries must stay packed as an array: no sanitizer padding.
#define __earlycon_entry_attrs __attribute__((no_sanitize("address")))
#else
extern "C" const struct earlycon_id __earlycon_table[];
extern "C" const struct earlycon_id __earlycon_table_end[];
static inline const struct earlycon_id *earlycon_table_begin(void) { return __earlycon_table; }
static inline const struct earlycon_id *earlycon_table_end(void) { return __earlycon_table_end; }
#define __earlycon_entry_attrs
#endif

#define OF_EARLYCON_DECLARE(_name, compat, fn)                                                   \
    static const struct earlycon_id __UNIQUE_ID(__earlycon_##_name) __used __earlycon_entry_attrs \
        __section("__earlycon_table") __aligned(__alignof__(struct earlycon_id)) = {             \
            .name = #_name, .name_term = '\0', .compatible = compat, .setup = fn}

#define EARLYCON_DECLARE(_name, fn) OF_EARLYCON_DECLARE(_name, "", fn)

int setup_earlycon(char *buf);
int of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options);
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
