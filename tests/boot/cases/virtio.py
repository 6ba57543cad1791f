import hashlib
import os
import random
import struct
import sys
import tempfile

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
        until="virtio selftest: passed",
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
        until="virtio selftest: passed",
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
        until="virtio selftest: passed",
        timeout=60,
    ),
]


def busybox_disk_initrd(build):
    """The test programs' archive followed by /bin/busybox (Debian's
    busybox-static, unpacked by scripts/setup.sh) and the applets the disk
    checks use."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    sys.path.insert(0, os.path.join(top, "tools"))
    import mkcpio
    busybox = os.path.join(top, "build", "deps", "busybox", "bin", "busybox")
    out = os.path.join(build, "virtio-disk.cpio")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "cat", "md5sum", "mkdir", "mount", "dd")]
    data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + links)
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


# 32 MiB of seeded random bytes, and the hashes a reader must find.
DISK_BYTES = random.Random(20).randbytes(32 << 20)
DISK_MD5 = hashlib.md5(DISK_BYTES).hexdigest()
BLOCK_MD5 = hashlib.md5(DISK_BYTES[4097 * 4096:4098 * 4096]).hexdigest()


def random_image(tmp):
    path = os.path.join(tmp, "random.img")
    with open(path, "wb") as f:
        f.write(DISK_BYTES)
    return path


DISK_NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"I/O error",
              r"virtio_disk\.\w+: status 0x0*[1-9a-f]"]

# The disk read end to end: the driver's start-up lines, its sysfs files,
# /proc/partitions, and the whole disk and one block hashed by busybox
# through /dev/vda, warm and after the caches are dropped, equal to the
# host's hashes of the image.
CASES += [
    BootCase(
        name="virtio-blk-read" + ("-modern" if modern else ""),
        cmdline="earlycon usertest=virtio_disk.arm",
        initrd=busybox_disk_initrd,
        mem="256M",
        drives=[random_image],
        virtio_modern=modern,
        smp_both=not modern,
        expect=[
            T + r"virtio_blk virtio0: 1/0/0 default/read/poll queues$",
            T + r"virtio_blk virtio0: \[vda\] 65536 512-byte logical blocks \(33\.6 MB/32\.0 MiB\)$",
            T + r"device 0x0002$",
            T + (r"status 0x0000000f$" if modern else r"status 0x00000007$"),
            T + r"features 00101010011101100000000000001100" + ("1" if modern else "0") + "0" * 31 + "$",
            T + r"cache_type write back$",
            T + r"major minor  #blocks  name$",
            T + r" *\d+ +0 +32768 vda$",
            T + r"whole " + DISK_MD5 + r" -$",
            T + r"block 4097 " + BLOCK_MD5 + r" -$",
            T + r"cold block 4097 " + BLOCK_MD5 + r" -$",
            T + r"cold whole " + DISK_MD5 + r" -$",
            T + r"big reads " + DISK_MD5 + r" -$",
            T + r"usertest: virtio_disk\.arm: status 0x0000, exit 0$",
        ],
        forbid=DISK_NEVER,
        until="usertest: done",
        timeout=180,
    )
    for modern in (False, True)
]


def small_image(name, size=1 << 20):
    def make(tmp):
        path = os.path.join(tmp, name + ".img")
        with open(path, "wb") as f:
            f.truncate(size)
        return path
    return make


def with_device_options(make, options):
    return lambda tmp: make(tmp) + ";" + options


# Logical block sizes: 4096 is taken, 8192 refused with no disk left behind
# (the next device still gets the first name); without indirect descriptors
# on a small ring, requests are cut to what the ring holds, so 1 MiB reads
# complete.
CASES += [
    BootCase(
        name="virtio-blk-4k-blocks",
        cmdline="earlycon",
        mem="256M",
        drives=[with_device_options(random_image, "logical_block_size=4096,physical_block_size=4096")],
        expect=[T + r"virtio_blk virtio0: \[vda\] 8192 4096-byte logical blocks \(33\.6 MB/32\.0 MiB\)$"],
        forbid=DISK_NEVER,
        until="4096-byte logical blocks",
        timeout=60,
    ),
    BootCase(
        name="virtio-blk-bad-block-size",
        cmdline="earlycon",
        mem="256M",
        # The last device given is probed first.
        drives=[small_image("good"), with_device_options(small_image("bad"), "logical_block_size=8192,physical_block_size=8192")],
        expect=[
            T + r"virtio_blk virtio0: virtio_blk: invalid block size: 0x2000$",
            T + r"virtio_blk virtio1: \[vda\] 2048 512-byte logical blocks \(1\.05 MB/1\.00 MiB\)$",
        ],
        forbid=DISK_NEVER + [r"\[vdb\]"],
        until="[vda]",
        timeout=60,
    ),
    BootCase(
        name="virtio-blk-small-ring-no-indirect",
        cmdline="earlycon usertest=virtio_disk.arm",
        initrd=busybox_disk_initrd,
        mem="256M",
        drives=[with_device_options(random_image, "indirect_desc=off,queue-size=64,seg-max-adjust=off")],
        expect=[
            T + r"features 00101010011101100000000000000100" + "0" * 32 + "$",
            T + r"big reads " + DISK_MD5 + r" -$",
            T + r"usertest: virtio_disk\.arm: status 0x0000, exit 0$",
        ],
        forbid=DISK_NEVER,
        until="usertest: done",
        timeout=180,
    ),
]

# Disk names in bijective base 26: 28 disks run from vda past vdz to vdab.
CASES += [
    BootCase(
        name="virtio-blk-names",
        cmdline="earlycon",
        mem="256M",
        drives=[small_image("d%d" % n, 512 << 10) for n in range(28)],
        expect=[T + r"virtio_blk virtio%d: \[%s\] 1024 512-byte logical blocks" % (n, name)
                for n, name in ((0, "vda"), (25, "vdz"), (26, "vdaa"), (27, "vdab"))],
        forbid=DISK_NEVER,
        until="[vdab]",
        timeout=90,
    ),
]
