from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]

# Namespace sets: unshare and clone with namespace flags, UTS namespaces,
# an unprivileged user namespace, setns's descriptor checks.
CASES = [
    BootCase(
        name="ns-user",
        cmdline="earlycon usertest=ns_calls",
        expect=[T + r"usertest: ns_calls\.%s: status 0x0000, exit 0$" % m for m in ("arm", "thumb")]
        + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
    # /proc/<pid>/ns links and setns through them, mount namespaces kept
    # alive by their files.
    BootCase(
        name="ns-files",
        cmdline="earlycon usertest=ns_files",
        expect=[T + r"usertest: ns_files\.%s: status 0x0000, exit 0$" % m for m in ("arm", "thumb")]
        + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
]
