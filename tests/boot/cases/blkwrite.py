"""Writes to a virtio disk reach the image: synchronous buffered writes,
direct writes with FUA sequenced into flushes, fallocate's zeroing, and a
punched hole that deallocates the host file's blocks (the drive unmaps)."""
import atexit
import os
import shutil
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"I/O error"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
MiB = 1 << 20
DISK = 64 * MiB

# The image of the run, kept past the runner's scratch directory for the
# host-side comparison.
_images = {}


def pattern(off, n, seed):
    """The bytes tests/user/blkwr_io.c writes at disk offset off."""
    return bytes(((i * 31 + (i >> 9) + seed * 101) ^ 0x5A) & 0xFF for i in range(off, off + n))


def busybox_initrd(build):
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "mkdir", "mount", "dd")]
    data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + links)
    out = os.path.join(build, "blkwrite.cpio")
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


def io_image(tmp):
    """Sparse but for the upper half, which holds data for the guest to
    punch out."""
    keep = tempfile.mkdtemp(prefix="norix-blkwrite-")
    path = os.path.join(keep, "io.img")
    with open(path, "wb") as f:
        f.truncate(DISK)
        f.seek(32 * MiB)
        f.write(b"\xa5" * (32 * MiB))
        f.flush()
        os.fsync(f.fileno())
    _images["io"] = path
    return path + ",discard=unmap"


def verify_io(run):
    path = _images.pop("io", None)
    if not path:
        return "no image"
    try:
        with open(path, "rb") as f:
            img = f.read()
        blocks = os.stat(path).st_blocks * 512
    finally:
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    expected = [
        ("buffered O_SYNC write", 8 * MiB, pattern(8 * MiB, 4096, 1)),
        ("zeroed range", 8 * MiB + 4096, bytes(4096)),
        ("buffered O_SYNC write after the zeroed range", 8 * MiB + 8192, pattern(8 * MiB + 8192, MiB - 8192, 1)),
        ("start of the read-modify-write page", 9 * MiB, bytes(100)),
        ("partial-block write", 9 * MiB + 100, pattern(9 * MiB + 100, 300, 2)),
        ("direct write of one bio", 16 * MiB, pattern(16 * MiB, MiB, 4)),
        ("direct write of several bios", 24 * MiB, pattern(24 * MiB, 2 * MiB, 5)),
        ("non-blocking direct write", 20 * MiB, pattern(20 * MiB, 4096, 6)),
        ("untouched", 0, bytes(MiB)),
    ]
    for what, off, data in expected:
        if img[off:off + len(data)] != data:
            first = next(i for i in range(len(data)) if img[off + i] != data[i])
            return "%s differs at disk offset %d" % (what, off + first)
    if blocks > 16 * MiB:
        return "the punched half is still allocated: %d bytes in use" % blocks
    return None


def blkdebug_drive():
    """An image behind the host's error injector: reads of sector 2048 and
    writes of sector 8192 fail with EIO. QEMU arguments, since the drive
    has no plain file name."""
    keep = tempfile.mkdtemp(prefix="norix-blkdebug-")
    atexit.register(shutil.rmtree, keep, True)
    img = os.path.join(keep, "err.img")
    with open(img, "wb") as f:
        f.truncate(DISK)
    conf = os.path.join(keep, "blkdebug.conf")
    with open(conf, "w") as f:
        f.write('[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "2048"\n\n'
                '[inject-error]\nevent = "write_aio"\nerrno = "5"\nsector = "8192"\n')
    return ["-drive", "if=none,id=e0,format=raw,file.driver=blkdebug,file.config=%s,file.image.filename=%s"
            % (conf, img), "-device", "virtio-blk-device,drive=e0"]


def durable_pattern(seed):
    """2 MiB the guest writes with dd; the same on both sides."""
    return bytes(((i * 131 + (i >> 11) * 7 + seed * 53) ^ (i >> 3)) & 0xFF for i in range(2 * MiB))


def durable_initrd(build):
    """busybox with the applets of blkwr_durable and the two patterns."""
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "mkdir", "mount", "dd", "blkdiscard", "sync", "echo", "sleep")]
    with tempfile.TemporaryDirectory() as tmp:
        files = []
        for seed in (1, 2):
            path = os.path.join(tmp, "pat%d" % seed)
            with open(path, "wb") as f:
                f.write(durable_pattern(seed))
            files.append("file:pat%d:644:%s" % (seed, path))
        data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + files + links)
    out = os.path.join(build, "blkwrite-durable.cpio")
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


def durable_image(tmp):
    keep = tempfile.mkdtemp(prefix="norix-durable-")
    path = os.path.join(keep, "vda.img")
    with open(path, "wb") as f:
        f.truncate(DISK)
    _images["durable"] = path
    return path


def discard_image(tmp):
    """Every block allocated on the host, for blkdiscard to give back."""
    keep = tempfile.mkdtemp(prefix="norix-discard-")
    path = os.path.join(keep, "vdb.img")
    with open(path, "wb") as f:
        for _ in range(16):
            f.write(b"\x5a" * MiB)
        f.flush()
        os.fsync(f.fileno())
    _images["discard"] = path
    return path + ",discard=unmap"


def verify_durable(run):
    vda, vdb = _images.pop("durable", None), _images.pop("discard", None)
    if not vda or not vdb:
        return "no image"
    try:
        with open(vda, "rb") as f:
            img = f.read()
        vdb_blocks = os.stat(vdb).st_blocks * 512
    finally:
        shutil.rmtree(os.path.dirname(vda), ignore_errors=True)
        shutil.rmtree(os.path.dirname(vdb), ignore_errors=True)
    if img[8 * MiB:10 * MiB] != durable_pattern(1):
        return "the conv=fsync write is not on the image"
    if img[16 * MiB:18 * MiB] != durable_pattern(2):
        return "the synced write is not on the image"
    if vdb_blocks > MiB:
        return "blkdiscard left %d bytes allocated on the host" % vdb_blocks
    return None


CASES = [
    # dd with conv=fsync reaches the image; data that only sync pushes out
    # is there although the machine is stopped right after it; blkdiscard
    # gives a fully allocated second disk's blocks back to the host.
    BootCase(
        name="blkwrite-durable",
        cmdline="earlycon usertest=blkwr_durable.thumb",
        mem="256M",
        initrd=durable_initrd,
        # The run tool adds drives so that the last one given becomes vda.
        drives=[discard_image, durable_image],
        expect=[T + r"durable: synced$"],
        forbid=NEVER + [r"usertest: blkwr_durable"],
        until="durable: synced",
        timeout=180,
        verify_run=verify_durable,
    ),
    BootCase(
        name="blkwrite-io",
        cmdline="earlycon usertest=blkwr_io.thumb",
        mem="256M",
        initrd=busybox_initrd,
        drives=[io_image],
        expect=[
            T + r"usertest: blkwr_io\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=180,
        verify_run=verify_io,
    ),
    BootCase(
        name="blkwrite-errors",
        cmdline="earlycon usertest=blkwr_err.thumb",
        mem="256M",
        initrd=busybox_initrd,
        qemu_args=blkdebug_drive(),
        expect=[
            T + r"I/O error, dev vda, sector 2048 op 0x0:\(READ\) ",
            T + r"Buffer I/O error on dev vda, logical block 256, async page read$",
            T + r"I/O error, dev vda, sector 8192 op 0x1:\(WRITE\) ",
            T + r"usertest: blkwr_err\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops"],
        until="usertest: done",
        timeout=180,
    ),
]
