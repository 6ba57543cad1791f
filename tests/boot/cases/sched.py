from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# The scheduler's boot self-check: the boot task became swapper/0, the idle
# task; new real-time and fair tasks are queued and picked in class order;
# a tick runs; the scheduler and idle text regions are where the linker
# script puts them.
CASES = [
    BootCase(
        name="sched-selftest",
        cmdline="earlycon sched_selftest",
        expect=[T + r"sched selftest: passed$"],
        forbid=[r"sched selftest: FAILED", r"WARNING:", r"BUG:"],
        until="sched selftest:",
        timeout=20,
        smp_both=True,
    )
]
