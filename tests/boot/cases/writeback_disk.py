"""Memory meets a disk on a 256 MiB machine: a 200 MiB write to a virtio
disk through its page cache stays within the dirty limits while the disk's
flusher writes it out, and sync leaves nothing dirty or under writeback; a
disk four times the memory reads through without running out; 400 MiB of
anonymous memory swaps to a second disk."""
import os
import subprocess

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"Out of memory",
         r"invoked oom-killer", r"I/O error"]


def blank_disk(tmp):
    """A sparse 256 MiB disk."""
    path = os.path.join(tmp, "wb.img")
    with open(path, "wb") as f:
        f.truncate(256 << 20)
    return path


CASES = [
    BootCase(
        name="writeback-dirty-bounded",
        cmdline="earlycon usertest=wb_dirty.arm",
        drives=[blank_disk],
        expect=[
            T + r"wb_dirty: max Dirty kB \d+$",
            T + r"wb_dirty: Dirty and Writeback 0 kB after sync$",
            T + r"usertest: wb_dirty\.arm: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=600,
        mem="256M",
        smp_both=True,
    ),
]


def sparse_gib(tmp):
    """A sparse 1 GiB disk: four times the machine's memory."""
    path = os.path.join(tmp, "big.img")
    with open(path, "wb") as f:
        f.truncate(1 << 30)
    return path


# Reading it all through the page cache reclaims the clean cached blocks
# as it goes.
CASES.append(
    BootCase(
        name="writeback-read-bigger-than-memory",
        cmdline="earlycon usertest=wb_readall.arm",
        drives=[sparse_gib],
        expect=[T + r"usertest: wb_readall\.arm: status 0x0000, exit 0$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=600,
        mem="256M",
    )
)


def swap_512(tmp):
    """A blank 512 MiB disk formatted as swap by the host's tool."""
    path = os.path.join(tmp, "swap512.img")
    with open(path, "wb") as f:
        f.truncate(512 << 20)
    subprocess.run(["mkswap", path], check=True, capture_output=True)
    return path


# Swap on a second disk: 400 MiB of anonymous memory on a 256 MiB machine.
CASES.append(
    BootCase(
        name="writeback-swap-second-disk",
        cmdline="earlycon usertest=wb_swap.arm",
        # The board numbers its disks from the last one given: this makes
        # the swap disk the second, vdb.
        drives=[swap_512, blank_disk],
        expect=[
            T + r"Adding 524284k swap on /devd/vdb\.  Priority:-2 extents:1 across:524284k",
            T + r"usertest: wb_swap\.arm: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=900,
        mem="256M",
    )
)
