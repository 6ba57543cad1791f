"""Secondary bring-up on the board: smp_init starts CPU 1 through QEMU's
PSCI (CPU_ON) and walks it through the hotplug states; each CPU reports its
topology. With "smp_selftest" function calls and irq_work cross between the
CPUs both ways, threads wake each other across the CPUs, a running thread
is moved by the stopper, threads on both CPUs contend for a spinlock and a
mutex without losing an update, and stop_machine runs on both CPUs; a
panic on CPU 0 stops CPU 1, which prints its stack. The checks also run
with one host thread per CPU (true parallelism) and entered in HYP mode.
The CPU limits of the command line, a one-CPU board and a board without
usable PSCI keep CPU 1 down, and the boot goes on with CPU 0 alone."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Unable to handle", r"smp_selftest: FAILED", r"WARNING:"]

UP = [
    T + r"CPU0: thread -1, cpu 0, socket 0, mpidr 80000000$",
    T + r"smp: Bringing up secondary CPUs \.\.\.$",
    T + r"CPU1: thread -1, cpu 1, socket 0, mpidr 80000001$",
    T + r"smp: Brought up 1 node, 2 CPUs$",
    T + r"SMP: Total of 2 processors activated \(250\.00 BogoMIPS\)\.$",
    T + r"CPU: All CPU\(s\) started in SVC mode\.$",
    T + r"smp_selftest: passed$",
]

ONE = [
    T + r"smp: Bringing up secondary CPUs \.\.\.$",
    T + r"smp: Brought up 1 node, 1 CPU$",
    T + r"SMP: Total of 1 processors activated \(125\.00 BogoMIPS\)\.$",
    T + r"smp_selftest: one CPU, nothing to check$",
]

CASES = [
    BootCase(
        name="smp-bringup-and-ipis",
        cmdline="earlycon smp_selftest",
        expect=UP,
        forbid=NEVER + [r"Kernel panic", r"failed to come online", r"failed to boot"],
        until="smp_selftest:",
        timeout=90,
    ),
    BootCase(
        name="smp-panic-stops-cpu1",
        cmdline="earlycon smp_selftest=panic",
        expect=UP + [T + r"Kernel panic - not syncing: smp_selftest$", T + r"CPU1: stopping$",
                     T + r"CPU: 1 PID: \d+ Comm: \S+", r" ipi_handler from ",
                     r"end Kernel panic - not syncing: smp_selftest"],
        forbid=NEVER,
        until="end Kernel panic",
        timeout=90,
    ),
    # cpu_down(1) and cpu_up(1) three times: QEMU's PSCI takes CPU 1 off
    # (CPU_OFF), reports it off (AFFINITY_INFO) and starts it again.
    BootCase(
        name="smp-hotplug-loop",
        cmdline="earlycon smp_selftest=hotplug",
        expect=UP[:-1] + [T + r"CPU1 killed\.$"] * 3 + [T + r"smp_selftest: passed$"],
        forbid=NEVER + [r"Kernel panic", r"failed to report dead state", r"unable to kill",
                        r"may not have shut down", r"failed to come online"],
        until="smp_selftest:",
        timeout=90,
    ),
    # The hotplug loop and every check with one host thread per CPU, so
    # that the CPUs really run at once.
    BootCase(
        name="smp-parallel",
        cmdline="earlycon smp_selftest=hotplug",
        qemu_args=["-accel", "tcg,thread=multi"],
        expect=UP[:-1] + [T + r"CPU1 killed\.$"] * 3 + [T + r"smp_selftest: passed$"],
        forbid=NEVER + [r"Kernel panic", r"failed to report dead state", r"failed to come online"],
        until="smp_selftest:",
        timeout=120,
    ),
    # Entered in HYP mode (the board's virtualization extensions on): both
    # CPUs, CPU 1 also each time it comes back, leave HYP for SVC.
    BootCase(
        name="smp-hyp-entry",
        cmdline="earlycon smp_selftest=hotplug",
        entry_mode="hyp",
        expect=UP[:-2] + [T + r"CPU: All CPU\(s\) started in HYP mode\.$"] + [T + r"CPU1 killed\.$"] * 3
               + [T + r"smp_selftest: passed$"],
        forbid=NEVER + [r"Kernel panic", r"failed to report dead state", r"failed to come online",
                        r"CPU: .* started in SVC mode"],
        until="smp_selftest:",
        timeout=120,
    ),
] + [
    BootCase(
        name="smp-limit-" + opt.replace("=", ""),
        cmdline="earlycon smp_selftest " + opt,
        # nr_cpus also lowers the CPU count RCU is built for.
        expect=([T + r"rcu: \tRCU restricting CPUs from NR_CPUS=2 to nr_cpu_ids=1\.$"] if opt == "nr_cpus=1" else [])
        + ONE,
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
        expect=ONE,
        forbid=NEVER + [r"Kernel panic"],
        until="smp_selftest:",
        timeout=90,
    ),
    # A board whose PSCI node is unusable has no way to start CPU 1.
    BootCase(
        name="smp-no-psci-cpu0-alone",
        cmdline="earlycon smp_selftest",
        dt_edits=["-d /psci method"],
        expect=[T + r'psci: missing "method" property$'] + ONE,
        forbid=[r"kernel BUG", r"Unable to handle", r"Kernel panic", r"CPU1: thread"],
        until="smp_selftest:",
        timeout=90,
    ),
]
