"""Workqueues: the engine's boot self-check with worker threads on both
CPUs, and its command-line options and their messages."""
from bootcase import BootCase

TS = r"^(?:\[\s*\d+\.\d+\] )?"

CASES = [
    BootCase(
        name="workqueue-selftest",
        smp_both=True,
        # A preset loop count gets past calibration without waiting.
        cmdline="earlycon lpj=1000000 wq_selftest",
        expect=[
            TS + r"workqueue: max_active 1000 requested for wq_selftest_clamp is out of range, "
                 r"clamping between 1 and 512$",
            TS + r"workqueue selftest: passed$",
        ],
        forbid=[r"workqueue selftest: FAILED", r"BUG: workqueue leaked", r"WARNING:"],
        until="workqueue selftest:",
        timeout=120,
    ),
    BootCase(
        name="workqueue-options",
        cmdline="earlycon lpj=1000000 wq_selftest workqueue.debug_force_rr_cpu=1 workqueue.unbound_cpus=0-x",
        expect=[
            TS + r"workqueue.unbound_cpus: incorrect CPU range, using default$",
            TS + r"workqueue: round-robin CPU selection forced, expect performance impact$",
            TS + r"workqueue selftest: passed$",
        ],
        forbid=[r"workqueue selftest: FAILED"],
        until="workqueue selftest:",
        timeout=120,
    ),
]
