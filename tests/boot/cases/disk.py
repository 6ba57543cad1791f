import os
import struct
import subprocess

from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"Buffer I/O error"]

MBR_SCRIPT = b"label: dos\nlabel-id: 0x4e6f7269\n,16MiB\n,16MiB\n,,E\n,8MiB\n,,\n"


def pattern_image(tmp, name, size):
    """Each 512-byte sector starts with "NXSECTOR" and its number."""
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        for i in range(size // 512):
            f.write(b"NXSECTOR" + struct.pack("<Q", i) + bytes(496))
    return path


def mbr_image(tmp):
    """64 MiB of pattern under the MBR of two primaries and two logical
    partitions (sfdisk writes only the table sectors)."""
    path = pattern_image(tmp, "mbr.img", 64 << 20)
    subprocess.run(["sfdisk", "-q", path], input=MBR_SCRIPT, check=True, capture_output=True)
    return path + ",readonly=on"


def cut_mbr_image(tmp):
    """The MBR disk cut to 48 MiB: partition 6 now runs past the end."""
    path = os.path.join(tmp, "cut.img")
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["sfdisk", "-q", path], input=MBR_SCRIPT, check=True, capture_output=True)
    with open(path, "r+b") as f:
        f.truncate(48 << 20)
    return path + ",readonly=on"


def gpt_image(tmp):
    path = os.path.join(tmp, "gpt.img")
    with open(path, "wb") as f:
        f.truncate(64 << 20)
    subprocess.run(["sgdisk", "-o", "-n", "1:2048:+16M", "-n", "2:0:+16M", path], check=True, capture_output=True)
    return path + ",readonly=on"


def blank_image(tmp):
    path = os.path.join(tmp, "blank.img")
    with open(path, "wb") as f:
        f.truncate(32 << 20)
    return path + ",readonly=on"


def passed(name):
    return [T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode) for mode in ("arm", "thumb")]


# The partition table found at boot, the /proc table, and the devices read
# through their nodes (read, lseek, mmap), warm and after drop_caches.
CASES = [
    BootCase(
        name="disk-mbr-read",
        cmdline="earlycon usertest=disk_read",
        mem="256M",
        drives=[mbr_image],
        smp_both=True,
        expect=[
            T + r" vda: vda1 vda2 vda3 < vda5 vda6 >$",
            T + r"major minor  #blocks  name$",
            T + r" *\d+        0      65536 vda$",
            T + r" *\d+        1      16384 vda1$",
            T + r" *\d+        2      16384 vda2$",
            T + r" *\d+        3          1 vda3$",
            T + r" *\d+        5       8192 vda5$",
            T + r" *\d+        6      21504 vda6$",
            T + r".*drop_caches: 3$",
        ]
        + passed("disk_read"),
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
    # A partition reaching past the end is kept, cut at the end.
    BootCase(
        name="disk-mbr-beyond-end",
        cmdline="earlycon",
        mem="256M",
        drives=[cut_mbr_image],
        expect=[T + r" vda: vda1 vda2 vda3 < vda5 vda6 >$",
                T + r"vda: p6 size 43008 extends beyond EOD, truncated$"],
        forbid=NEVER,
        until="extends beyond EOD",
        timeout=60,
    ),
    BootCase(
        name="disk-gpt-scan",
        cmdline="earlycon",
        mem="256M",
        drives=[gpt_image],
        expect=[T + r" vda: vda1 vda2$"],
        forbid=NEVER + [r"GPT:"],
        until=" vda: ",
        timeout=60,
    ),
    # No table: no report line at all; the disk is still there. The old
    # scheduler option changes nothing and says so.
    BootCase(
        name="disk-blank",
        cmdline="earlycon elevator=none",
        mem="256M",
        drives=[blank_image],
        expect=[T + r"Kernel parameter elevator= does not have any effect anymore\.$",
                T + r"Please use sysfs to set IO scheduler for individual devices\.$",
                T + r"io scheduler mq-deadline registered$",
                T + r"virtio_blk virtio0: \[vda\] 65536 512-byte logical blocks \(33\.6 MB/32\.0 MiB\)$"],
        forbid=NEVER + [r" vda:"],
        until="clk: Disabling unused clocks",
        timeout=60,
    ),
]
