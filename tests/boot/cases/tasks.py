"""Tasks: the process-identifier limits and the task caches at start-up."""
from bootcase import BootCase

TS = r"^(?:\[\s*\d+\.\d+\] )?"

CASES = [
    BootCase(
        name="pid-max-defaults",
        smp_both=True,
        # Calibration needs the tick; a preset loop count gets past it.
        cmdline="earlycon lpj=1000000",
        expect=[TS + r"pid_max: default: 32768 minimum: 301$"],
        until="pid_max: default:",
        timeout=30,
    ),
]
