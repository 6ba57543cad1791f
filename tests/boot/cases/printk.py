"""The console line format and the console level, as the early console shows them."""
from bootcase import BootCase

CASES = [
    # Before timekeeping runs every record carries time zero; each line
    # carries the fixed-width prefix and one space.
    BootCase(
        name="printk-time-prefix",
        cmdline="earlycon",
        expect=[r"^\[    0\.000000\] printk: bootconsole \[pl11\] enabled$"],
        forbid=[r"^\[(?! *\d+\.\d{6}\] )"],
        until="bootconsole [pl11] enabled",
        timeout=20,
    ),
    # The early console registers (and says so) before loglevel=1 is parsed;
    # from then on informational messages stay in the log only.
    BootCase(
        name="printk-loglevel",
        cmdline="earlycon loglevel=1",
        expect=[r"printk: bootconsole \[pl11\] enabled$"],
        forbid=[r"Kernel command line:"],
        timeout=15,
    ),
]
