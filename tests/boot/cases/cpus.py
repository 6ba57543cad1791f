"""The CPUs the kernel works with: one more than the highest possible CPU,
whatever the board has and however badly its device tree describes them.
The boot CPU is always possible, so a /cpus node the CPU map cannot use
leaves one CPU and the boot goes on through the per-CPU set-up and the
memory self-check (which walks every possible CPU's areas)."""
from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
WARN_AT = T + r"WARNING: CPU: 0 PID: 0 at \S*arch/arm/kernel/cpu_map\.cpp:\d+"
DONE = [T + r"SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=1, Nodes=1$", T + r"mm selftest: passed$"]
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"mm selftest: FAILED"]


def cpus_case(name, dt_edits, warnings=(), smp=2, forbid=()):
    return BootCase(
        name=name,
        cmdline="earlycon mm_selftest",
        smp=smp,
        dt_edits=dt_edits,
        expect=list(warnings) + DONE,
        forbid=NEVER + list(forbid),
        until="mm selftest: passed",
        timeout=60,
    )


CASES = [
    # The CPU count follows the board: one CPU gives CPUs=1 and per-CPU walks
    # that stop at CPU 0.
    BootCase(
        name="cpus-count-follows-board-%d" % n,
        cmdline="earlycon mm_selftest",
        smp=n,
        expect=[T + r"SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=%d, Nodes=1$" % n,
                T + r"mm selftest: passed$"],
        forbid=NEVER,
        until="mm selftest: passed",
        timeout=60,
    )
    for n in (1, 2)
] + [
    cpus_case("cpus-duplicate-reg", ["-t x /cpus/cpu@1 reg 0"],
              [WARN_AT, T + r"Duplicate /cpu reg properties in the DT$"]),
    # A CPU node without "reg", or with one too short to hold an ID, reads as
    # an invalid ID: the scan ends without a word.
    cpus_case("cpus-missing-reg", ["-d /cpus/cpu@0 reg"], forbid=[r"WARNING:"]),
    cpus_case("cpus-short-reg", ["-t bx /cpus/cpu@0 reg 0 0"], forbid=[r"WARNING:"]),
    cpus_case("cpus-id-above-bit-23", ["-t x /cpus/cpu@1 reg 1000001"], forbid=[r"WARNING:"]),
    cpus_case("cpus-no-boot-cpu", ["-t x /cpus/cpu@0 reg 5"],
              [T + r"DT missing boot CPU MPIDR\[23:0\], fall back to default cpu_logical_map$"], smp=1),
    cpus_case("cpus-node-missing", ["-r /cpus"], forbid=[r"WARNING:"]),
    # A structure block that ends in an invalid tag: the early scan still
    # finds the console and memory, the unflattening fails, and the kernel
    # goes on without a live tree.
    # Without a tree there is no timer either: a preset loop count gets past
    # calibration to PID 1, where the memory self-check runs.
    BootCase(
        name="cpus-corrupt-structure-block",
        cmdline="earlycon lpj=1000000 mm_selftest",
        dtb_pokes=["struct_end-8=0xa"],
        expect=[T + r"OF: fdt: Error -11 processing FDT$"] + DONE,
        forbid=NEVER,
        until="mm selftest: passed",
        timeout=60,
    ),
]
