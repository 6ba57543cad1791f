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

# Start-up step 3: PID 1 and kthreadd run, the early initcall level starts
# the per-CPU threads, and a forced panic with "panic_print=0x1" lists every
# task with its state, PIDs and a trace from where it sleeps.
TASK = T + r"task:%-15s state:%s.* stack:0     pid:%-5d ppid:%-6d flags:0x[0-9a-f]{8}$"
CASES += [
    BootCase(
        name="sched-boot-tasks",
        cmdline="earlycon oops_test=panic panic_print=0x1",
        expect=[
            T + r"pid_max: default: 32768 minimum: 301$",
            T + r"Kernel panic - not syncing: oops_test$",
            TASK % ("swapper/0", "R", 1, 0),
            TASK % ("kthreadd", "S", 2, 0),
            r" schedule from kthreadd\+0x",
            TASK % ("ksoftirqd/0", "S", 3, 2),
            r" schedule from smpboot_thread_fn\+0x",
            TASK % ("migration/0", "S", 4, 2),
            r"---\[ end Kernel panic - not syncing: oops_test \]---",
        ],
        forbid=[r"WARNING:", r"BUG:"],
        until="end Kernel panic",
        timeout=30,
        smp_both=True,
    ),
]
