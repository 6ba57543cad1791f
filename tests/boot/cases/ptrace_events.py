from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "

# A tracer hears of its tracee's fork, vfork, clone, vfork-done and exit,
# and the new tasks come traced, for attached and for seized tracees.
CASES = [
    BootCase(
        name="core-ptrace-events",
        cmdline="earlycon usertest=core_ptrace_events",
        expect=[
            T + r"usertest: core_ptrace_events\.arm: status 0x0000, exit 0$",
            T + r"usertest: core_ptrace_events\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"Oops", r"BUG:"],
        until="usertest: done",
        timeout=90,
        smp_both=True,
    )
]
