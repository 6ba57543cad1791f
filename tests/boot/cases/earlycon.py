"""Early consoles: from the device tree's stdout path, from an explicit
"earlycon=" option, and none at all when neither names one."""
from bootcase import BootCase

BOOTCON = r"printk: bootconsole \[pl11\] enabled$"
LOG_TS = r"^\[ *\d+\.\d{6}\] "

CASES = [
    BootCase(
        name="earlycon-stdout-path",
        cmdline="earlycon",
        smp_both=True,
        expect=[r"Norix version ", r"OF: fdt: Machine model: ",
                r"earlycon: pl11 at MMIO 0x0*9000000 \(options ''\)$", BOOTCON, r"Kernel command line: earlycon$"],
        until="Kernel command line:",
        timeout=20,
    ),
    BootCase(
        name="earlycon-stdout-path-options",
        cmdline="earlycon",
        dt_edits=["-t s /chosen stdout-path /pl011@9000000:115200n8"],
        expect=[r"earlycon: pl11 at MMIO 0x0*9000000 \(options '115200n8'\)$", BOOTCON],
        until="bootconsole [pl11] enabled",
        timeout=20,
    ),
    BootCase(
        name="earlycon-explicit",
        cmdline="earlycon=pl011,0x9000000",
        no_stdout_path=True,
        expect=[r"earlycon: pl11 at MMIO 0x0*9000000 \(options ''\)$", BOOTCON,
                r"Kernel command line: earlycon=pl011,0x9000000$"],
        until="Kernel command line:",
        timeout=20,
    ),
    BootCase(
        name="earlycon-explicit-mmio32",
        cmdline="earlycon=pl011,mmio32,0x9000000,115200",
        no_stdout_path=True,
        expect=[r"earlycon: pl11 at MMIO32 0x0*9000000 \(options '115200'\)$", BOOTCON],
        until="bootconsole [pl11] enabled",
        timeout=20,
    ),
    # Neither a stdout path nor an "earlycon" option: no early console is
    # started, yet the boot goes on: the log buffer holds the memory core's
    # report. The UART's own console comes later, as the default console.
    BootCase(
        name="earlycon-none",
        cmdline="quiet",
        no_stdout_path=True,
        forbid=[r"earlycon:", r"bootconsole"],
        until_log="SLUB: ",
        log_expect=[LOG_TS + r"Kernel command line: quiet$", LOG_TS + r"SLUB: "],
        log_forbid=[r"earlycon:", r"bootconsole"],
        smp_both=True,
        timeout=20,
    ),
    # "earlycon" alone without a stdout path: the option is accepted, no
    # early console starts, and the boot does not stop on it.
    BootCase(
        name="earlycon-without-stdout-path",
        cmdline="earlycon",
        no_stdout_path=True,
        forbid=[r"earlycon:", r"bootconsole"],
        until_log="SLUB: ",
        log_expect=[LOG_TS + r"Kernel command line: earlycon$", LOG_TS + r"SLUB: "],
        log_forbid=[r"earlycon:", r"bootconsole"],
        timeout=20,
    ),
]
