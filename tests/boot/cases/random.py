"""The generator seeded without the boot loader's seed: a reader of
/dev/random blocks, the jitter loop and the interrupt, disk and timer
sources credit the pool until the generator is ready, and the read then
returns."""
import os
import sys

from bootcase import BootCase

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk import blank_image  # noqa: E402
from init import busybox_init  # noqa: E402

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"WARNING:", r"BUG:", r"Unable to handle", r"Oops", r"Kernel panic"]

READER = r"""#!/bin/sh
export PATH=/bin
mount -t devtmpfs devtmpfs /dev
mkdir /sys && mount -t sysfs sysfs /sys
echo 1 > /sys/block/vda/queue/add_random
head -c 1048576 /dev/vda | md5sum > /dev/null && echo init: disk read
head -c 32 /dev/random | md5sum
echo init: random read returned
poweroff -f
"""

CASES = [
    BootCase(
        name="random-blocking-read",
        cmdline="earlycon",
        # The board hands over a seed that alone makes the generator ready.
        dt_edits=["-d /chosen rng-seed"],
        initrd=busybox_init(READER),
        drives=[blank_image],
        mem="256M",
        smp_both=True,
        expect=[
            r"^init: disk read$",
            T + r"random: crng init done$",
            r"^[0-9a-f]{32}  -$",
            r"^init: random read returned$",
            T + r"reboot: Power down$",
        ],
        forbid=NEVER,
        timeout=90,
    ),
]
