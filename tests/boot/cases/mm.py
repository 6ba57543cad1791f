from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# The memory core's start-up report on 1 GiB of RAM at 0x40000000: the zone
# layout, the zone list, the hardening switches and the "Memory:" line, whose
# total is every page of RAM.
CASES = [
    BootCase(
        name="mm-zones-and-memory-line",
        mem="1G",
        expect=[
            T + r"Zone ranges:$",
            T + r"  Normal   \[mem 0x0000000040000000-0x[0-9a-f]{16}\]$",
            T + r"  HighMem  \[mem 0x[0-9a-f]{16}-0x000000007fffffff\]$",
            T + r"Early memory node ranges$",
            T + r"  node   0: \[mem 0x0000000040000000-0x000000007fffffff\]$",
            T + r"Built 1 zonelists, mobility grouping on\.  Total pages: \d+$",
            T + r"mem auto-init: stack:all\(zero\), heap alloc:off, heap free:off$",
            T + r"Memory: \d+K/1048576K available \(\d+K kernel code, \d+K rwdata, \d+K rodata, \d+K init, "
            r"\d+K bss, \d+K reserved, 0K cma-reserved, \d+K highmem\)$",
        ],
        forbid=[r"BUG: Bad page state", r"page allocation failure"],
        until="Memory: ",
        timeout=20,
    ),
    BootCase(
        name="mm-init-on-alloc",
        cmdline="earlycon init_on_alloc=1",
        expect=[T + r"mem auto-init: stack:all\(zero\), heap alloc:on, heap free:off$"],
        until="mem auto-init",
        timeout=20,
    ),
    BootCase(
        name="mm-small-memory-no-highmem",
        mem="256M",
        expect=[T + r"  HighMem  empty$", T + r"Memory: \d+K/262144K available .* 0K highmem\)$"],
        until="Memory: ",
        timeout=20,
    ),
]
