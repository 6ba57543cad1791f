"""Loop devices, RAM disks, block ioctls, command-line partitions and the
debug file system: the ioctl program's checks, the RAM disk's own
self-check, and busybox's losetup, blockdev and cmp over them."""
import os
import shutil
import subprocess
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"Oops", r"BUG:"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def passed(name):
    return [T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode) for mode in ("arm", "thumb")]


def blank_disk(tmp):
    path = os.path.join(tmp, "blank.img")
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    return path + ",readonly=on"


_images = {}


def fdisk_disk(tmp):
    """A blank writable disk for busybox's fdisk; kept until the host has
    read the table back."""
    keep = tempfile.mkdtemp(prefix="norix-loop-")
    path = os.path.join(keep, "fdisk.img")
    with open(path, "wb") as f:
        f.truncate(8 << 20)
    _images["fdisk"] = path
    return path


def verify_fdisk(run):
    path = _images.pop("fdisk", None)
    if not path:
        return "no image"
    try:
        dump = subprocess.run(["sfdisk", "-d", path], capture_output=True, text=True).stdout
    finally:
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    if "size=        2048" not in dump and "size=2048" not in dump.replace(" ", ""):
        return "the table fdisk wrote is not on the image:\n" + dump
    return None


def busybox_initrd(build):
    """The test programs, busybox with the applets the script uses, and a
    4 MiB image with an MBR of two partitions made by the host's tool."""
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
    with tempfile.TemporaryDirectory() as tmp:
        parts = os.path.join(tmp, "parts.img")
        with open(parts, "wb") as f:
            f.truncate(4 << 20)
        subprocess.run(["sfdisk", "-q", parts], input=b"label: dos\n,1MiB\n,,\n", check=True, capture_output=True)
        with open(os.path.join(build, "usertest.cpio"), "rb") as f:
            data = f.read()
        applets = ("sh", "cat", "mkdir", "mount", "echo", "grep", "dd", "losetup", "cmp", "blockdev", "head", "fdisk", "printf")
        links = ["symlink:bin/%s:busybox" % name for name in applets]
        data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox, "file:parts.img:644:" + parts] + links)
    out = os.path.join(build, "loop.cpio")
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


CASES = [
    # ram0 is booted at 2^32 sectors (2 TiB, nothing allocated) for the
    # 32-bit size ioctl; the self-check's ragged bio draws one warning.
    BootCase(
        name="loop-ioctl",
        cmdline="earlycon usertest=loop_ioctl brd.rd_nr=2 brd.rd_size=2147483648 brd.max_part=300 brd_selftest",
        mem="256M",
        smp_both=True,
        expect=[
            T + r"brd: max_part can't be larger than 256, reset max_part = 256\.$",
            T + r"brd: module loaded$",
            T + r"loop: module loaded$",
            T + r"WARNING: .* at drivers/block/brd\.cpp",
            T + r"ram0: ignoring partition table on host managed zoned block device$",
            T + r"ram0: partitions not supported on host managed zoned block device$",
            T + r"ram0: disabling host aware zoned block device support due to partitions$",
            T + r"brd_selftest: passed$",
            T + r"deleting an unspecified loop device is not supported\.$",
            T + r"support for the xor transformation has been removed\.$",
        ] + passed("loop_ioctl"),
        forbid=NEVER + [r"brd_selftest: check", r"module NOT loaded"],
        until="usertest: done",
        timeout=180,
    ),
    BootCase(
        name="loop-busybox",
        cmdline="earlycon usertest=loop_busybox.arm blkdevparts=vda:1M(boot),-(root) debugfs_selftest",
        mem="256M",
        initrd=busybox_initrd,
        drives=[fdisk_disk, blank_disk],
        verify_run=verify_fdisk,
        expect=[
            T + r" vda: vda1\(boot\) vda2\(root\)$",
            T + r"debugfs_selftest: passed$",
            T + r"misc: 237 loop-control$",
            T + r"free: /dev/loop0$",
            T + r"/dev/loop0: .*/tmp/x\.img",
            T + r"backing: /tmp/x\.img$",
            T + r"loop0: same as file$",
            T + r"getsize64: 1048576 getss: 512$",
            T + r"getro: 1$",
            T + r"dd: .*(Operation not permitted|Permission denied|Read-only)",
            T + r" loop1: p1 p2$",
            T + r" *\d+ +\d+ +1024 loop1p1$",
            T + r" *\d+ +\d+ +\d+ loop1p2$",
            T + r"partscan: 1$",
            T + r"ram1 pages: 0$",
            T + r"ram0 size: 67108864$",
            T + r" *\d+ +1 +1024 vda1$",
            T + r" *\d+ +2 +7168 vda2$",
            T + r"ram0 pages: 1024$",
            T + r"loop0 write: reached the file$",
            T + r" *\d+ +\d+ +1024 vdb1$",
            T + r"debugfs /sys/kernel/debug debugfs rw.*,mode=750",
            T + r"hctx0: default alloc_policy=FIFO SHOULD_MERGE",
            T + r"state: kicked$",
            T + r"queue_state_write: operation too long$",
            T + r"queue_state_write: use 'run', 'start' or 'kick'$",
            T + r"state: .*REGISTERED",
            T + r"tags: nr_tags=\d+$",
            T + r"u8: 44$",
            T + r"u32: 16$",
            T + r"u32: 8$",
            T + r"x32: 0x0000beef atomic: -5$",
            T + r"bool: N$",
            T + r"bool: Y$",
            T + r"str: abc$",
            T + r"str: xy$",
            T + r"array: 1 22 333\| empty: \|$",
            T + r"blob: blob$",
        ] + [T + r"usertest: loop_busybox\.arm: status 0x0000, exit 0$"],
        forbid=NEVER + [r"WARNING:", r"debugfs_selftest: check"],
        until="usertest: done",
        timeout=180,
    ),
]
