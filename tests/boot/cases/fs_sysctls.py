from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]

# The file-system sysctls: pipe sizing, suid_dumpable, the protected_*
# switches, the counts and the file limits, with refused values.
CASES = [
    BootCase(
        name="fs-sysctls",
        cmdline="earlycon usertest=fs_sysctls",
        expect=[T + r"usertest: fs_sysctls\.%s: status 0x0000, exit 0$" % m for m in ("arm", "thumb")]
        + [T + r"usertest: done, 2 run$"],
        forbid=NEVER + [r"duplicate"],
        until="usertest: done",
        timeout=90,
    ),
]
