import re

from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "


def memory_line_adds_up(lines):
    """Every page of RAM is either available or reserved in the "Memory:" line."""
    for line in lines:
        m = re.search(r"Memory: (\d+)K/(\d+)K available \(.* (\d+)K reserved,", line)
        if m:
            available, total, reserved = map(int, m.groups())
            if available + reserved != total:
                return "Memory: %dK available + %dK reserved != %dK" % (available, reserved, total)
            return None
    return "no Memory: line"


# The memory core's start-up report on 1 GiB of RAM at 0x40000000: the zone
# layout, the zone list, the hardening switches and the "Memory:" line, whose
# total is every page of RAM.
CASES = [
    BootCase(
        name="mm-zones-and-memory-line",
        smp_both=True,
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
        verify=memory_line_adds_up,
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
    # The memory self-check: every page order, every kmalloc class, a
    # vmalloc area larger than any free block, per-CPU variables and high
    # pages through temporary mappings, with the free-page count restored.
    # Without high memory (256M), on the usual split (1G) and with most of
    # RAM high (2G). Where there is high memory, more high pages than the
    # persistent kmap pool has slots go through it, most of them held at
    # once, and each reads back what was written through its earlier slot.
] + [
    BootCase(
        name=f"mm-selftest-{mem}",
        mem=mem,
        cmdline="earlycon mm_selftest",
        expect=([T + r"mm selftest: 576 high pages through 512 persistent kmap slots$"] if mem != "256M" else [])
        + [T + r"mm selftest: passed$"],
        forbid=[r"mm selftest: FAILED", r"WARNING:", r"BUG:", r"vmalloc error", r"page allocation failure"],
        until="mm selftest: passed",
        timeout=20,
        smp_both=True,
    )
    for mem in ("256M", "1G", "2G")
]

# Reserved-memory nodes: a fixed region in RAM, one outside RAM (recorded,
# nothing to keep out of the allocator) and a dynamic pool placed at the top
# of RAM. The reserved figure of the "Memory:" line grows by the two regions
# in RAM, and the allocator never hands their pages out (the self-check
# allocates every free page order and restores the count).
RESERVED_EDITS = [
    "-p -c /reserved-memory/fw@48800000",
    "-t i /reserved-memory #address-cells 2",
    "-t i /reserved-memory #size-cells 2",
    "-t x /reserved-memory ranges",
    "-t x /reserved-memory/fw@48800000 reg 0 48800000 0 100000",
    "-p -c /reserved-memory/outside@20000000",
    "-t x /reserved-memory/outside@20000000 reg 0 20000000 0 100000",
    "-t x /reserved-memory/outside@20000000 no-map",
    "-p -c /reserved-memory/pool",
    "-t x /reserved-memory/pool size 0 200000",
]
CASES += [
    BootCase(
        name="mm-reserved-memory-nodes",
        mem="1G",
        cmdline="earlycon mm_selftest",
        dt_edits=RESERVED_EDITS,
        expect=[
            T + r"OF: reserved mem: 0x7fe00000\.\.0x7fffffff \(2048 KiB\) map non-reusable pool$",
            T + r"OF: reserved mem: 0x20000000\.\.0x200fffff \(1024 KiB\) nomap non-reusable outside@20000000$",
            T + r"OF: reserved mem: 0x48800000\.\.0x488fffff \(1024 KiB\) map non-reusable fw@48800000$",
            T + r"Memory: \d+K/1048576K available .* \d+K reserved, 0K cma-reserved, 260096K highmem\)$",
            T + r"mm selftest: passed$",
        ],
        forbid=[r"mm selftest: FAILED", r"WARNING:", r"BUG:", r"unsupported node format"],
        verify=memory_line_adds_up,
        until="mm selftest: passed",
        timeout=20,
    )
]

# The write-buffer check maps one page twice through the bufferable memory
# type; every board size must agree.
CASES += [
    BootCase(
        name=f"mm-write-buffer-coherency-{mem}",
        mem=mem,
        expect=[T + r"CPU: Testing write buffer coherency: ok$"],
        forbid=[r"write buffer coherency: failed"],
        until="write buffer coherency",
        timeout=30,
    )
    for mem in ("256M", "1G", "2G")
]

# The page cache against a file object of the self-check: readahead ramping
# its window, buffered reads and writes, the folio lock handed to a waiter,
# a shared mapping's fault-around and dirtying write, truncation zeroing the
# partial page and unmapping the rest, and a write-back error seen once by
# each opener; page-cache folios are in high memory at 1G and 2G.
CASES += [
    BootCase(
        name=f"mm-pagecache-selftest-{mem}",
        mem=mem,
        cmdline="earlycon pagecache_selftest",
        expect=[T + r"pagecache selftest: passed$"],
        forbid=[r"pagecache selftest: .*fail", r"BUG: ", r"Oops"],
        until="pagecache selftest",
        timeout=60,
    )
    for mem in ("256M", "1G", "2G")
]
