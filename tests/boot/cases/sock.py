from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]


def passed(name, *lines):
    """The program's own lines, then its exit with 0, in its ARM and its
    Thumb build."""
    expect = []
    for mode in ("arm", "thumb"):
        expect += list(lines)
        expect.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return expect


# The socket calls' refusals: one boot, both CPU counts.
CASES = [
    BootCase(
        name="sock-calls",
        cmdline="earlycon usertest=sock_calls",
        expect=passed("sock_calls", r"sock_calls: all checks passed") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=240,
        smp_both=True,
    ),
]
