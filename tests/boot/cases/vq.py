import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bootcase import BootCase
from virtio import (T, DISK_MD5, BLOCK_MD5, DISK_NEVER, busybox_disk_initrd, random_image,
                    with_device_options)

# The disk read end to end on a packed ring (feature 34), and through the
# DMA mapping layer (feature 33): the same hashes as the host's, the
# feature bits as negotiated.
PACKED_BIT = 34
PLATFORM_BIT = 33


INDIRECT_BIT = 28


def features(bits, cleared=()):
    # Bits 0-63 printed from bit 0 up, as the disk program does.
    chars = list("00101010011101100000000000001100" + "1" + "0" * 31)
    for bit in bits:
        chars[bit] = "1"
    for bit in cleared:
        chars[bit] = "0"
    return "".join(chars)


# Every virtio slot of the board without "dma-coherent": the rings and
# buffers of such a device go through the uncached coherent allocator and
# the cache maintenance of streaming mappings.
NON_COHERENT = ["-d /virtio_mmio@%x dma-coherent" % (0xa000000 + 0x200 * i) for i in range(32)]


def disk_case(name, options, bits, cleared=(), dt_edits=()):
    return BootCase(
        name=name,
        cmdline="earlycon usertest=virtio_disk.arm",
        initrd=busybox_disk_initrd,
        mem="256M",
        drives=[with_device_options(random_image, options)],
        virtio_modern=True,
        dt_edits=list(dt_edits),
        smp_both=True,
        expect=[
            T + r"features " + features(bits, cleared) + "$",
            T + r"whole " + DISK_MD5 + r" -$",
            T + r"block 4097 " + BLOCK_MD5 + r" -$",
            T + r"cold block 4097 " + BLOCK_MD5 + r" -$",
            T + r"cold whole " + DISK_MD5 + r" -$",
            T + r"big reads " + DISK_MD5 + r" -$",
            T + r"usertest: virtio_disk\.arm: status 0x0000, exit 0$",
        ],
        # No high memory at 256 MiB: no bounce reserve.
        forbid=DISK_NEVER + [r"is not a head", r"out of range", r"bounce:"],
        until="usertest: done",
        timeout=240,
    )


CASES = [
    disk_case("vq-packed-read", "packed=on", [PACKED_BIT]),
    disk_case("vq-platform-read", "iommu_platform=on", [PLATFORM_BIT]),
    disk_case("vq-packed-platform-read", "packed=on,iommu_platform=on", [PACKED_BIT, PLATFORM_BIT]),
    disk_case("vq-noncoherent-platform-read", "iommu_platform=on", [PLATFORM_BIT], dt_edits=NON_COHERENT),
    # A small packed ring without indirect tables: chains wrap the ring
    # end many times over, requests cut to what the ring holds.
    disk_case("vq-packed-small-ring", "packed=on,indirect_desc=off,queue-size=64,seg-max-adjust=off",
              [PACKED_BIT], [INDIRECT_BIT]),
]


# Kyber attached through sysfs, its targets, the disk hashed while it
# dispatches, and back to none; the serial number through a driver-private
# request. At 1 GiB the machine has high memory, so the bounce reserve is
# made.
CASES += [
    BootCase(
        name="vq-kyber-serial",
        cmdline="earlycon usertest=vq_disk.arm",
        initrd=busybox_disk_initrd,
        mem="1G",
        drives=[with_device_options(random_image, "serial=NORIX0001")],
        smp_both=True,
        expect=[
            T + r"io scheduler mq-deadline registered$",
            T + r"io scheduler kyber registered$",
            T + r"bounce: pool size: 64 pages$",
            T + r"serial \[NORIX0001\]$",
            T + r"scheduler none mq-deadline \[kyber\] $",
            T + r"read_lat 2000000 write_lat 10000000$",
            T + r"read_lat 0 write_lat 4000000$",
            T + r"kyber whole " + DISK_MD5 + r" -$",
            T + r"kyber big " + DISK_MD5 + r" -$",
            T + r"kyber queue sched/async_depth sched/discard_tokens sched/other_tokens sched/read_tokens "
                r"sched/write_tokens$",
            T + r"kyber hctx batching cur_domain discard_rqs discard_waiting other_rqs other_waiting read_rqs "
                r"read_waiting write_rqs write_waiting$",
            T + r"kyber values \d+ depth=\d+ (READ|WRITE|DISCARD|OTHER) \d+ 0 \[\]$",
            T + r"scheduler \[none\] mq-deadline kyber $",
            T + r"none whole " + DISK_MD5 + r" -$",
            T + r"usertest: vq_disk\.arm: status 0x0000, exit 0$",
        ],
        forbid=DISK_NEVER,
        until="usertest: done",
        timeout=240,
    ),
]

# I/O priorities from a user program: derived and set values, selectors,
# inheritance and the refusals.
CASES += [
    BootCase(
        name="vq-ioprio",
        cmdline="earlycon usertest=vq_ioprio",
        smp_both=True,
        mem="256M",
        expect=[
            T + r"usertest: vq_ioprio\.arm: status 0x0000, exit 0$",
            T + r"usertest: vq_ioprio\.thumb: status 0x0000, exit 0$",
        ],
        forbid=[r"WARNING", r"BUG", r"Oops"],
        until="usertest: done",
        timeout=60,
    ),
]
