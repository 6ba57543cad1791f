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


PROGRAMS = ("mm_map", "mm_fault", "mm_fork", "mm_limits", "mm_read_fresh", "mm_walk", "mm_mlock")

# Address spaces from user mode: brk, mmap placement, munmap holes, mremap,
# zero reads, the calls' bad input; fault signals (SEGV_ACCERR after an
# mprotect split, SEGV_MAPERR), stack growth and its guard gap; fork
# copy-on-write, remote access through ptrace, 500 fork/exit/wait cycles
# without a counter report and with the free memory back, the area-count
# limit refusing a split; reads from a cached file into untouched buffers
# by two processes at once; mlock and madvise passes over a sparse range
# spanning missing page tables, then fork and exit; locked pages counted
# once each and uncounted when their locked mapping goes, though a forked
# child still maps them; at each memory size of the board.
CASES = [
    BootCase(
        name=f"mm-user-{mem}",
        cmdline="earlycon usertest=" + ",".join(PROGRAMS),
        expect=passed(*PROGRAMS) + [T + r"usertest: done, %d run$" % (2 * len(PROGRAMS))],
        forbid=NEVER,
        until="usertest: done",
        timeout=300,
        mem=mem,
        smp_both=(mem == "256M"),
    )
    for mem in ("256M", "1G", "2G")
]
