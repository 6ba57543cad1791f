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

# The VFP unit of the Cortex-A7 is found and described on one line, on
# every boot; the state transfers between a record and the registers
# (all 32 double registers, FPSCR, the single-register accessors) round
# trip through kernel-mode use of the unit.
CASES += [
    BootCase(
        name="vfp-boot-line-and-selftest",
        cmdline="earlycon vfp_selftest",
        expect=[
            T + r"VFP support v0\.3: implementor 41 architecture \d+ part 30 variant [0-9a-f] rev [0-9a-f]$",
            T + r"vfp selftest: passed$",
        ],
        forbid=[r"vfp selftest: (?!passed)", r"WARNING:", r"BUG:", r"Oops"],
        until="vfp selftest:",
        timeout=30,
        smp_both=True,
    ),
]
