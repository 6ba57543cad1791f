"""What the boot loader hands over: the entry mode, the boot pointer in r2,
where in RAM the image runs, and a device tree too large for the window the
boot code maps. Several of these stop before any console exists: the log
buffer and the CPU state, read through QEMU's monitor, show how far the boot
went."""
import re

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NO_TREE = r"no ATAGS support: can't continue$"
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle"]


def stopped_at(symbol):
    """verify_run: the boot CPU sits in the named loop (its physical address
    for this run's RAM base)."""
    def verify(parts):
        pc = None
        for line in parts["monitor"]:
            m = re.search(r"R15=([0-9a-f]{8})", line)
            if m:
                pc = int(m.group(1), 16)
                break
        want = parts["symbols"].get(symbol)
        # The loop is two instructions: wfe and the branch back.
        if pc is None or want is None or not want <= pc <= want + 4:
            return "CPU not stopped in %s (pc %s, %s at %s)" % (
                symbol, "?" if pc is None else hex(pc), symbol, "?" if want is None else hex(want))
        return None
    return verify


def refused_tree(name, **kw):
    """The blob is refused: set-up says so in the log and stops in a loop;
    nothing reaches the console, since the console comes from the tree."""
    return BootCase(
        name=name,
        cmdline="earlycon",
        until_log="can't continue",
        log_expect=[T + r"Booting Norix on physical CPU 0x0$", T + NO_TREE],
        forbid=[r"."],
        timeout=20,
        **kw,
    )


CASES = [
    # Entered in HYP mode: the kernel drops to SVC, leaves its stub behind
    # (the entry mode is recorded; the stub refuses a set-vectors call and
    # returns) and boots as usual.
    BootCase(
        name="entry-hyp-mode",
        entry_mode="hyp",
        cmdline="earlycon hyp_selftest mm_selftest",
        smp_both=True,
        expect=[T + r"Booting Norix on physical CPU 0x0$", T + r"hyp selftest: passed$",
                T + r"mm selftest: passed$"],
        forbid=NEVER,
        # Left HYP (the sample may fall in an exception's entry, so any
        # other mode); the boot CPU's entry mode recorded as HYP (0x1a).
        monitor_cmds=["info registers", "xp /1wx @__boot_cpu_mode"],
        monitor_expect=[r"PSR=[0-9a-f]{8} .* (?!hyp)[a-z]+32$", r": 0x0000001a$"],
        until="mm selftest: passed",
        timeout=30,
    ),
    # Entered in SVC mode: no stub, and the entry mode recorded as SVC.
    BootCase(
        name="entry-svc-mode",
        cmdline="earlycon hyp_selftest",
        expect=[T + r"hyp selftest: no stub \(entered in SVC mode\)$", T + r"Kernel command line:"],
        forbid=NEVER,
        monitor_cmds=["xp /1wx @__boot_cpu_mode"],
        monitor_expect=[r": 0x00000013$"],
        until="Kernel command line:",
        timeout=20,
    ),
    # No boot pointer, or one at memory that holds no tree: dropped, and
    # set-up finds no device tree.
    refused_tree("entry-r2-zero", r2=0),
    refused_tree("entry-r2-not-a-tree", r2=0x40100000),
    refused_tree("entry-r2-unaligned", r2=0x48000002),
    # A header claiming 16 MiB, and a real 3 MiB blob: both are larger than
    # the two sections mapped for the tree and are refused before anything
    # reads past the window.
    refused_tree("dtb-header-larger-than-window", dtb_pokes=["4=0x1000000"]),
    refused_tree("dtb-blob-larger-than-window", dtb_size="3M"),
    # A blob that fills most of the window still boots.
    BootCase(
        name="dtb-blob-within-window",
        dtb_size="1M",
        expect=[T + r"OF: fdt: Machine model: ", T + r"Kernel command line: earlycon$"],
        forbid=NEVER + [NO_TREE],
        until="Kernel command line:",
        timeout=20,
    ),
    # The image entered 2 MiB further up: the RAM below the derived base is
    # dropped and the rest boots.
    BootCase(
        name="entry-image-2M-up",
        load_offset=0x208000,
        cmdline="earlycon mm_selftest",
        expect=[T + r"OF: fdt: Ignoring memory range 0x40000000 - 0x40200000$",
                T + r"Initmem setup node 0 \[mem 0x0000000040200000-0x000000007fffffff\]$",
                T + r"mm selftest: passed$"],
        forbid=NEVER,
        until="mm selftest: passed",
        timeout=30,
    ),
    # A RAM base (image address less 32 KiB) that is not 2 MiB aligned cannot
    # be patched into the address conversions: the boot code stops in its
    # error loop before the MMU is on, and nothing is ever logged.
    BootCase(
        name="entry-ram-base-not-2M-aligned",
        load_offset=0x108000,
        read_log=True,
        forbid=[r"."],
        log_forbid=[r"."],
        monitor_cmds=["info registers"],
        symbols=["__error"],
        verify_run=stopped_at("__error"),
        timeout=8,
    ),
]

