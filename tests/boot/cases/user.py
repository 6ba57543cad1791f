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


# The system-call door from user mode: getppid, the thread pointer through
# set_tls/get_tls, the kuser helper and TPIDRURO, -ENOSYS for numbers with
# no handler, the cache-flush call's checks. Misaligned LDM/STM/LDRD/STRD
# (ARM and Thumb-2) emulated by the alignment fix-up, with the hardware
# doing plain misaligned words (checking is off).
CASES = [
    BootCase(
        name="user-svc",
        cmdline="earlycon usertest=user_svc,user_align",
        expect=passed("user_svc", "user_align") + [T + r"usertest: done, 4 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]

# VFP state of a user task across yields, tick preemption and migrations
# CPU 0 -> 1 -> 0 with the state changed on CPU 1 (lazy switching trusts
# CPU 0's stale registers only if the record still names CPU 0).
CASES += [
    BootCase(
        name="user-vfp",
        cmdline="earlycon usertest=user_vfp",
        expect=passed("user_vfp") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
]
