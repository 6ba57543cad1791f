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
TASK_ANY_PID = T + r"task:%-15s state:%s.* stack:0     pid:\d+\s+ ppid:%-6d flags:0x[0-9a-f]{8}$"
CASES += [
    BootCase(
        name="sched-boot-tasks",
        cmdline="earlycon oops_test=panic panic_print=0x1",
        expect=[
            T + r"pid_max: default: 32768 minimum: 301$",
            T + r"Kernel panic - not syncing: oops_test$",
            TASK % ("swapper/0", "R", 1, 0),
            # With two CPUs any thread may be running on the other one
            # when the panic lists it.
            TASK % ("kthreadd", "[RS]", 2, 0),
            # workqueue_init, before the early initcalls: the link-release
            # worker, the rescuers of RCU's workqueues and the first
            # kworkers of CPU 0's pools and of the unbound pool, idle. A
            # pool may start a second worker on demand, so later numbers
            # are not fixed.
            TASK % ("pool_workqueue_", "S", 3, 2),
            r" schedule from kthread_worker_fn\+0x",
            TASK_ANY_PID % ("kworker/R-rcu_g", "[IR]", 2),
            TASK_ANY_PID % ("kworker/0:0", "[IR]", 2),
            TASK_ANY_PID % ("kworker/0:0H", "[IR]", 2),
            # The unbound worker may still be unpacking the initial RAM
            # file system (an asynchronous call) on the other CPU.
            TASK_ANY_PID % (r"kworker/u\d+:0\s*", "[IRD]", 2),
            # Just unparked, ksoftirqd may be preempted before it leaves
            # its parked state.
            TASK_ANY_PID % ("ksoftirqd/0", "[SPR]", 2),
            TASK_ANY_PID % ("rcu_preempt", "[RSI]", 2),
            TASK_ANY_PID % ("migration/0", "[SR]", 2),
            r"---\[ end Kernel panic - not syncing: oops_test \]---",
        ],
        forbid=[r"WARNING:", r"BUG:"],
        until="end Kernel panic",
        timeout=30,
        smp_both=True,
    ),
]

# What runs on the scheduler, each with its pass line: timed sleeps, the
# kernel thread life cycle, a kthread worker, sleeping locks contended by
# preempted threads, the stopper in migration/0 and, with "threadirqs", an
# interrupt handled in its "irq/N-name" thread.
PASS = T + r"sched threads selftest: %s passed$"
CASES += [
    BootCase(
        name="sched-threads",
        cmdline="earlycon sched_threads_selftest threadirqs",
        expect=[
            PASS % "sleeps",
            PASS % "kthread life cycle",
            PASS % "kthread worker",
            PASS % "lock contention",
            PASS % "stopper",
            PASS % "threaded interrupt",
            T + r"sched threads selftest: done$",
        ],
        forbid=[r"FAILED", r"WARNING:", r"BUG:", r"Oops"],
        until="sched threads selftest: done",
        timeout=60,
        smp_both=True,
    ),
    # Misuse is reported: a sleep with preemption disabled names where it
    # was disabled, and a stopper work that leaves it disabled is named.
    BootCase(
        name="sched-misuse",
        cmdline="earlycon sched_misuse_selftest",
        expect=[
            T + r"BUG: scheduling while atomic: swapper/0/1/0x00000002$",
            T + r"Preemption disabled at: \[<[0-9a-f]{8}>\] (run_misuse|sched_threads_selftest)\+0x",
            r" schedule_timeout from (run_misuse|sched_threads_selftest)\+0x",
            # The stopper of CPU 0 reports the leak after it has signalled
            # the caller, which may run on the other CPU and finish first.
            T + r"WARNING: CPU: 0 PID: \d+ at kernel/stop_machine\.cpp:\d+ cpu_stopper_thread\+0x",
            T + r"cpu_stop: leak_preempt_fn\(00000000\) leaked preempt count$",
        ],
        until="leaked preempt count",
        timeout=60,
    ),
]

# The fair and real-time classes on the running system: CPU-bound fair
# threads share by weight under the tick, a woken FIFO thread preempts at
# once, round-robin threads take turns of 100 ms.
CLASS_PASS = T + r"sched class selftest: %s passed$"
CASES += [
    BootCase(
        name="sched-classes",
        cmdline="earlycon sched_class_selftest",
        expect=[
            CLASS_PASS % r"fair share even \(\d+%\)",
            CLASS_PASS % r"nice 0 against nice 5 \(\d+%\)",
            CLASS_PASS % "FIFO preempts at once",
            CLASS_PASS % r"round-robin turns of \d+-\d+ ticks",
            T + r"sched class selftest: done$",
        ],
        forbid=[r"FAILED", r"WARNING:", r"BUG:", r"Oops"],
        until="sched class selftest: done",
        timeout=180,
        smp_both=True,
        # Guest time follows the instructions run, so that a loaded host
        # that stops QEMU for a while does not charge the stall to
        # whichever thread was running.
        qemu_args=["-icount", "shift=2"],
    ),
]

# A recursion in a kernel thread overflows its stack: the overflow oops
# names the thread, which ends, and the system runs on.
CASES += [
    BootCase(
        name="sched-kthread-stack-overflow",
        cmdline="earlycon sched_kthread_overflow",
        expect=[
            T + r"sched kthread overflow: recursing in sched_test/ovf$",
            T + r"Insufficient stack space to handle exception!$",
            T + r"Internal error: kernel stack overflow: 0 \[#1\] PREEMPT SMP ARM$",
            T + r"CPU: \d PID: \d+ Comm: sched_test/ovf ",
            T + r"---\[ end trace 0000000000000000 \]---$",
            T + r"sched kthread overflow: the thread ended, the system runs on$",
        ],
        forbid=[r"FAILED", r"Kernel panic"],
        until="the system runs on",
        timeout=60,
    ),
]
