import os
import struct

from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "


def sector_pattern_image(tmp):
    """32 MiB whose sectors each start with "NXSECTOR" and their number."""
    path = os.path.join(tmp, "sectors.img")
    with open(path, "wb") as f:
        for i in range(65536):
            f.write(b"NXSECTOR" + struct.pack("<Q", i) + bytes(496))
    return path + ",readonly=on"


def empty_image(tmp):
    path = os.path.join(tmp, "empty.img")
    with open(path, "wb") as f:
        f.truncate(1 << 20)
    return path


# The raw-ring check: the first block device read through its queue
# directly, on the legacy and the current register layouts. The other
# slots of the board's 32 are empty and skipped without a word or an index.
SELFTEST_EXPECT = [
    T + r"virtio selftest: virtio0: 2560 sectors read through a 1024-entry ring, 65536 sectors in all$",
    T + r"virtio selftest: passed$",
]
SELFTEST_FORBID = [r"virtio selftest: failed", r"Wrong magic", r"not supported", r"virtio1",
                   r"WARNING", r"BUG", r"Oops"]

CASES = [
    BootCase(
        name="virtio-ring-selftest-legacy",
        cmdline="earlycon virtio_selftest",
        smp_both=True,
        mem="256M",
        drives=[sector_pattern_image],
        expect=SELFTEST_EXPECT,
        forbid=SELFTEST_FORBID,
        until="virtio selftest: ",
        timeout=60,
    ),
    BootCase(
        name="virtio-ring-selftest-modern",
        cmdline="earlycon virtio_selftest",
        mem="256M",
        drives=[sector_pattern_image],
        virtio_modern=True,
        expect=SELFTEST_EXPECT,
        forbid=SELFTEST_FORBID,
        until="virtio selftest: ",
        timeout=60,
    ),
    # A virtio window moved onto the board's second flash bank, which is not
    # a virtio device: refused with the value read, and the boot goes on.
    BootCase(
        name="virtio-mmio-wrong-magic",
        cmdline="earlycon virtio_selftest",
        mem="256M",
        drives=[sector_pattern_image],
        dt_edits=["-t x /virtio_mmio@a000000 reg 0 4000000 0 200"],
        expect=[T + r"virtio-mmio 4000000\.virtio_mmio: Wrong magic value 0x00000000!$"] + SELFTEST_EXPECT,
        until="virtio selftest: ",
        timeout=60,
    ),
]
