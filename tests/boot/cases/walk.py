from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]

# The root, working-directory and umask calls from user mode: umask's old
# value and mask, and the name checks of chdir and chroot (bad pointer,
# empty name, 4096 bytes), fchdir of a descriptor that is not open.
CASES = [
    BootCase(
        name="walk-user-calls",
        cmdline="earlycon usertest=walk_calls",
        expect=[
            T + r"usertest: walk_calls\.arm: status 0x0000, exit 0$",
            T + r"usertest: walk_calls\.thumb: status 0x0000, exit 0$",
            T + r"usertest: done, 2 run$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]

# The walk on the board: a tree on rootfs with a second ramfs mounted in
# it, walked through dots, slashes, symlinks (40 followed, 41 refused) and
# the mount, with files created by name; on one CPU and on two.
CASES += [
    BootCase(
        name="walk-selftest",
        cmdline="earlycon walk_selftest",
        expect=[T + r"walk selftest: passed$"],
        forbid=NEVER + [r"walk selftest: .*(failures|:\d+:)"],
        until="walk selftest: passed",
        timeout=60,
        smp_both=True,
    ),
]
