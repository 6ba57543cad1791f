from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

CASES = [
    # Backing devices registered, looked up, set through their class
    # attributes and unregistered; the removed attribute warns once.
    BootCase(
        name="bdi-selftest",
        cmdline="earlycon bdi_selftest",
        expect=[
            r"selftest-1: the stable_pages_required attribute has been removed\. Use the stable_writes queue attribute instead\.",
            T + r"bdi selftest: passed$",
        ],
        forbid=[r"bdi selftest: .*fail", r"BUG: ", r"Oops", r"WARNING"],
        until="bdi selftest: ",
        timeout=60,
        smp_both=True,
    ),
]

# Positional vectored I/O and the per-task I/O counters with /proc/<pid>/io.
CASES.append(
    BootCase(
        name="core-rw-calls",
        cmdline="earlycon usertest=core_rw",
        expect=[
            T + r"usertest: core_rw\.arm: status 0x0000, exit 0$",
            T + r"usertest: core_rw\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"Oops", r"BUG:"],
        until="usertest: done",
        timeout=90,
        smp_both=True,
    )
)

# prctl's process-control options and address-space descriptors.
CASES.append(
    BootCase(
        name="core-prctl",
        cmdline="earlycon usertest=core_prctl",
        expect=[
            T + r"usertest: core_prctl\.arm: status 0x0000, exit 0$",
            T + r"usertest: core_prctl\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"Oops", r"BUG:"],
        until="usertest: done",
        timeout=90,
    )
)

# Seized tracees, listening, peeking queued signals, system-call info, and
# the dumpable check of attach.
CASES.append(
    BootCase(
        name="core-ptrace",
        cmdline="earlycon usertest=core_ptrace",
        expect=[
            T + r"usertest: core_ptrace\.arm: status 0x0000, exit 0$",
            T + r"usertest: core_ptrace\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"Oops", r"BUG:"],
        until="usertest: done",
        timeout=90,
        smp_both=True,
    )
)

# pidfds with poll, waitid by pidfd and pidfd_getfd.
CASES.append(
    BootCase(
        name="core-pidfd",
        cmdline="earlycon usertest=core_pidfd",
        expect=[
            T + r"usertest: core_pidfd\.arm: status 0x0000, exit 0$",
            T + r"usertest: core_pidfd\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"Oops", r"BUG:"],
        until="usertest: done",
        timeout=90,
        smp_both=True,
    )
)
