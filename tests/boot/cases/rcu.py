"""Tree RCU on the running system: the boot announcements, then the RCU
self-check (callbacks queued on every CPU run once by the end of
rcu_barrier, in the RCU softirq or in the per-CPU "rcuc/%u" threads; a
reader preempted in its read section holds back a callback, a normal and an
expedited grace period; the grace-period kthread's priority), with the
boot parameters that change where and how it works."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"rcu selftest: FAILED", r"WARNING:", r"BUG:", r"Kernel panic", r"Unable to handle"]
ANNOUNCE = [
    T + r"rcu: Preemptible hierarchical RCU implementation\.$",
    T + r"rcu: \tRCU event tracing is enabled\.$",
]
TASKS_RCU = [
    T + r"rcu: \tTrampoline variant of Tasks RCU enabled\.$",
    T + r"rcu: \tTracing variant of Tasks RCU enabled\.$",
]
ENLIST = T + r"rcu: RCU calculated value of scheduler-enlistment delay is 10 jiffies\.$"
SOFTIRQ = T + r"rcu selftest: callbacks ran in the RCU softirq$"
RCUC = T + r"rcu selftest: callbacks ran in the rcuc threads$"
PASSED = T + r"rcu selftest: passed$"

CASES = [
    BootCase(
        name="rcu-selftest",
        cmdline="earlycon rcu_selftest",
        smp_both=True,
        expect=ANNOUNCE + TASKS_RCU + [ENLIST, SOFTIRQ, PASSED],
        forbid=NEVER + [r"rcuc kthreads", r"expedited \(rcu_expedited\)"],
        until="rcu selftest: passed",
        timeout=90,
    ),
    # Core processing moves from the softirq to one thread per CPU.
    BootCase(
        name="rcu-rcuc-threads",
        cmdline="earlycon rcu_selftest rcutree.use_softirq=0",
        smp_both=True,
        expect=ANNOUNCE + [T + r"rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads\.$"] + TASKS_RCU
        + [ENLIST, RCUC, PASSED],
        forbid=NEVER,
        until="rcu selftest: passed",
        timeout=90,
    ),
    # Every grace period expedited; a real-time priority above the range is
    # brought down to 99, which the grace-period kthread then runs at.
    BootCase(
        name="rcu-expedited-and-prio",
        cmdline="earlycon rcu_selftest rcupdate.rcu_expedited=1 rcutree.kthread_prio=150",
        expect=ANNOUNCE + [T + r"rcu: \tAll grace periods are expedited \(rcu_expedited\)\.$"] + TASKS_RCU
        + [T + r"rcu: sanitize_kthread_prio: Limited prio to 99 from 150$", ENLIST, SOFTIRQ, PASSED],
        forbid=NEVER,
        until="rcu selftest: passed",
        timeout=90,
    ),
    # One host thread per CPU: readers, updaters and callbacks really run
    # at once.
    BootCase(
        name="rcu-parallel",
        cmdline="earlycon rcu_selftest rcutree.use_softirq=0",
        qemu_args=["-accel", "tcg,thread=multi"],
        expect=[RCUC, PASSED],
        forbid=NEVER,
        until="rcu selftest: passed",
        timeout=120,
    ),
]
