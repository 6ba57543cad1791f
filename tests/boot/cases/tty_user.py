"""The console as a terminal from user mode, with input typed into QEMU's
serial line: default termios, raw reads byte by byte with poll, an edited
canonical line; and busybox's shell reading typed lines."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"cannot run"]

CASES = [
    BootCase(
        name="tty-user-console",
        cmdline="earlycon usertest=tty_console.arm",
        expect=[
            T + r"tty_console: type raw$",
            T + r"tty_console: type a line$",
            T + r"tty_console: all checks passed$",
            T + r"usertest: tty_console\.arm: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        typing=[("tty_console: type raw", "xy"), ("tty_console: type a line", "ab\\x7fc\\r")],
        until="usertest: done",
        timeout=60,
    ),
]
