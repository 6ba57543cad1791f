from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"procfs selftest: .*failed"]


def passed(*names):
    """Each program, in its ARM and its Thumb build, exits with 0."""
    lines = []
    for name in names:
        for mode in ("arm", "thumb"):
            lines.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return lines


# /proc mounted by the self-check (and a second instance with
# hidepid=invisible): bad mount options refused, the root listing's order,
# an entry removed while open; then programs read the system files, their
# own and a child's process files, a zombie's and a reaped child's, and
# check what another user may see.
CASES = [
    BootCase(
        name="procfs",
        cmdline="earlycon procfs_selftest usertest=procfs_read,procfs_hidepid",
        expect=[T + r"procfs selftest: passed$"]
        + passed("procfs_read", "procfs_hidepid")
        + [T + r"usertest: done, 4 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
]
