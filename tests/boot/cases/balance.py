from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# The balancing set-up's boot self-check: the active CPUs partitioned again
# as hotplug does; each run queue's root domain spans the active set and
# its domain chain matches it (none for a lone CPU).
CASES = [
    BootCase(
        name="balance-selftest",
        cmdline="earlycon balance_selftest",
        expect=[T + r"balance selftest: passed \([12] CPUs?\)$"],
        forbid=[r"balance selftest: FAILED", r"BUG:"],
        until="balance selftest:",
        timeout=30,
        smp_both=True,
    )
]
