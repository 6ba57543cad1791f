from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"cannot map", r"not a test program"]


def passed(*names):
    """Each program, in its ARM and its Thumb build, exits with 0."""
    lines = []
    for name in names:
        for mode in ("arm", "thumb"):
            lines.append(T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode))
    return lines


# The system-call door from user mode: getppid, the thread pointer through
# set_tls/get_tls, the kuser helper and TPIDRURO, -ENOSYS for numbers with
# no handler, the cache-flush call's checks. Misaligned LDM/STM/LDRD/STRD
# (ARM and Thumb-2) emulated by the alignment fix-up, with the hardware
# doing plain misaligned words (checking is off).
CASES = [
    BootCase(
        name="user-svc",
        cmdline="earlycon usertest=user_svc,user_align,user_align_proc",
        expect=passed("user_svc", "user_align") + [
            T + r"alignment: ignoring faults is unsafe on this CPU\.  Defaulting to fixup mode\.$",
        ] + passed("user_align_proc") + [T + r"usertest: done, 6 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]

# VFP state of a user task across yields, tick preemption and migrations
# CPU 0 -> 1 -> 0 with the state changed on CPU 1 (lazy switching trusts
# CPU 0's stale registers only if the record still names CPU 0).
CASES += [
    BootCase(
        name="user-vfp",
        cmdline="earlycon usertest=user_vfp",
        expect=passed("user_vfp") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
]

def killed(name, sig):
    """Both builds of the program end killed by the signal."""
    return [T + r"usertest: %s\.%s: status 0x%04x, signal %d$" % (name, mode, sig, sig) for mode in ("arm", "thumb")]


# Signal frames in ARM and Thumb state, plain and SA_SIGINFO, through the
# signal page's trampolines and a restorer, with the VFP record keeping
# d0-d31 and FPSCR; forged frames (privileged CPSR, VFP record size 284,
# misaligned SP) end in SIGSEGV; restart with and without SA_RESTART.
CASES += [
    BootCase(
        name="user-signal",
        cmdline="earlycon usertest=user_signal,user_sigbad_cpsr,user_sigbad_vfp,user_sigbad_sp,user_restart",
        expect=passed("user_signal")
        + killed("user_sigbad_cpsr", 11) + killed("user_sigbad_vfp", 11) + killed("user_sigbad_sp", 11)
        + passed("user_restart") + [T + r"usertest: done, 10 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
]

# User faults turned into signals with their codes and addresses: SIGILL
# ILL_ILLTRP at an SVC above the private range, SIGSEGV SEGV_MAPERR and
# SEGV_ACCERR, SIGILL ILL_ILLOPC; a crash without a handler is reported
# with print-fatal-signals=1 and ends the program with the signal.
CASES += [
    BootCase(
        name="user-faults",
        cmdline="earlycon print-fatal-signals=1 usertest=user_badsvc,user_fault_segv,user_fault_acc,user_fault_ill,user_crash",
        expect=passed("user_badsvc", "user_fault_segv", "user_fault_acc", "user_fault_ill")
        + [T + r"/usertest/arm/user_crash: user_crash: potentially unexpected fatal signal 11\.$"]
        + [T + r"usertest: user_crash\.arm: status 0x000b, signal 11$"]
        + [T + r"/usertest/thumb/user_crash: user_crash: potentially unexpected fatal signal 11\.$"]
        + [T + r"usertest: user_crash\.thumb: status 0x000b, signal 11$", T + r"usertest: done, 10 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=90,
        smp_both=True,
    ),
    # With the alignment policy "signal", a misaligned LDM gives SIGBUS.
    BootCase(
        name="user-align-signal",
        cmdline="earlycon alignment=4 usertest=user_fault_bus",
        expect=passed("user_fault_bus") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
    ),
]

# The ARM ptrace requests on a stopped child: register sets, user area,
# VFP set, thread area; system-call stops with the number changed, and
# skipped with -1 (the r0 the tracer left is the result).
CASES += [
    BootCase(
        name="user-ptrace",
        cmdline="earlycon usertest=user_ptrace",
        expect=passed("user_ptrace") + [T + r"usertest: done, 2 run$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=60,
        smp_both=True,
    ),
]
