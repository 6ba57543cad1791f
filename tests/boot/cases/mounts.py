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

# The mount listings of a procfs the program mounts, and /proc/sys: files
# read and written, bounds, modes and the mount limit; the boot options set
# two values, and report a bad value and a missing name.
CASES.append(
    BootCase(
        name="mounts-proc",
        cmdline="earlycon sysctl.fs.overflowgid=1234 sysctl/fs/overflowuid=4321 sysctl.fs.mount-max=0 "
        "sysctl.fs.no_such=1 usertest=mounts_proc",
        expect=[T + r"Failed to set sysctl parameter 'fs.mount-max=0': invalid value$",
                T + r"Failed to set sysctl parameter 'fs.no_such=1': parameter not found$",
                T + r"usertest: mounts_proc\.arm: status 0x0000, exit 0$",
                T + r"usertest: mounts_proc\.thumb: status 0x0000, exit 0$",
                T + r"usertest: done, 2 run$"],
        forbid=[r"WARNING:", r"BUG:", r"Oops", r"Kernel panic", r"VFS: Busy inodes"],
        until="usertest: done",
        timeout=90,
        smp_both=True,
    )
)
