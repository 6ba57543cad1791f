"""Kernel memory protection at the end of start-up: text and read-only data
become read-only (a write faults to its fix-up), data stays writable, and
the system runs on with both CPUs."""
import os
import sys

from bootcase import BootCase

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from init import busybox_init  # noqa: E402

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"rodata selftest: .*(failure|went|faulted|outside)"]

CASES = [
    BootCase(
        name="rodata-protected",
        cmdline="earlycon rodata_selftest",
        initrd=busybox_init("#!/bin/sh\necho init: runs after protection\n/bin/poweroff -f\n"),
        mem="256M",
        smp_both=True,
        expect=[
            T + r"Freeing unused kernel image \(initmem\) memory: \d+K$",
            T + r"rodata selftest: passed$",
            T + r"Run /init as init process$",
            r"^init: runs after protection$",
            T + r"reboot: Power down$",
        ],
        forbid=NEVER + [r"Kernel memory protection disabled"],
        timeout=60,
    ),
    BootCase(
        name="rodata-off",
        cmdline="earlycon rodata=off rodata_selftest",
        initrd=busybox_init("#!/bin/sh\n/bin/poweroff -f\n"),
        mem="256M",
        expect=[T + r"Kernel memory protection disabled\.$", T + r"reboot: Power down$"],
        forbid=NEVER + [r"rodata selftest"],
        timeout=60,
    ),
]
