from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

CASES = [
    # The mount call from user mode: new mounts, bind, move, read-only
    # remount, busy, lazy and expiring unmounts, propagation to a slave, a
    # new mount namespace, and the refused requests.
    BootCase(
        name="mounts-calls",
        cmdline="earlycon usertest=mounts_calls",
        expect=[T + r"usertest: mounts_calls\.arm: status 0x0000, exit 0$",
                T + r"usertest: mounts_calls\.thumb: status 0x0000, exit 0$",
                T + r"usertest: done, 2 run$"],
        forbid=[r"WARNING:", r"BUG:", r"Oops", r"Kernel panic", r"VFS: Busy inodes"],
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
]
