"""The live device tree at boot: unflattening, the alias scan and the CPU
map walk take and drop node references; a reference dropped once too often
shows up as an error from the node release or a count warning."""
from bootcase import BootCase

REF_ERRORS = [r"OF: ERROR", r"kobject: ", r"refcount_t: ", r"WARNING: "]

CASES = [
    BootCase(
        name="of-live-tree-references-balance",
        smp_both=True,
        cmdline="earlycon",
        dt_edits=["-p -t s /aliases serial0 /pl011@9000000",
                  "-t s /aliases ethernet /pl011@9000000",
                  "-t s /aliases bad7 /no-such-node",
                  "-t s /chosen stdout-path serial0:115200n8"],
        expect=[r"OF: fdt: Machine model: ", r"earlycon: pl11 at MMIO 0x0*9000000 \(options '115200n8'\)$",
                r"Kernel command line: earlycon$", r"SLUB: "],
        forbid=REF_ERRORS,
        until="SLUB:",
        timeout=20,
    ),
]
