from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# User-memory primitives on two user pages mapped for the check, with a
# hole after them: every alignment and length stage of the copies, faults
# in the middle of a copy, clears, single values at the top of user space,
# and kernel addresses refused whole.
CASES = [
    BootCase(
        name="uaccess-selftest",
        cmdline="earlycon uaccess_selftest",
        expect=[T + r"uaccess selftest: passed$"],
        forbid=[r"uaccess selftest: (?!passed)", r"WARNING:", r"BUG:", r"Unable to handle", r"Oops"],
        until="uaccess selftest:",
        timeout=30,
        smp_both=True,
    ),
]
