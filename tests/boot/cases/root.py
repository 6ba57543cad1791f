"""The root from a disk when the initial RAM file system has no /init:
root= by name, number and PARTUUID (with its offset), rootwait, and the
roads that fail: the partition listing, the types tried, the panic."""
import os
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
# Either no type could read it, or the device itself failed to open.
LISTING_HEADING = (T + r"(List of all partitions:|Please append a correct \"root=\" boot option; "
                   r"here are the available partitions:)$")


def unable(device):
    return [T + r"Kernel panic - not syncing: VFS: Unable to mount root fs on %s$" % device,
            PANIC_END + r"VFS: Unable to mount root fs on %s \]---$" % device]


CASES = [
    # A name that matches no disk: rootwait gives up after a second and the
    # listing shows what there is.
    BootCase(
        name="root-missing-listed",
        cmdline="earlycon root=/dev/vdz rootwait=1",
        mem="256M",
        drives=[mbr_image],
        expect=[T + r"Waiting for root device /dev/vdz\.\.\.$", LISTING_HEADING] + MBR_LISTING
        + unable(r"unknown-block\(0,0\)"),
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
        + [T + r"No filesystem could mount root, tried: ( \w+)*$"] + unable(r"unknown-block\(254,2\)"),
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
        expect=[T + r"No filesystem could mount root, tried: ( \w+)*$"] + unable(r"unknown-block\(254,5\)"),
        forbid=NEVER,
        until="---[ end Kernel panic",
        timeout=60,
    ),
]
