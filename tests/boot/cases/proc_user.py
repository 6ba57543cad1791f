from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]


def passed(*names):
    """Each program, in its ARM and its Thumb build, exits with 0."""
    lines = []
    for name in names:
        for mode in ("arm", "thumb"):
            lines.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return lines


# User processes: fork, vfork, clone and clone3 with their wait statuses
# and bad input; stop, continue and the orphaned-group rule; rt_sigsuspend
# racing SIGCHLD; a sleeper on the other CPU killed at once; orphans handed
# to a subreaper and reaped; kill/tgkill/rt_sigqueueinfo errors, process
# groups and sessions, nice values, usage, sysinfo, parent-death signals,
# prctl, clocks and sigtimedwait; set-id calls, groups and the kill
# permission; ptrace attach, PEEK/POKE, system-call stops and detach.
CASES = [
    BootCase(
        name="proc-user",
        cmdline="earlycon usertest=proc_wait,proc_jobctl,proc_misc,proc_ids,proc_ptrace",
        expect=passed("proc_wait", "proc_jobctl", "proc_misc", "proc_ids", "proc_ptrace")
        + [T + r"usertest: done, 10 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
        smp_both=True,
    ),
]

# A process killed by a fault signal with print-fatal-signals set: the
# line with the executable's path, then the registers.
CASES += [
    BootCase(
        name="proc-print-fatal-signals",
        cmdline="earlycon print-fatal-signals=1 usertest=user_crash.arm",
        expect=[
            T + r"/usertest/arm/user_crash: user_crash: potentially unexpected fatal signal 11\.$",
            T + r"usertest: user_crash\.arm: status 0x000b, signal 11$",
            T + r"usertest: done, 1 run$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
    ),
]

# The terminal fields of /proc/<pid>/stat: none, then the serial port as
# controlling terminal with its foreground group.
CASES += [
    BootCase(
        name="proc-tty-fields",
        cmdline="earlycon usertest=proc_tty",
        expect=passed("proc_tty") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
    ),
]
