import os

from bootcase import BootCase

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def tree_has(path, text=None):
    try:
        with open(os.path.join(ROOT, path)) as f:
            return text is None or text in f.read()
    except OSError:
        return False


# The timer needs the interrupt controller, the exception entry (which
# calls the timer probe) and the initcall levels (the clocksource switch
# and the self-check run from them); until all are in the tree the cases
# cannot run.
READY = (tree_has("drivers/irqchip/irq-gic.cpp") and tree_has("arch/arm/kernel/time.cpp", "timer_probe")
         and tree_has("init/main.cpp", "do_initcalls();"))

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# The time core on the reference board: the architected timer's counter at
# 62.5 MHz as clocksource, sched_clock and delay timer, the switch away from
# jiffies at fs initcall level, and the tick advancing jiffies 100 times a
# second (the "time_selftest" option).
CASES = [] if not READY else [
    BootCase(
        name="time-boot-lines",
        cmdline="earlycon time_selftest",
        expect=[
            T + r"arch_timer: cp15 timer\(s\) running at 62\.50MHz \(virt\)\.$",
            T + r"clocksource: arch_sys_counter: mask: 0x1ffffffffffffff max_cycles: 0x1cd42e208c, "
            r"max_idle_ns: 881590405314 ns$",
            T + r"sched_clock: 57 bits at 63MHz, resolution 16ns, wraps every 4398046511096ns$",
            T + r"Switching to timer-based delay loop, resolution 16ns$",
            T + r"clocksource: Switched to clocksource arch_sys_counter$",
            T + r"time selftest: clocksource arch_sys_counter$",
            T + r"time selftest: jiffies \+(98|99|100|101|102) in 1 s$",
            T + r"time selftest done: passed$",
        ],
        forbid=[r"arch_timer: WARNING", r"time selftest: FAILED", r"sched_clock: 32 bits"],
        until="time selftest done",
        timeout=60,
    ),
    # Timekeeping stays on jiffies when told to: no switch at fs initcall.
    BootCase(
        name="time-clocksource-jiffies",
        cmdline="earlycon clocksource=jiffies time_selftest",
        expect=[
            T + r"time selftest: clocksource jiffies$",
            T + r"time selftest: jiffies \+(98|99|100|101|102) in 1 s$",
        ],
        forbid=[r"Switched to clocksource", r"time selftest: FAILED"],
        until="time selftest: jiffies",
        timeout=60,
    ),
    # No timer node: nothing probes, sched_clock falls back to the tick
    # count, and start-up carries on.
    BootCase(
        name="time-no-timer-node",
        dt_edits=["-r /timer"],
        expect=[
            T + r"timer_probe: no matching timers found$",
            T + r"sched_clock: 32 bits at 100 Hz, resolution 10000000ns, wraps every 21474836475000000ns$",
        ],
        forbid=[r"arch_timer: cp15"],
        until="sched_clock: ",
        timeout=30,
    ),
    # Edge-triggered timer interrupts in the tree: warned about, used as
    # level low.
    BootCase(
        name="time-invalid-trigger",
        dt_edits=["-t x /timer interrupts 1 d 301 1 e 301 1 b 301 1 a 301"],
        expect=[
            T + r"arch_timer: WARNING: Invalid trigger for IRQ\d+, assuming level low$",
            T + r"arch_timer: WARNING: Please fix your firmware$",
            T + r"arch_timer: cp15 timer\(s\) running at 62\.50MHz \(virt\)\.$",
        ],
        until="arch_timer: cp15",
        timeout=30,
    ),
    # A timer node without interrupts cannot be used.
    BootCase(
        name="time-no-timer-interrupt",
        dt_edits=["-d /timer interrupts"],
        expect=[
            T + r"arch_timer: No interrupt available, giving up$",
            T + r"Failed to initialize '/timer': -22$",
            T + r"timer_probe: no matching timers found$",
        ],
        until="timer_probe: ",
        timeout=30,
    ),
]

# Entered in HYP mode the kernel uses the physical timer.
if READY:
    CASES.append(
        BootCase(
            name="time-hyp-boot-lines",
            entry_mode="hyp",
            cmdline="earlycon time_selftest",
            expect=[
                T + r"arch_timer: cp15 timer\(s\) running at 62\.50MHz \(phys\)\.$",
                T + r"sched_clock: 57 bits at 63MHz, resolution 16ns, wraps every 4398046511096ns$",
                T + r"clocksource: Switched to clocksource arch_sys_counter$",
                T + r"time selftest: jiffies \+(98|99|100|101|102) in 1 s$",
            ],
            forbid=[r"time selftest: FAILED"],
            until="time selftest: jiffies",
            timeout=60,
        ))
