from bootcase import BootCase

# The memory core's start-up report on 1 GiB of RAM at 0x40000000: the zone
# layout, the zone list, the hardening switches and the "Memory:" line, whose
# total is every page of RAM.
CASES = [
    BootCase(
        name="mm-zones-and-memory-line",
        mem="1G",
        expect=[
            r"^Zone ranges:$",
            r"^  Normal   \[mem 0x0000000040000000-0x[0-9a-f]{16}\]$",
            r"^  HighMem  \[mem 0x[0-9a-f]{16}-0x000000007fffffff\]$",
            r"^Early memory node ranges$",
            r"^  node   0: \[mem 0x0000000040000000-0x000000007fffffff\]$",
            r"^Built 1 zonelists, mobility grouping on\.  Total pages: \d+$",
            r"^mem auto-init: stack:all\(zero\), heap alloc:off, heap free:off$",
            r"^Memory: \d+K/1048576K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, \d+K init, "
            r"\d+K bss, \d+K reserved, 0K cma-reserved, \d+K highmem\)$",
        ],
        forbid=[r"BUG: Bad page state", r"page allocation failure"],
        until="Memory: ",
    ),
    BootCase(
        name="mm-init-on-alloc",
        cmdline="earlycon init_on_alloc=1",
        expect=[r"^mem auto-init: stack:all\(zero\), heap alloc:on, heap free:off$"],
        until="mem auto-init",
    ),
    BootCase(
        name="mm-small-memory-no-highmem",
        mem="256M",
        expect=[r"^  HighMem  empty$"],
        until="Memory: ",
    ),
]
