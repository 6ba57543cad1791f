from bootcase import BootCase

# Lines printed by the processor and machine set-up on QEMU's Cortex-A7
# (MIDR 0x410fc075): SCTLR with MMU, caches, high vectors and TEX remap on,
# alignment checking still off.
PROCESSOR = [
    r"Booting Norix on physical CPU 0x0$",
    r"CPU: ARMv7 Processor \[410fc075\] revision 5 \(ARMv7\), cr=10c5387d$",
    r"CPU: div instructions available: patching division code$",
    r"CPU: PIPT / VIPT nonaliasing data cache, VIPT aliasing instruction cache$",
]
NEVER = [r"configuration botched", r"no ATAGS support", r"unrecognized/unsupported device tree"]
MATCHED = r"OF: fdt: Machine model: linux,dummy-virt"

CASES = [
    BootCase(
        name="arch-processor-identified",
        expect=PROCESSOR + [MATCHED],
        forbid=NEVER,
        until="Machine model:",
        timeout=20,
    ),
    # The kernel table, the linear-map patching and the device-tree window
    # must not depend on how much RAM lies above the image.
    BootCase(
        name="arch-boot-256M",
        mem="256M",
        expect=PROCESSOR + [MATCHED],
        forbid=NEVER,
        until="Machine model:",
        timeout=20,
    ),
    BootCase(
        name="arch-boot-2G",
        mem="2G",
        expect=PROCESSOR + [MATCHED],
        forbid=NEVER,
        until="Machine model:",
        timeout=20,
    ),
    # One core: the SMP code stays in (the core has the multiprocessing
    # extensions) and the boot CPU is still logical 0.
    BootCase(
        name="arch-boot-one-cpu",
        smp=1,
        expect=PROCESSOR + [MATCHED],
        forbid=NEVER,
        until="Machine model:",
        timeout=20,
    ),
    # A board no family description claims goes on with the generic one, and
    # a zarvo board with its family's: either way set-up reaches the early
    # options (the early console).
    BootCase(
        name="arch-generic-machine-fallback",
        dt_edits=["-t s / compatible acme,unknown-board", "-t s / model acme-board"],
        expect=PROCESSOR + [r"OF: fdt: Machine model: acme-board$", r"earlycon: "],
        forbid=NEVER,
        until="bootconsole",
        timeout=20,
    ),
    BootCase(
        name="arch-zarvo-machine",
        dt_edits=["-t s / compatible qz,zarvojq96-board qz,zarvojq96", "-t s / model zarvo-board"],
        expect=PROCESSOR + [r"OF: fdt: Machine model: zarvo-board$", r"earlycon: "],
        forbid=NEVER,
        until="bootconsole",
        timeout=20,
    ),
]
