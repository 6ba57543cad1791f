"""The console line format and the console level, as the early console shows them."""
from bootcase import BootCase

CASES = [
    # Each line carries the time stamp, seconds right-aligned in five
    # columns and six digits of microseconds, and one space.
    BootCase(
        name="printk-time-prefix",
        cmdline="earlycon",
        expect=[r"^\[[ \d]{4}\d\.\d{6}\] printk: bootconsole \[pl11\] enabled$"],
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
