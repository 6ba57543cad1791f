import os
import subprocess

from bootcase import BootCase

# Every console line starts with its time stamp.
T = r"^\[ *\d+\.\d{6}\] "

# swapon and swapoff without a block device: a tmpfs file and a ramfs file
# are refused (the latter with its message), as are unknown flags and a
# caller without the administrator capability.
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"-error on swap-device",
         r"invoked oom-killer"]


def swap_image(tmp):
    """A blank 384 MiB disk formatted by the host's tool."""
    path = os.path.join(tmp, "swap.img")
    with open(path, "wb") as f:
        f.truncate(384 << 20)
    subprocess.run(["mkswap", "-L", "norixswap", path], check=True, capture_output=True)
    return path


CASES = [
    BootCase(
        name="swap-refusals",
        cmdline="earlycon usertest=swap_refusals",
        expect=[
            T + r"swapon: swapfile has holes$",
            T + r"usertest: swap_refusals\.arm: status 0x0000, exit 0$",
            T + r"usertest: swap_refusals\.thumb: status 0x0000, exit 0$",
            T + r"usertest: done, 2 run$",
        ],
        forbid=[r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic", r"Adding \d+k swap"],
        until="usertest: done",
        timeout=120,
        mem="256M",
        smp_both=True,
    ),
    # More anonymous memory than the machine has, through a disk area and
    # back; swapoff brings in what is still out.
    BootCase(
        name="swap-disk",
        cmdline="earlycon usertest=swap_disk",
        drives=[lambda tmp: swap_image(tmp) + ",discard=unmap"],
        expect=[
            T + r"Adding 393212k swap on /devd/vda\.  Priority:-2 extents:1 across:393212k (SS)?Dsc$",
            T + r"usertest: swap_disk\.arm: status 0x0000, exit 0$",
            T + r"usertest: swap_disk\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=900,
        mem="256M",
        smp_both=True,
    ),
]
