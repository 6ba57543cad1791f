#pragma once
// The serial core's view of a UART: the port record drivers embed, the
// register access types, and the early consoles that print through a UART
// before its driver is bound.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/spinlock.h>
#include <norix/console.h>
#include <norix/serial.h>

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

struct uart_port;
struct uart_state;
struct serial_port_device;
struct device;
struct gpio_desc;
struct attribute_group;
struct ktermios;
struct tty_driver;
struct module;

typedef u64 upf_t;
typedef unsigned int upstat_t;

struct uart_ops {
    unsigned int (*tx_empty)(struct uart_port *);
    void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
    unsigned int (*get_mctrl)(struct uart_port *);
    void (*stop_tx)(struct uart_port *);
    void (*start_tx)(struct uart_port *);
    void (*throttle)(struct uart_port *);
    void (*unthrottle)(struct uart_port *);
    void (*send_xchar)(struct uart_port *, char ch);
    void (*stop_rx)(struct uart_port *);
    void (*start_rx)(struct uart_port *);
    void (*enable_ms)(struct uart_port *);
    void (*break_ctl)(struct uart_port *, int ctl);
    int (*startup)(struct uart_port *);
    void (*shutdown)(struct uart_port *);
    void (*flush_buffer)(struct uart_port *);
    void (*set_termios)(struct uart_port *, struct ktermios *new_termios, const struct ktermios *old);
    void (*set_ldisc)(struct uart_port *, struct ktermios *);
    void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
    const char *(*type)(struct uart_port *);
    void (*release_port)(struct uart_port *);
    int (*request_port)(struct uart_port *);
    void (*config_port)(struct uart_port *, int);
    int (*verify_port)(struct uart_port *, struct serial_struct *);
    int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

struct uart_icount {
    u32 cts;
    u32 dsr;
    u32 rng;
    u32 dcd;
    u32 rx;
    u32 tx;
    u32 frame;
    u32 overrun;
    u32 parity;
    u32 brk;
    u32 buf_overrun;
};

struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(struct uart_port *, int);
    void (*serial_out)(struct uart_port *, int, int);
    void (*set_termios)(struct uart_port *, struct ktermios *new_termios, const struct ktermios *old);
    void (*set_ldisc)(struct uart_port *, struct ktermios *);
    unsigned int (*get_mctrl)(struct uart_port *);
    void (*set_mctrl)(struct uart_port *, unsigned int);
    unsigned int (*get_divisor)(struct uart_port *, unsigned int baud, unsigned int *frac);
    void (*set_divisor)(struct uart_port *, unsigned int baud, unsigned int quot, unsigned int quot_frac);
    int (*startup)(struct uart_port *port);
    void (*shutdown)(struct uart_port *port);
    void (*throttle)(struct uart_port *port);
    void (*unthrottle)(struct uart_port *port);
    int (*handle_irq)(struct uart_port *);
    void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
    void (*handle_break)(struct uart_port *);
    int (*rs485_config)(struct uart_port *, struct ktermios *termios, struct serial_rs485 *rs485);
    int (*iso7816_config)(struct uart_port *, struct serial_iso7816 *iso7816);
    unsigned int ctrl_id;
    unsigned int port_id;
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
    struct uart_state *state;
    struct uart_icount icount;
    struct console *cons;
    upf_t flags;
    upstat_t status;
    bool hw_stopped;
    unsigned int mctrl;
    unsigned int frame_time;
    unsigned int type;
    const struct uart_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned int minor;
    resource_size_t mapbase;
    resource_size_t mapsize;
    struct device *dev;
    struct serial_port_device *port_dev;
    unsigned long sysrq;
    u8 sysrq_ch;
    unsigned char has_sysrq;
    unsigned char sysrq_seq;
    unsigned char hub6;
    unsigned char suspended;
    unsigned char console_reinit;
    const char *name;
    struct attribute_group *attr_group;
    const struct attribute_group **tty_groups;
    struct serial_rs485 rs485;
    struct serial_rs485 rs485_supported;
    struct gpio_desc *rs485_term_gpio;
    struct gpio_desc *rs485_rx_during_tx_gpio;
    struct serial_iso7816 iso7816;
    void *private_data;
};

// Port configuration flags (upf_t).
#define UPF_SPEED_FIELD ((upf_t)0x1030)
#define UPF_SPEED_57600 ((upf_t)0x0010)
#define UPF_SPEED_115200 ((upf_t)0x0020)
#define UPF_SPEED_230400 ((upf_t)0x1000)
#define UPF_SPEED_460800 ((upf_t)0x1010)
#define UPF_SPEED_CUSTOM ((upf_t)0x0030)
#define UPF_BREAK_SAK ((upf_t)1 << 2)
#define UPF_NO_LOOPBACK_TEST ((upf_t)1 << 6)
#define UPF_PROBE_IRQ ((upf_t)1 << 7)
#define UPF_HARD_PPS_CD ((upf_t)1 << 11)
#define UPF_EXTRA_BAUD_RATES ((upf_t)1 << 16)
#define UPF_DRIVER_SOFT_FLOW ((upf_t)1 << 22)
#define UPF_SHARED_IRQ ((upf_t)1 << 24)
#define UPF_KEEP_TYPE ((upf_t)1 << 27)
#define UPF_AUTOCONFIG_AT_ADD ((upf_t)1 << 28)
#define UPF_LOCKED_RESOURCES ((upf_t)1 << 29)
#define UPF_PORT_DEAD ((upf_t)1 << 30)
// The sets the serial-information requests may change.
#define UPF_USER_CHANGEABLE ((upf_t)0x3030)
#define UPF_ADMIN_CHANGEABLE ((upf_t)0x17fff)

// Port status bits (upstat_t).
#define UPSTAT_CTS_FLOW ((upstat_t)1 << 0)
#define UPSTAT_CARRIER_WATCH ((upstat_t)1 << 1)
#define UPSTAT_HW_RTS ((upstat_t)1 << 2)
#define UPSTAT_HW_CTS ((upstat_t)1 << 3)
#define UPSTAT_HW_XOFF ((upstat_t)1 << 4)
#define UPSTAT_RX_SYNC_FIFO ((upstat_t)1 << 5)

// Port types and power states.
#define PORT_UNKNOWN 0
#define PORT_AMBA 32
enum uart_pm_state {
    UART_PM_STATE_ON = 0,
    UART_PM_STATE_OFF = 3,
    UART_PM_STATE_UNDEFINED = 4,
};

#define UART_XMIT_SIZE 4096 // one page
#define WAKEUP_CHARS 256
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

struct circ_buf {
    char *buf;
    int head;
    int tail;
};

#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))
#define CIRC_CNT_TO_END(head, tail, size) \
    ({ int end = (size) - (tail); int n = ((head) + end) & ((size) - 1); n < end ? n : end; })
#define CIRC_SPACE_TO_END(head, tail, size) \
    ({ int end = (size) - 1 - (head); int n = (end + (tail)) & ((size) - 1); n <= end ? n : end + 1; })


#include <norix/tty.h>

struct uart_state {
    struct tty_port port;
    enum uart_pm_state pm_state;
    struct circ_buf xmit;
    atomic_t refcount;
    wait_queue_head_t remove_wait;
    struct uart_port *uart_port;
};

struct uart_driver {
    struct module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    struct console *cons;
    struct uart_state *state;
    struct tty_driver *tty_driver;
};


[[nodiscard]] int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
[[nodiscard]] int uart_add_one_port(struct uart_driver *reg, struct uart_port *port);
void uart_remove_one_port(struct uart_driver *reg, struct uart_port *port);
bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2);
int serial_core_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port);
int serial_ctrl_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_ctrl_unregister_port(struct uart_driver *drv, struct uart_port *port);

void uart_write_wakeup(struct uart_port *port);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, const struct ktermios *old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_handle_dcd_change(struct uart_port *uport, bool active);
void uart_handle_cts_change(struct uart_port *uport, bool active);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, u8 ch, u8 flag);
void uart_xchar_out(struct uart_port *uport, int offset);
int uart_try_toggle_sysrq(struct uart_port *port, u8 ch);
int uart_get_rs485_mode(struct uart_port *port);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *c);
struct tty_driver *uart_console_device(struct console *co, int *index);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
int uart_suspend_port(struct uart_driver *reg, struct uart_port *port);
int uart_resume_port(struct uart_driver *reg, struct uart_port *port);

static inline bool uart_console(const struct uart_port *port) { return port->cons && port->cons->index == (int)port->line; }
static inline bool uart_cts_enabled(const struct uart_port *uport) { return uport->status & UPSTAT_CTS_FLOW; }
static inline bool uart_softcts_mode(const struct uart_port *uport)
{
    upstat_t mask = UPSTAT_CTS_FLOW | UPSTAT_HW_CTS;
    return ((uport->status & mask) == UPSTAT_CTS_FLOW);
}
static inline bool uart_tx_stopped(const struct uart_port *port)
{
    struct tty_struct *tty = port->state->port.tty;
    if ((tty && tty->flow.stopped) || port->hw_stopped)
        return true;
    return false;
}
static inline int uart_handle_break(struct uart_port *port)
{
    if (port->handle_break)
        port->handle_break(port);
    if (port->flags & UPF_BREAK_SAK) {
        do_SAK(port->state->port.tty);
        return 1;
    }
    return 0;
}
static inline int uart_handle_sysrq_char(struct uart_port *port, u8 ch) { return 0; }
static inline int uart_prepare_sysrq_char(struct uart_port *port, u8 ch) { return 0; }
static inline void uart_unlock_and_check_sysrq_irqrestore(struct uart_port *port, unsigned long flags)
{
    spin_unlock_irqrestore(&port->lock, flags);
}

static inline void uart_port_lock(struct uart_port *up) { spin_lock(&up->lock); }
static inline void uart_port_lock_irq(struct uart_port *up) { spin_lock_irq(&up->lock); }
static inline void uart_port_unlock(struct uart_port *up) { spin_unlock(&up->lock); }
static inline void uart_port_unlock_irq(struct uart_port *up) { spin_unlock_irq(&up->lock); }
#define uart_port_lock_irqsave(up, flags) spin_lock_irqsave(&(up)->lock, flags)
#define uart_port_unlock_irqrestore(up, flags) spin_unlock_irqrestore(&(up)->lock, flags)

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
