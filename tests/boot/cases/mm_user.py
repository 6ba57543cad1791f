from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"cannot map", r"not a test program"]


def passed(*names):
    """Each program, in its ARM and its Thumb build, exits with 0."""
    lines = []
    for name in names:
        for mode in ("arm", "thumb"):
            lines.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return lines


PROGRAMS = ("mm_map",)

# Address spaces from user mode: brk, mmap placement, munmap holes, mremap,
# zero reads, the calls' bad input; at each memory size of the board.
CASES = [
    BootCase(
        name=f"mm-user-{mem}",
        cmdline="earlycon usertest=" + ",".join(PROGRAMS),
        expect=passed(*PROGRAMS) + [T + r"usertest: done, %d run$" % (2 * len(PROGRAMS))],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
        mem=mem,
        smp_both=(mem == "256M"),
    )
    for mem in ("256M", "1G", "2G")
]
