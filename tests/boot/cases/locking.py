from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "

# The lock self-check on the machine's own lock instructions, with one CPU
# (the uniprocessor alternatives patched in) and with two.
CASES = [
    BootCase(
        name="locking-selftest",
        cmdline="earlycon locking_selftest",
        smp_both=True,
        expect=[T + r"locking selftest: passed$"],
        forbid=[r"locking selftest: FAILED", r"WARNING:"],
    ),
]
