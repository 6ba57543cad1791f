from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"kill_fasync: bad magic"]


def passed(name, *lines):
    """The program's own lines, then its exit with 0, in its ARM and its
    Thumb build."""
    expect = []
    for mode in ("arm", "thumb"):
        expect += list(lines)
        expect.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return expect


# The pipe ring, pipe2, fcntl and ioctl, then poll and select, then splice,
# sendfile and copy_file_range: one boot, both CPU counts.
CASES = [
    BootCase(
        name="pipes-calls",
        cmdline="earlycon usertest=pipes_io,pipes_poll,pipes_splice",
        expect=passed("pipes_io", r"pipes_io: all checks passed")
        + passed("pipes_poll", r"pipes_poll: all checks passed")
        + passed("pipes_splice", r"pipes_splice: all checks passed")
        + [T + r"usertest: done, 6 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=240,
        smp_both=True,
    ),
]

# Between processes on two CPUs: 4 MiB intact, several writers never
# interleaved within 4096 bytes, end of file to a blocked reader.
CASES += [
    BootCase(
        name="pipes-smp",
        cmdline="earlycon usertest=pipes_smp",
        expect=passed(
            "pipes_smp",
            r"pipes_smp: 4 MiB arrived intact",
            r"pipes_smp: writes of at most 4096 bytes never interleaved",
            r"pipes_smp: all checks passed",
        )
        + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=300,
        smp=2,
    ),
]
