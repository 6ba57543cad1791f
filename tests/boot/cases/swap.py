from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# swapon and swapoff without a block device: a tmpfs file and a ramfs file
# are refused (the latter with its message), as are unknown flags and a
# caller without the administrator capability.
CASES = [
    BootCase(
        name="swap-refusals",
        cmdline="earlycon usertest=swap_refusals",
        expect=[
            T + r"swapon: swapfile has holes$",
            T + r"usertest: swap_refusals\.arm: status 0x0000, exit 0$",
            T + r"usertest: swap_refusals\.thumb: status 0x0000, exit 0$",
            T + r"usertest: done, 2 run$",
        ],
        forbid=[r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"Adding \d+k swap"],
        until="usertest: done",
        timeout=120,
        mem="256M",
        smp_both=True,
    ),
]
