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

# File handles: round trip on tmpfs, the size a short buffer needs, stale
# handles, the capability, bad input, and ramfs without handles.
CASES.append(user_case("names-handles", ["names_handles"], smp_both=True))

# File status, file times, size/access/mode/owner changes, and the working
# directory and root: four programs in one boot.
CASES.append(
    user_case("names-status", ["names_stat", "names_times", "names_attr", "names_cwd"], timeout=150, smp_both=True)
)

# The start-up helpers on rootfs, and what needs a second mount: links and
# renames across it refused, its mount point neither removed nor replaced,
# a link-count limit, names through it from d_path, unmounting by name.
CASES.append(
    BootCase(
        name="names-selftest",
        cmdline="earlycon names_selftest",
        expect=[T + r"names selftest: passed$"],
        forbid=NEVER + [r"names selftest: .*(failures|:\d+:)"],
        until="names selftest: passed",
        timeout=90,
        smp_both=True,
    )
)
