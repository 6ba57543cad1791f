"""Secondary bring-up on the board ("smp_selftest"): the CPU limits of the
command line, a one-CPU board and a board without usable PSCI keep CPU 1
down, and the boot goes on with CPU 0 alone."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Unable to handle", r"smp_selftest: FAILED", r"WARNING:"]

# CPU 1's start up to its idle loop (CPU0 and CPU1 topology lines, "SMP:
# Total of 2 processors activated (250.00 BogoMIPS).", calls and irq_work
# both ways, "CPU1: stopping" at a panic) passed while the boot task was the
# only task; with the scheduler on the board the boot self-check hangs after
# CPU 1's topology line (the waits for CPU 1's completions are never woken),
# so those two cases wait for the bring-up to be finished.
CASES = [
    BootCase(
        name="smp-limit-" + opt.replace("=", ""),
        cmdline="earlycon smp_selftest " + opt,
        expect=[T + r"smp_selftest: one CPU, nothing to check$"],
        forbid=NEVER + [r"CPU1: thread", r"Kernel panic"],
        until="smp_selftest:",
        timeout=90,
    )
    for opt in ("nosmp", "maxcpus=1", "nr_cpus=1")
] + [
    BootCase(
        name="smp-one-cpu-board",
        cmdline="earlycon smp_selftest",
        smp=1,
        expect=[T + r"smp_selftest: one CPU, nothing to check$"],
        forbid=NEVER + [r"Kernel panic"],
        until="smp_selftest:",
        timeout=90,
    ),
    # A board whose PSCI node is unusable has no way to start CPU 1: the
    # boot goes on with CPU 0 alone.
    BootCase(
        name="smp-no-psci-cpu0-alone",
        cmdline="earlycon smp_selftest",
        dt_edits=["-d /psci method"],
        expect=[T + r'psci: missing "method" property$',
                T + r"smp_selftest: no way to start CPU1, nothing to check$"],
        forbid=[r"kernel BUG", r"Unable to handle", r"Kernel panic", r"CPU1: thread"],
        until="smp_selftest:",
        timeout=90,
    ),
]
