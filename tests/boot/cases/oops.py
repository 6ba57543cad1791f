"""Failure reports provoked with "oops_test=": warnings, BUG, kernel faults,
panics, and the initcall timing and blacklist options.

The reports of a trapping instruction or a kernel fault need the exception
vectors; those cases are run only once the image has them (the image then
defines early_trap_init). The oops in interrupt context needs the timer
wheel as well (a strong mod_timer)."""
import os
import re
import subprocess

from bootcase import BootCase

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
# Preset delay calibration: the boot does not wait for a tick to calibrate.
BASE = "earlycon lpj=250000 "
SYM = r"[A-Za-z_][\w:~<>]*\+0x[0-9a-f]+/0x[0-9a-f]+"
TAINTED_W = r"Tainted: {9}W {10}\S"


def _defines(pattern):
    """Whether the image defines (not only weakly) a symbol matching pattern."""
    elf = os.path.join(TOP, "build", "arm", "norix")
    try:
        out = subprocess.run(["llvm-nm-19", "-C", elf], capture_output=True, text=True).stdout
    except OSError:
        return False
    return re.search(r" [Tt] " + pattern, out) is not None


def _has_exception_vectors():
    return _defines(r"early_trap_init\(")


def oops_report(header, pc_symbol):
    """The lines of an oops report, in order."""
    return [
        header,
        r"^\[[ \d.]+\] Modules linked in:",
        r"CPU: \d PID: \d+ Comm: \S+ (Not tainted|Tainted: )",
        r"Hardware name: Generic DT based system",
        r"PC is at " + pc_symbol + r"\+0x[0-9a-f]+/0x[0-9a-f]+",
        r"LR is at " + SYM,
        r"Stack: \(0x[0-9a-f]{8} to 0x[0-9a-f]{8}\)",
        r" \S+ from " + SYM,
        r"Code: ([0-9a-f]{8} ){4}\([0-9a-f]{8}\)",
        r"---\[ end trace 0000000000000000 \]---",
    ]


CASES = [
    # A warning reports its caller by name and taints the kernel: a later
    # stack dump's header shows the W flag.
    BootCase(
        name="oops-warn",
        cmdline=BASE + "oops_test=warn",
        expect=[
            r"------------\[ cut here \]------------",
            r"WARNING: CPU: \d PID: 1 at kernel/oops_test\.cpp:\d+ oops_test_warn\+0x[0-9a-f]+/0x[0-9a-f]+$",
            r"oops_test: warning",
            r"Modules linked in:",
            r"CPU: \d PID: 1 Comm: \S+ Not tainted",
            r"Hardware name: Generic DT based system",
            r"^\[[ \d.]+\]  warn_slowpath_fmt from oops_test_warn\+0x[0-9a-f]+/0x[0-9a-f]+$",
            r"---\[ end trace 0000000000000000 \]---",
            r"CPU: \d PID: 1 Comm: \S+ " + TAINTED_W,
            r" do_initcalls from kernel_init",
            r"oops_test: done",
        ],
        until="oops_test: done",
        timeout=60,
    ),
    # A trace saved through the unwinder, printed one frame per line.
    BootCase(
        name="oops-stack-trace",
        cmdline=BASE + "oops_test=unwind",
        expect=[
            r"oops_test: \d+ frames",
            r"^\[[ \d.]+\]   oops_test_unwind\+0x[0-9a-f]+/0x[0-9a-f]+$",
            r"^\[[ \d.]+\]   oops_test\+0x[0-9a-f]+/0x[0-9a-f]+$",
            r"^\[[ \d.]+\]   do_one_initcall\+0x[0-9a-f]+/0x[0-9a-f]+$",
            r"oops_test: done",
        ],
        until="oops_test: done",
        timeout=60,
    ),
    # The frame a BUG trap saves, handed to the undefined-instruction
    # handler: the BUG site is found and the oops reported.
    BootCase(
        name="oops-bug-site-report",
        cmdline=BASE + "oops_test=trap",
        expect=[r"------------\[ cut here \]------------", r"kernel BUG at kernel/oops_test\.cpp:\d+!"]
        + oops_report(r"Internal error: Oops - BUG: 0 \[#1\] PREEMPT SMP ARM", "oops_test_bug"),
        # The oops itself does not panic; PID 1, which ran the test, ending
        # afterwards does ("Attempted to kill init!").
        forbid=[r"Kernel panic - not syncing: Fatal exception"],
        until="end trace",
        timeout=60,
    ),
    # oops=panic turns the oops into a panic after the report.
    BootCase(
        name="oops-bug-site-panic-on-oops",
        cmdline=BASE + "oops_test=trap oops=panic",
        expect=[
            r"Internal error: Oops - BUG: 0 \[#1\] PREEMPT SMP ARM",
            r"---\[ end trace 0000000000000000 \]---",
            r"Kernel panic - not syncing: Fatal exception$",
            r"---\[ end Kernel panic - not syncing: Fatal exception \]---",
        ],
        until="end Kernel panic",
        timeout=60,
    ),
    # Malformed panic options are refused and the defaults kept: the later
    # warning does not panic.
    BootCase(
        name="oops-malformed-options",
        cmdline=BASE + "oops panic_on_taint=zz oops_test=warn",
        expect=[
            r"Malformed early option 'oops'",
            r"Malformed early option 'panic_on_taint'",
            r"oops_test: done",
        ],
        forbid=[r"panic_on_taint: bitmask", r"Kernel panic"],
        until="oops_test: done",
        timeout=60,
    ),
    # panic_on_taint=0x200 (W): the first warning panics after its report.
    BootCase(
        name="oops-panic-on-taint",
        cmdline=BASE + "panic_on_taint=0x200 oops_test=warn",
        expect=[
            r"panic_on_taint: bitmask=0x200 nousertaint_mode=disabled",
            r"WARNING: CPU: \d PID: 1 at kernel/oops_test\.cpp:\d+ oops_test_warn\+",
            r"---\[ end trace 0000000000000000 \]---",
            r"Kernel panic - not syncing: panic_on_taint set \.\.\.$",
        ],
        until="end Kernel panic",
        timeout=60,
    ),
    # panic=5: the countdown, then the restart, which no handler performs.
    BootCase(
        name="oops-panic-timeout",
        cmdline=BASE + "oops_test=panic panic=5",
        # Without PSCI no restart handler is installed and the restart fails.
        dt_edits=["-d /psci method"],
        expect=[
            r"Kernel panic - not syncing: oops_test$",
            r" panic from ",
            r"Rebooting in 5 seconds\.\.$",
            r"Reboot failed -- System halted$",
        ],
        forbid=[r"end Kernel panic"],
        until="Reboot failed -- System halted",
        timeout=120,
    ),
    # Without a timeout the panic ends with its closing line and stays.
    BootCase(
        name="oops-panic-halts",
        cmdline=BASE + "oops_test=panic",
        expect=[
            r"Kernel panic - not syncing: oops_test$",
            r"---\[ end Kernel panic - not syncing: oops_test \]---$",
        ],
        forbid=[r"Rebooting in"],
        until="end Kernel panic",
        timeout=60,
    ),
    # Every initcall is timed, with its name.
    BootCase(
        name="initcall-debug",
        cmdline=BASE + "initcall_debug ignore_loglevel",
        expect=[
            r"calling  ptrace_break_init\+0x0/0x[0-9a-f]+ @ \d+$",
            r"initcall ptrace_break_init\+0x0/0x[0-9a-f]+ returned 0 after -?\d+ usecs$",
            r"calling  oops_test\+0x0/0x[0-9a-f]+ @ \d+$",
            r"initcall oops_test\+0x0/0x[0-9a-f]+ returned 0 after -?\d+ usecs$",
        ],
        forbid=[r"returned with"],
        until="initcall oops_test+",
        timeout=60,
    ),
    # A blacklisted initcall is not called; the later ones still are.
    BootCase(
        name="initcall-blacklist",
        cmdline=BASE + "initcall_debug ignore_loglevel initcall_blacklist=foo,ptrace_break_init oops_test=warn",
        expect=[r"calling  init_jiffies_clocksource\+", r"calling  oops_test\+", r"oops_test: done"],
        forbid=[r"calling  ptrace_break_init"],
        until="oops_test: done",
        timeout=60,
    ),
]

if _has_exception_vectors():
    CASES += [
        # A kernel write to address 0, through the abort path.
        BootCase(
            name="oops-null",
            cmdline=BASE + "oops_test=null",
            expect=[
                r"8<--- cut here ---",
                r"Unable to handle kernel NULL pointer dereference at virtual address 00000000 when write",
                r"Internal error: Oops: 805 \[#1\] PREEMPT SMP ARM",
            ] + oops_report("", "oops_test_null")[1:],
            until="end trace",
            timeout=60,
        ),
        BootCase(
            name="oops-bug",
            cmdline=BASE + "oops_test=bug",
            expect=[r"kernel BUG at kernel/oops_test\.cpp:\d+!"]
            + oops_report(r"Internal error: Oops - BUG: 0 \[#1\] PREEMPT SMP ARM", "oops_test_bug"),
            until="end trace",
            timeout=60,
        ),
        BootCase(
            name="oops-undefined-instruction",
            cmdline=BASE + "oops_test=undef",
            expect=oops_report(r"Internal error: Oops - undefined instruction: 0 \[#1\] PREEMPT SMP ARM",
                               "oops_test_undef"),
            until="end trace",
            timeout=60,
        ),
        # oops=panic turns the oops into a panic after the report.
        BootCase(
            name="oops-panic-on-oops",
            cmdline=BASE + "oops_test=bug oops=panic",
            expect=[
                r"Internal error: Oops - BUG: 0 \[#1\] PREEMPT SMP ARM",
                r"---\[ end trace 0000000000000000 \]---",
                r"Kernel panic - not syncing: Fatal exception$",
            ],
            until="end Kernel panic",
            timeout=60,
        ),
    ]

if _has_exception_vectors() and _defines(r"mod_timer\("):
    CASES += [
        # An oops in a timer callback (softirq context) always panics.
        BootCase(
            name="oops-in-interrupt",
            cmdline=BASE + "oops_test=irq",
            expect=[
                r"Internal error: Oops - BUG: 0 \[#1\] PREEMPT SMP ARM",
                r" from __run_timers\+0x",
                r"---\[ end trace 0000000000000000 \]---",
                r"Kernel panic - not syncing: Fatal exception in interrupt$",
            ],
            until="end Kernel panic",
            timeout=60,
        ),
    ]

