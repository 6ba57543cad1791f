from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]

def once(*texts):
    """Each hand-over line appears exactly once on the console."""
    def check(lines):
        for text in texts:
            n = sum(1 for line in lines if line.endswith(text))
            if n != 1:
                return "%r shown %d times" % (text, n)
        return None
    return check


# The PL011 binds on the AMBA bus, reports its port and takes the console
# over from the early console: each hand-over line is shown once, in order,
# and the log goes on through the interrupt-driven driver's console.
CASES = [
    BootCase(
        name="tty-pl011-console",
        cmdline="earlycon",
        expect=[
            T + r"printk: bootconsole \[pl11\] enabled$",
            T + r"Serial: AMBA PL011 UART driver$",
            T + r"9000000\.pl011: ttyAMA0 at MMIO 0x9000000 \(irq = \d+, base_baud = 1500000\) is a PL011 rev\d+$",
            T + r"printk: console \[ttyAMA0\] enabled$",
            T + r"printk: bootconsole \[pl11\] disabled$",
            T + r"clk: Disabling unused clocks$",
        ],
        forbid=NEVER,
        verify=once("printk: console [ttyAMA0] enabled", "printk: bootconsole [pl11] disabled"),
        until="clk: Disabling unused clocks",
        timeout=60,
        smp_both=True,
    ),
]
