"""The first virtio disk's request queue from user space (busybox): the
queue attributes, the scheduler choice and its tunables in sysfs, and the
"mq" directory."""
import os
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
IMAGE_SIZE = 4 << 20


def disk_image(tmp):
    path = os.path.join(tmp, "queue.img")
    with open(path, "wb") as f:
        f.truncate(IMAGE_SIZE)
    return path + ",readonly=on"


def busybox_initrd(build):
    """The test programs' archive followed by /bin/busybox with links for
    the applets the program's shell commands use."""
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "cat", "mkdir", "mount")]
    data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + links)
    out = os.path.join(build, "blk_queue.cpio")
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out



CASES = [
    BootCase(
        name="blk-queue-sysfs",
        cmdline="earlycon usertest=blk_queue.thumb",
        mem="256M",
        smp_both=True,
        initrd=busybox_initrd,
        drives=[disk_image],
        expect=[
            T + r"scheduler: none \[mq-deadline\] kyber \|$",
            T + r"scheduler: \[none\] mq-deadline kyber \|$",
            T + r"scheduler: none \[mq-deadline\] kyber \|$",
            T + r"read_expire: 500$",
            T + r"cpu_list: 0(, 1)?$",
            T + r"write_cache: write (back|through) rotational: 1$",
            T + r"max_sectors_kb: 64$",
            T + r"max_sectors_kb: 1280$",
            T + r"nr_requests: 256$",
            T + r"usertest: blk_queue\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
]
