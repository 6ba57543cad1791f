from bootcase import BootCase

# Exception entry and interrupt context, through the self-checks of
# "entry_selftest=": softirqs and tasklets raised in interrupt context run
# on its exit, bottom-half sections hold them back, an exception-table
# fix-up resumes a faulting access (also through the branch-history
# variants of the vectors), the user helpers keep their contract; and the
# first report lines of a kernel NULL write and of kernel stack overflows
# on the boot task's stack (in the linear map), on the overflow stack
# itself and on a vmalloc-area stack.
T = r"^\[ *\d+\.\d{6}\] "
CHECK = T + r"entry_selftest: %s: ok$"

def overflow_case(name, check, stack):
    """A kernel stack overflow caught by the entry code's stack check."""
    return BootCase(
        name=name,
        cmdline="earlycon entry_selftest=" + check,
        expect=[
            T + r"entry_selftest: overflowing %s$" % stack,
            T + r"Insufficient stack space to handle exception!$",
            r"kernel stack overflow",
        ],
        forbid=[r"Unable to handle kernel"],
        until="kernel stack overflow",
        timeout=60,
    )


CASES = [
    BootCase(
        name="exc-softirq-from-interrupt",
        cmdline="earlycon entry_selftest=softirq lpj=250000",
        expect=[CHECK % c for c in (
            "hard interrupt context",
            "softirq waits for interrupt exit",
            "interrupt exit restores the context",
            "softirq raised from interrupt",
            "tasklet scheduled from interrupt",
            "bottom halves held off",
            "bottom-half enable runs softirqs",
            "exception table fix-up",
            "user access stays open across a fault",
            "kernel domain kept across a fault",
        )] + [
            T + r"entry_selftest: softirq checks passed$",
            T + r"Calibrating delay loop \(skipped\) preset value\.\. 50\.00 BogoMIPS \(lpj=250000\)$",
        ],
        forbid=[r"FAILED", r"Unable to handle kernel", r"Kernel panic"],
        until="Calibrating delay loop",
        timeout=60,
    ),
    BootCase(
        name="exc-vector-variants",
        cmdline="earlycon entry_selftest=bhb lpj=250000",
        expect=[CHECK % c for c in (
            "unknown method refused",
            "loop8 vectors installed",
            "abort through the loop8 entry",
            "bpiall vectors installed",
            "abort through the bpiall entry",
        )] + [T + r"entry_selftest: vector variant checks passed$"],
        forbid=[r"FAILED", r"Unable to handle kernel", r"Kernel panic"],
        until="vector variant checks passed",
        timeout=60,
    ),
    BootCase(
        name="exc-user-helpers",
        cmdline="earlycon entry_selftest=kuser lpj=250000",
        expect=[CHECK % c for c in (
            "helper version 5",
            "cmpxchg mismatch leaves memory",
            "cmpxchg match stores",
            "cmpxchg64 mismatch leaves memory",
            "cmpxchg64 match stores",
            "get_tls reads TPIDRURO",
        )] + [T + r"entry_selftest: user helper checks passed$"],
        forbid=[r"FAILED", r"Unable to handle kernel", r"Kernel panic"],
        until="user helper checks passed",
        timeout=60,
    ),
    BootCase(
        name="exc-kernel-null-write",
        cmdline="earlycon entry_selftest=nullwrite",
        expect=[
            T + r"entry_selftest: kernel write to address 0$",
            T + r"8<--- cut here ---$",
            T + r"Unable to handle kernel NULL pointer dereference at virtual address 00000000 when write$",
            T + r"\[00000000\] \*pgd=00000000$",
            T + r"Internal error: Oops: 805\b",
        ],
        until="Internal error: Oops",
        timeout=60,
    ),
    overflow_case("exc-boot-stack-overflow", "overflow", "the boot task's stack"),
    overflow_case("exc-overflow-stack-overflow", "ovfstack", "the overflow stack"),
    overflow_case("exc-vmalloc-stack-overflow", "vstack", "a vmalloc-area stack"),
    # A restart that nothing carries out is reported after a second's wait.
    BootCase(
        name="exc-restart-fails-and-halts",
        cmdline="earlycon entry_selftest=restart lpj=250000",
        # Without PSCI no restart handler is installed.
        dt_edits=["-d /psci method"],
        expect=[T + r"entry_selftest: restarting$", T + r"Reboot failed -- System halted$"],
        until="System halted",
        timeout=60,
    ),
]

# The architected timer registers itself as the delay timer (62.5 MHz on
# the reference board), and calibration takes its value.
CASES += [
    BootCase(
        name="exc-timer-delay-and-calibration",
        expect=[
            T + r"Switching to timer-based delay loop, resolution 16ns$",
            T + r"Calibrating delay loop \(skipped\), value calculated using timer frequency\.\. "
            r"125\.00 BogoMIPS \(lpj=625000\)$",
        ],
        until="BogoMIPS",
        timeout=60,
    ),
]
