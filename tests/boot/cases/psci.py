"""The firmware's PSCI node: QEMU's own PSCI is probed through the conduit
the node names; a node whose "method" is missing or unknown leaves the
kernel without PSCI, and the boot goes on with CPU 0 alone."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle"]
DONE = T + r"mm selftest: passed$"

CASES = [
    BootCase(
        name="psci-probe",
        cmdline="earlycon mm_selftest",
        smp_both=True,
        expect=[T + r"psci: probing for conduit method from DT\.$",
                T + r"psci: PSCIv1\.1 detected in firmware\.$",
                T + r"psci: Using standard PSCI v0\.2 function IDs$",
                T + r"psci: Trusted OS migration not required$",
                T + r"psci: SMC Calling Convention v1\.0$",
                DONE],
        forbid=NEVER + [r"psci: .*(missing|invalid|Conflicting)"],
        until="mm selftest: passed",
        timeout=60,
    ),
    BootCase(
        name="psci-method-missing",
        cmdline="earlycon mm_selftest",
        dt_edits=["-d /psci method"],
        expect=[T + r"psci: probing for conduit method from DT\.$",
                T + r'psci: missing "method" property$', DONE],
        forbid=NEVER + [r"PSCIv"],
        until="mm selftest: passed",
        timeout=60,
    ),
    # The comparison is exact: an upper-case conduit name is not one.
    BootCase(
        name="psci-method-invalid",
        cmdline="earlycon mm_selftest",
        dt_edits=["-t s /psci method HVC"],
        expect=[T + r"psci: probing for conduit method from DT\.$",
                T + r'psci: invalid "method" property: HVC$', DONE],
        forbid=NEVER + [r"PSCIv"],
        until="mm selftest: passed",
        timeout=60,
    ),
]

# The "mitigations" option: an unknown value keeps the default and says so.
CASES.append(BootCase(
    name="mitigations-unsupported",
    cmdline="earlycon mm_selftest mitigations=foo",
    expect=[T + r"Unsupported mitigations=foo, system may still be vulnerable$", DONE],
    forbid=NEVER,
    until="mm selftest: passed",
    timeout=60,
))

# QEMU's PSCI is the peer for SYSTEM_RESET: the restart handler resets the
# board (the run tool makes QEMU exit instead of rebooting), so the
# machine's fallback message never appears.
CASES.append(BootCase(
    name="psci-system-reset",
    cmdline="earlycon entry_selftest=restart lpj=250000",
    expect=[T + r"psci: Using standard PSCI v0\.2 function IDs$", T + r"entry_selftest: restarting$"],
    forbid=NEVER + [r"Reboot failed"],
    timeout=60,
))
