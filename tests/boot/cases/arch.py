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
MATCHED = r"OF: fdt: Machine model: \S*dummy-virt"

CASES = [
    BootCase(
        name="arch-processor-identified",
        smp_both=True,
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

# Memory bring-up. QEMU's RAM starts at 0x40000000; low memory may reach
# 0x3f000000 less the vmalloc area (240 MiB by default) above it, so the
# split falls at 0x70000000 once there is more than 768 MiB.
MEMORY_POLICY = r"Memory policy: Data cache writealloc$"
EARLY_ALLOC_PANIC = r"Kernel panic - not syncing: early_alloc: Failed to allocate 4096 bytes align=0x1000$"


def zones(normal_end, high=None):
    """The zone lines for RAM from 0x40000000: low memory up to normal_end
    (inclusive), then high memory up to high (inclusive) or none."""
    lines = [r"Zone ranges:$", r"  Normal   \[mem 0x0000000040000000-0x%016x\]$" % normal_end]
    if high is None:
        lines.append(r"  HighMem  empty$")
    else:
        lines.append(r"  HighMem  \[mem 0x%016x-0x%016x\]$" % (normal_end + 1, high))
    return lines


def memory_case(name, mem, normal_end, high=None, cmdline="earlycon", **kw):
    return BootCase(
        name=name,
        mem=mem,
        cmdline=cmdline,
        expect=[MEMORY_POLICY] + zones(normal_end, high) + [r"Kernel command line:"],
        forbid=NEVER + [r"Kernel panic", r"BUG: "],
        until="Kernel command line:",
        timeout=20,
        **kw,
    )


def memory_panic_case(name, expect, **kw):
    return BootCase(
        name=name,
        expect=expect + [EARLY_ALLOC_PANIC],
        forbid=NEVER,
        until="end Kernel panic",
        timeout=20,
        **kw,
    )


CASES += [
    # All memory is mapped (paging_init reaches the zone set-up, which walks
    # every page frame's block) at each size; above 768 MiB the rest is high
    # memory.
    memory_case("arch-memory-256M", "256M", 0x4FFFFFFF),
    memory_case("arch-memory-1G", "1G", 0x6FFFFFFF, 0x7FFFFFFF),
    memory_case("arch-memory-2G", "2G", 0x6FFFFFFF, 0xBFFFFFFF),
    # "mem=" replaces the device tree's memory.
    memory_case("arch-mem-option-64M", "1G", 0x43FFFFFF, cmdline="earlycon mem=64M"),
    # The vmalloc area size moves the split, within its limits.
    BootCase(
        name="arch-vmalloc-too-small",
        cmdline="earlycon vmalloc=8M",
        expect=[r"vmalloc area is too small, limiting to 16MiB$", MEMORY_POLICY] + zones(0x7DFFFFFF, 0x7FFFFFFF),
        forbid=NEVER + [r"Kernel panic"],
        until="Kernel command line:",
        timeout=20,
    ),
    BootCase(
        name="arch-vmalloc-too-big",
        cmdline="earlycon vmalloc=2G",
        expect=[r"vmalloc area is too big, limiting to 976MiB$", MEMORY_POLICY] + zones(0x41FFFFFF, 0x7FFFFFFF),
        forbid=NEVER + [r"Kernel panic"],
        until="Kernel command line:",
        timeout=20,
    ),
    # ARMv7 takes its cache policy from the boot tables: others are refused.
    BootCase(
        name="arch-cachepolicy-refused",
        cmdline="earlycon cachepolicy=writeback",
        expect=[r"Only cachepolicy=writealloc supported on ARMv6 and later$", MEMORY_POLICY],
        forbid=NEVER + [r"Kernel panic"],
        until="Kernel command line:",
        timeout=20,
    ),
    # Too little memory for the kernel's page tables: the first early
    # allocation says so, on the early console, before the fixmap moves.
    memory_panic_case("arch-mem-option-too-small", [MEMORY_POLICY], cmdline="earlycon mem=128K"),
    memory_panic_case(
        "arch-mem-option-below-ram",
        [r"Ignoring memory below PHYS_OFFSET: 0x10000000-0x10100000$", MEMORY_POLICY],
        cmdline="earlycon mem=1M@0x10000000",
    ),
    # No memory node at all.
    memory_panic_case("arch-memory-node-missing", [MEMORY_POLICY], dt_edits=["-r /memory@40000000"]),
    # A memory node reaching below the kernel's RAM base: the part below is
    # dropped and the rest boots.
    BootCase(
        name="arch-memory-node-below-kernel",
        dt_edits=["-t x /memory@40000000 reg 0 3ff00000 0 40000000"],
        expect=[r"OF: fdt: Ignoring memory range 0x3ff00000 - 0x40000000$", MEMORY_POLICY]
        + zones(0x6FFFFFFF, 0x7FEFFFFF),
        forbid=NEVER + [r"Kernel panic"],
        until="Kernel command line:",
        timeout=20,
    ),
    # A memory node starting inside the kernel image: the unaligned first
    # part is never mapped, the image keeps its own mapping, and it boots.
    BootCase(
        name="arch-memory-node-inside-kernel",
        dt_edits=["-t x /memory@40000000 reg 0 40040000 0 3ffc0000"],
        expect=[MEMORY_POLICY, r"Initmem setup node 0 \[mem 0x0000000040040000-0x000000007fffffff\]$",
                r"Kernel command line:"],
        forbid=NEVER + [r"Kernel panic"],
        until="Kernel command line:",
        timeout=20,
    ),
]
