"""The root from a disk when the initial RAM file system has no /init:
root= by name, number and PARTUUID (with its offset), rootwait, and the
roads that fail: the partition listing, the types tried, the panic."""
import os
import shutil
import subprocess
import sys

from bootcase import BootCase

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk import mbr_image  # noqa: E402

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Run /init"]
PANIC_END = r"^(\[ *\d+\.\d{6}\] )?---\[ end Kernel panic - not syncing: "

# What the read road's MBR disk lists: the whole disk by its driver, then
# each partition with the disk signature and its number as UUID.
MBR_LISTING = [
    T + r"fe00           65536 vda  driver: virtio_blk$",
    T + r"  fe01           16384 vda1 4e6f7269-01$",
    T + r"  fe02           16384 vda2 4e6f7269-02$",
    T + r"  fe03               1 vda3 $",  # the extended partition has no UUID
    T + r"  fe05            8192 vda5 4e6f7269-05$",
    T + r"  fe06           21504 vda6 4e6f7269-06$",
]


def unable(device):
    return [T + r"Kernel panic - not syncing: VFS: Unable to mount root fs on %s$" % device,
            PANIC_END + r"VFS: Unable to mount root fs on %s \]---$" % device]


CASES = [
    # A name that matches no disk: rootwait gives up after a second, the
    # device cannot be opened, and the listing shows what there is.
    BootCase(
        name="root-missing-listed",
        cmdline="earlycon root=/dev/vdz rootwait=1",
        mem="256M",
        drives=[mbr_image],
        expect=[T + r"Waiting for root device /dev/vdz\.\.\.$",
                T + r"VFS: Cannot open root device \"/dev/vdz\" or unknown-block\(0,0\): error -6$",
                T + r"Please append a correct \"root=\" boot option; here are the available partitions:$"]
        + MBR_LISTING + [T + r"List of all bdev filesystems:$", T + r" ext4$"] + unable(r"unknown-block\(0,0\)"),
        forbid=NEVER + [r"invalid rootwait"],
        until="---[ end Kernel panic",
        timeout=60,
    ),
    # PARTUUID with an offset names the next partition; what it holds is no
    # file system, so every type refuses it and the panic names the device.
    BootCase(
        name="root-partuuid-offset",
        cmdline="earlycon root=PARTUUID=4e6f7269-01/PARTNROFF=1 rootwait",
        mem="256M",
        drives=[mbr_image],
        expect=[T + r"List of all partitions:$"] + MBR_LISTING
        + [T + r"No filesystem could mount root, tried: ( \w+)+$"] + unable(r"unknown-block\(254,2\)"),
        forbid=NEVER + [r"Waiting for root device", r"PARTUUID= is invalid"],
        until="---[ end Kernel panic",
        timeout=60,
    ),
    # Malformed forms are never waited for; numbers name the device at once.
    BootCase(
        name="root-partuuid-invalid",
        cmdline="earlycon root=PARTUUID=4e6f7269-01/foo rootwait",
        mem="256M",
        drives=[mbr_image],
        expect=[T + r"VFS: PARTUUID= is invalid\.$",
                r"^(\[ *\d+\.\d{6}\] )?Expected PARTUUID=<valid-uuid-id>\[/PARTNROFF=%d\]$",
                T + r"Disabling rootwait; root= is invalid\.$"] + unable(r"unknown-block\(0,0\)"),
        forbid=NEVER + [r"Waiting for root device"],
        until="---[ end Kernel panic",
        timeout=60,
    ),
    BootCase(
        name="root-number",
        cmdline="earlycon root=254:5",
        mem="256M",
        drives=[mbr_image],
        expect=[T + r"No filesystem could mount root, tried: ( \w+)+$"] + unable(r"unknown-block\(254,5\)"),
        forbid=NEVER,
        until="---[ end Kernel panic",
        timeout=60,
    ),
]

# ---- roots on ext4 volumes made by the host's mkfs.ext4 ----

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUSYBOX = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
APPLETS = ("sh", "echo", "cat", "grep", "mount", "poweroff", "ls")
UUID = "4e6f7269-7800-4000-8000-000000000001"

# /sbin/init from the disk: what it runs from, and the mounts it sees.
DISK_INIT = """#!/bin/sh
export PATH=/bin
echo "root-init: $0 from the disk, pid $$"
cat /etc/origin
mount -t proc proc /proc
grep ' / ' /proc/mounts
ls /dev/console > /dev/null && echo "root-init: devtmpfs on /dev"
poweroff -f
"""


def root_tree(tmp):
    tree = os.path.join(tmp, "tree")
    for d in ("bin", "sbin", "dev", "proc", "etc"):
        os.makedirs(os.path.join(tree, d), exist_ok=True)
    shutil.copy(BUSYBOX, os.path.join(tree, "bin", "busybox"))
    for a in APPLETS:
        os.symlink("busybox", os.path.join(tree, "bin", a))
    with open(os.path.join(tree, "sbin", "init"), "w") as f:
        f.write(DISK_INIT)
    os.chmod(os.path.join(tree, "sbin", "init"), 0o755)
    with open(os.path.join(tree, "etc", "origin"), "w") as f:
        f.write("root-init: a file of the ext4 volume\n")
    return tree


def ext4_root_image(tmp):
    """The whole disk one ext4 volume (4 KiB blocks, 32 MiB)."""
    path = os.path.join(tmp, "root.img")
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-U", UUID, "-d", root_tree(tmp), path, "32M"],
                   check=True, capture_output=True)
    return path + ",readonly=on"


def ext4_partition_image(tmp):
    """An MBR disk (signature 4e6f7269) whose first partition, 1 MiB in,
    holds the ext4 volume."""
    path = os.path.join(tmp, "parts.img")
    with open(path, "wb") as f:
        f.truncate(48 << 20)
    subprocess.run(["sfdisk", "-q", path], input=b"label: dos\nlabel-id: 0x4e6f7269\n,32MiB\n,,\n", check=True,
                   capture_output=True)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-U", UUID, "-E", "offset=%d" % (1 << 20),
                    "-d", root_tree(tmp), path, "32M"], check=True, capture_output=True)
    return path + ",readonly=on"


def root_runs(device):
    return [
        T + r"EXT4-fs \(vda1?\): mounted filesystem %s ro with ordered data mode\. Quota mode: disabled\.$" % UUID,
        T + r"VFS: Mounted root \(ext4 filesystem\) readonly on device %s\.$" % device,
        T + r"Run /sbin/init as init process$",
        r"^root-init: /sbin/init from the disk, pid 1$",
        r"^root-init: a file of the ext4 volume$",
        r"^/dev/root / ext4 ro,relatime 0 0$",
        r"^root-init: devtmpfs on /dev$",
        T + r"reboot: Power down$",
    ]


CASES += [
    BootCase(
        name="root-ext4-disk",
        cmdline="earlycon root=/dev/vda",
        mem="256M",
        drives=[ext4_root_image],
        smp_both=True,
        expect=root_runs("254:0"),
        forbid=NEVER + [r"Kernel panic"],
        timeout=90,
    ),
    BootCase(
        name="root-ext4-partuuid",
        # Read-write is refused by the read-only medium and retried read-only.
        cmdline="earlycon root=PARTUUID=4e6f7269-01 rootwait rw",
        mem="256M",
        drives=[ext4_partition_image],
        expect=root_runs("254:1"),
        forbid=NEVER + [r"Kernel panic", r"Waiting for root device"],
        timeout=90,
    ),
]
