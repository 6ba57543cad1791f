from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]


def user_case(name, programs, timeout=90, smp_both=False):
    expect = []
    for p in programs:
        expect += [
            T + r"usertest: %s\.arm: status 0x0000, exit 0$" % p,
            T + r"usertest: %s\.thumb: status 0x0000, exit 0$" % p,
        ]
    expect.append(T + r"usertest: done, %d run$" % (2 * len(programs)))
    return BootCase(
        name=name,
        cmdline="earlycon usertest=" + ",".join(programs),
        expect=expect,
        forbid=NEVER,
        until="usertest: done",
        timeout=timeout,
        smp_both=smp_both,
    )


# Making and removing names from user mode: each call, its *at form, its
# errors, and what an unprivileged caller is refused.
CASES = [
    user_case("names-dirs", ["names_dirs"], smp_both=True),
]

# Rename: replacing, exchanging, the loop and type checks, renameat2's
# flags and the permission a moved directory needs on itself.
CASES.append(user_case("names-rename", ["names_rename"], smp_both=True))
