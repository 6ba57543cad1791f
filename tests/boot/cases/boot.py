"""Start-up: the banner, the command line as received, early options."""
from bootcase import BootCase

# Console lines may carry a time stamp.
TS = r"^(?:\[\s*\d+\.\d+\] )?"
BANNER = TS + r"Norix version \S+ \(\S+@\S+\) \(.+\) #\d+ SMP PREEMPT .+$"

CASES = [
    BootCase(
        name="banner-and-command-line",
        smp_both=True,
        cmdline="earlycon loglevel=8 foo=bar",
        expect=[BANNER, TS + r"Kernel command line: earlycon loglevel=8 foo=bar$"],
        until="Kernel command line:",
        timeout=20,
    ),
    BootCase(
        name="unknown-words-for-init",
        cmdline="earlycon single FOO=1 mod.opt=1 -- tail",
        expect=[
            TS + r"Kernel command line: earlycon single FOO=1 mod.opt=1 -- tail$",
            TS + r'Unknown kernel command line parameters "single FOO=1", will be passed to user space\.$',
        ],
        until="will be passed to user space",
        timeout=20,
    ),
    BootCase(
        name="malformed-early-option",
        cmdline="earlycon loglevel rodata=maybe",
        expect=[
            BANNER,
            TS + r"Malformed early option 'loglevel'$",
            TS + r"Invalid option string for rodata: 'maybe'$",
        ],
        until="Invalid option string for rodata",
        timeout=20,
    ),
    BootCase(
        # loglevel=5 hides notices from here on; warnings still show.
        name="loglevel-takes-effect",
        cmdline="earlycon loglevel=5 bootconfig",
        expect=[
            BANNER,
            TS + r"WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set\.$",
        ],
        forbid=[r"Kernel command line:"],
        timeout=8,
    ),
]
