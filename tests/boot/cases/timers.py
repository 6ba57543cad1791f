from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# The timers' self-check (kernel/time/timers_selftest.cpp): wheel timers and
# hrtimers run and never early, msleep(100) takes at least 11 ticks, and
# timers release completions and wait bits; high resolution is reached
# unless "highres=off". It runs as a late initcall with the tick going.
CASES = [
    BootCase(
        name="timers-selftest",
        cmdline="earlycon timers_selftest",
        expect=[
            T + r"timers_selftest: hrtimer resolution 1 ns$",
            T + r"timers_selftest: passed$",
        ],
        forbid=[r"timers_selftest: FAIL", r"hrtimer: interrupt took", r"WARNING:"],
        until="timers_selftest: passed",
        timeout=90,
    ),
    BootCase(
        name="timers-selftest-highres-off",
        cmdline="earlycon timers_selftest highres=off",
        expect=[
            T + r"timers_selftest: hrtimer resolution 10000000 ns$",
            T + r"timers_selftest: passed$",
        ],
        forbid=[r"timers_selftest: FAIL", r"Could not switch to high resolution mode"],
        until="timers_selftest: passed",
        timeout=90,
    ),
]
