"""iomap's write side on a RAM disk: buffered writes written back through
ioends, their merging after completion, zeroing, unsharing, the punching of
delayed-allocation reservations, and mapping and device errors reaching the
mapping and the super block."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "

CASES = [
    BootCase(
        name="iomap-writeback",
        cmdline="earlycon iomap_selftest",
        expect=[
            # The refused mapping: the two blocks before it complete with the error.
            T + r"iomaptest: writeback error on inode 12, offset 0, sector 2048$",
            # The block sent past the end of the disk.
            T + r"iomaptest: writeback error on inode 12, offset 29696, sector 2147483650$",
            T + r"iomap_selftest: passed$",
        ],
        forbid=[r"iomap_selftest: check", r"BUG: ", r"Oops", r"WARNING", r"Kernel panic"],
        until="iomap_selftest: ",
        timeout=90,
        smp_both=True,
    ),
]
