from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# The balancing set-up's boot self-check: the active CPUs partitioned again
# as hotplug does; each run queue's root domain spans the active set and
# its domain chain matches it (none for a lone CPU). The same boot gives a
# malformed relax_domain_level=, which is refused and left at its default.
CASES = [
    BootCase(
        name="balance-selftest",
        cmdline="earlycon relax_domain_level=foo balance_selftest",
        expect=[
            T + r"Unable to set relax_domain_level$",
            T + r"balance selftest: passed \([12] CPUs?\)$",
        ],
        forbid=[r"balance selftest: FAILED", r"BUG:"],
        until="balance selftest:",
        timeout=30,
        smp_both=True,
    )
]
