"""The block request path on a memory-backed device private to the boot
self-check: bios from both CPUs split at the device's limits, plugged
writes merged, completions through the block softirq, a refused request
retried, a bio past the end refused, and a request the device never
completes handed to its timeout handler; first without a scheduler, then
with mq-deadline. Last the device is limited to low memory: bios from high
pages (the board has some at 1 GiB) bounce and their data survives."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"blk_selftest: FAILED"]

CASES = [
    BootCase(
        name="blk-mq-selftest",
        cmdline="earlycon blk_selftest",
        smp_both=True,
        expect=[
            T + r"io scheduler mq-deadline registered$",
            T + r"\S+: attempt to access beyond end of device$",
            T + r"timeout error, dev blkselftest, sector 504 op 0x0:\(READ\) flags 0x800 phys_seg 1 prio class 0$",
            T + r"blk_selftest: high pages bounced$",
            T + r"blk_selftest: passed$",
        ],
        forbid=NEVER,
        until="blk_selftest: passed",
        timeout=120,
    ),
]
