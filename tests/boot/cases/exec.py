"""Program execution: execve from the test launcher, what a program finds at
its start, scripts, crafted ELF files, the errors and the one-time
warnings."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"cannot run"]


def warned_once(lines):
    """Each one-time warning appears once, although both builds provoke it."""
    for text in ("started with executable stack", "with NULL argv: empty string added"):
        n = sum(text in line for line in lines)
        if n != 1:
            return "%r printed %d times" % (text, n)
    return None


CASES = [
    BootCase(
        name="exec-calls",
        cmdline="earlycon usertest=exec_calls",
        expect=[
            T + r"Trying to unpack rootfs image as initramfs\.\.\.$",
            T + r"process '/exec_elf_a\d+' started with executable stack$",
            T + r"process 'exec_calls' launched '/usertest/arm/exec_calls' with NULL argv: empty string added$",
            T + r"usertest: exec_calls\.arm: status 0x0000, exit 0$",
            T + r"usertest: exec_calls\.thumb: status 0x0000, exit 0$",
            T + r"usertest: done, 2 run$",
        ],
        forbid=NEVER,
        verify=warned_once,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]
