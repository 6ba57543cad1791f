// Early consoles: a UART that prints the kernel's messages from the first
// moments of start-up, chosen by the "earlycon" option or by the device
// tree's stdout path, long before the UART's own driver binds. There is at
// most one, and it steps aside when the first real console registers.
#define pr_fmt(fmt) "earlycon: " fmt

#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/kstrtox.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/console.h>
#include <norix/serial_core.h>
#include <norix/of_fdt.h>
#include <asm/fixmap.h>

static struct console early_con;
static struct earlycon_device early_console_dev = {.con = &early_con};

// Default UART input clock: the classic 1.8432 MHz crystal (16 x 115200).
#define EARLYCON_DEFAULT_UARTCLK (16 * 115200)

#define EARLYCON_PAGE_SIZE 4096u

static bool early_con_registered(void)
{
    return console_is_registered(&early_con);
}

static void __init early_con_prepare(void)
{
    memset(early_con.name, 0, sizeof(early_con.name));
    memcpy(early_con.name, "uart", sizeof("uart"));
    early_con.flags = CON_PRINTBUFFER | CON_BOOT;
    early_con.index = 0;
    // A set-up that failed earlier may have left its write routine behind;
    // only the set-up about to run may decide how to write.
    early_con.write = nullptr;
}

static unsigned char *__init earlycon_map(resource_size_t paddr)
{
    set_fixmap_io(FIX_EARLYCON_MEM_BASE, paddr & ~(resource_size_t)(EARLYCON_PAGE_SIZE - 1));
    return reinterpret_cast<unsigned char *>(fix_to_virt(FIX_EARLYCON_MEM_BASE)) +
           (paddr & (EARLYCON_PAGE_SIZE - 1));
}

// The entry's trailing digits become the console index, the rest its name.
static void __init earlycon_init(struct earlycon_device *device, const char *name)
{
    struct console *earlycon = device->con;
    const char *s = name + strlen(name);
    unsigned int index = 0, scale = 1;

    while (s > name && s[-1] >= '0' && s[-1] <= '9') {
        s--;
        index += (unsigned int)(*s - '0') * scale;
        scale *= 10;
    }
    if (*s)
        earlycon->index = (short)index;
    size_t len = min((size_t)(s - name), sizeof(earlycon->name) - 1);
    memset(earlycon->name, 0, sizeof(earlycon->name));
    memcpy(earlycon->name, name, len);
    earlycon->data = &early_console_dev;
}

static void __init earlycon_print_info(struct earlycon_device *device)
{
    struct console *earlycon = device->con;
    struct uart_port *port = &device->port;

    switch (port->iotype) {
    case UART_IO_MMIO:
    case UART_IO_MMIO16:
    case UART_IO_MMIO32:
    case UART_IO_MMIO32BE:
        pr_info("%s%d at MMIO%s %pa (options '%s')\n", earlycon->name, earlycon->index,
                port->iotype == UART_IO_MMIO     ? ""
                : port->iotype == UART_IO_MMIO16 ? "16"
                : port->iotype == UART_IO_MMIO32 ? "32"
                                                 : "32be",
                &port->mapbase, device->options);
        break;
    default:
        pr_info("%s%d at I/O port 0x%lx (options '%s')\n", earlycon->name, earlycon->index, port->iobase,
                device->options);
    }
}

static void __init copy_options(struct earlycon_device *device, const char *options, size_t len)
{
    len = min(len, sizeof(device->options) - 1);
    memcpy(device->options, options, len);
    device->options[len] = '\0';
}

// Takes an address form ("mmio32,0x...,115200,clock") apart into the port.
// Returns 0 when the text was consumed.
static int __init parse_options(struct earlycon_device *device, char *options)
{
    struct uart_port *port = &device->port;
    unsigned char iotype;
    resource_size_t addr;

    if (uart_parse_earlycon(options, &iotype, &addr, &options))
        return -EINVAL;
    switch (iotype) {
    case UART_IO_MMIO:
        port->mapbase = addr;
        break;
    case UART_IO_MMIO16:
        port->regshift = 1;
        port->mapbase = addr;
        break;
    case UART_IO_MMIO32:
    case UART_IO_MMIO32BE:
        port->regshift = 2;
        port->mapbase = addr;
        break;
    case UART_IO_PORT:
        port->iobase = addr;
        break;
    default:
        return -EINVAL;
    }
    port->iotype = iotype;

    if (options) {
        device->baud = simple_strtoul(options, nullptr, 0);
        char *uartclk = strchr(options, ',');
        if (uartclk && kstrtouint(uartclk + 1, 0, &port->uartclk) < 0)
            pr_warn("[%s] unsupported earlycon uart clkrate option\n", options);
        copy_options(device, options, strcspn(options, " "));
    }
    return 0;
}

// Names the console, runs the entry's set-up and registers the console if
// the set-up gave it a way to write.
static int __init earlycon_start(const struct earlycon_id *match, const char *options)
{
    earlycon_init(&early_console_dev, match->name);
    int err = match->setup(&early_console_dev, options);
    earlycon_print_info(&early_console_dev);
    if (err < 0)
        return err;
    if (!early_console_dev.con->write)
        return -ENODEV;
    register_console(early_console_dev.con);
    return 0;
}

static int __init register_earlycon(char *buf, const struct earlycon_id *match)
{
    struct uart_port *port = &early_console_dev.port;

    // A text that is not an address form goes to the set-up function as is.
    if (buf && !parse_options(&early_console_dev, buf))
        buf = nullptr;

    spin_lock_init(&port->lock);
    if (!port->uartclk)
        port->uartclk = EARLYCON_DEFAULT_UARTCLK;
    if (port->mapbase)
        port->membase = earlycon_map(port->mapbase);
    early_con_prepare();
    return earlycon_start(match, buf);
}

int __init setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (early_con_registered())
        return -EALREADY;

    // Entries selectable only by name are preferred: a name shared with a
    // tree-matched entry then still reaches its own set-up.
    for (int pass = 0; pass < 2; pass++) {
        for (const struct earlycon_id *match = earlycon_table_begin(); match < earlycon_table_end(); match++) {
            size_t len = strlen(match->name);

            if (pass == 0 && match->compatible[0])
                continue;
            if (strncmp(buf, match->name, len))
                continue;
            if (buf[len] && buf[len] != ',')
                continue;
            return register_earlycon(buf[len] ? buf + len + 1 : nullptr, match);
        }
    }
    return -ENOENT;
}

// "earlycon" alone takes the console from the device tree's stdout path;
// "earlycon=<name>[,options]" names it.
static int __init param_setup_earlycon(char *buf)
{
    if (!buf)
        return early_init_dt_scan_chosen_stdout();

    int err = setup_earlycon(buf);
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}
early_param("earlycon", param_setup_earlycon);

// Reads a 32-bit cell property; false when absent or too short.
static bool __init flat_u32(unsigned long node, const char *name, u32 *out)
{
    int len;
    const __be32 *val = static_cast<const __be32 *>(of_get_flat_dt_prop(node, name, &len));

    if (!val || len < 4)
        return false;
    *out = __builtin_bswap32(*val);
    return true;
}

int __init of_setup_earlycon(const struct earlycon_id *match, unsigned long node, const char *options)
{
    struct uart_port *port = &early_console_dev.port;
    u32 val;

    if (early_con_registered())
        return -EALREADY;

    spin_lock_init(&port->lock);
    port->iotype = UART_IO_MMIO;
    u64 addr = of_flat_dt_translate_address(node);
    // Physical addresses are 32 bits wide here; anything above is as
    // unreachable as an untranslatable one.
    if (addr == (u64)-1 || addr > U32_MAX) {
        pr_warn("[%s] bad address\n", match->name);
        return -ENXIO;
    }
    port->mapbase = (resource_size_t)addr;
    if (flat_u32(node, "reg-offset", &val))
        port->mapbase += val;
    port->membase = earlycon_map(port->mapbase);

    if (flat_u32(node, "reg-shift", &val))
        port->regshift = (unsigned char)val;
    bool big_endian = of_get_flat_dt_prop(node, "big-endian", nullptr) != nullptr;
    if (flat_u32(node, "reg-io-width", &val)) {
        switch (val) {
        case 1:
            port->iotype = UART_IO_MMIO;
            break;
        case 2:
            port->iotype = UART_IO_MMIO16;
            break;
        case 4:
            port->iotype = big_endian ? UART_IO_MMIO32BE : UART_IO_MMIO32;
            break;
        default:
            pr_warn("[%s] unsupported reg-io-width\n", match->name);
            return -EINVAL;
        }
    }
    if (flat_u32(node, "current-speed", &val))
        early_console_dev.baud = val;
    if (flat_u32(node, "clock-frequency", &val))
        port->uartclk = val;
    if (options) {
        early_console_dev.baud = simple_strtoul(options, nullptr, 0);
        copy_options(&early_console_dev, options, strlen(options));
    }
    early_con_prepare();
    return earlycon_start(match, options);
}
