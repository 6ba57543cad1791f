"""A virtio disk with a poll queue: polled reads complete through the
submitter's polling and match ordinary reads; then the disk grows through
QEMU's monitor and the configuration interrupt brings the new size."""
import os

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "


def patterned_image(tmp):
    path = os.path.join(tmp, "poll.img")
    with open(path, "wb") as f:
        # Each 512-byte sector holds its own number, so a read from the
        # wrong place shows.
        for sector in range(65536):
            f.write(sector.to_bytes(4, "little") * 128)
    return path + ";num-queues=2"


CASES = [
    BootCase(
        name="virtio-blk-poll-resize",
        # Poll queues need a second queue, so two CPUs.
        cmdline="earlycon virtio_blk.poll_queues=1 blk_poll_selftest",
        mem="256M",
        smp=2,
        drives=[patterned_image],
        run_args=["--monitor-on=blk_poll_selftest: passed=block_resize d0 64M"],
        expect=[
            T + r"virtio_blk virtio0: 1/0/1 default/read/poll queues$",
            T + r"virtio_blk virtio0: \[vda\] 65536 512-byte logical blocks \(33\.6 MB/32\.0 MiB\)$",
            T + r"blk_poll_selftest: passed$",
            T + r"virtio_blk virtio0: \[vda\] new size: 131072 512-byte logical blocks \(67\.1 MB/64\.0 MiB\)$",
            T + r"vda: detected capacity change from 65536 to 131072$",
        ],
        forbid=[r"blk_poll_selftest: check", r"BUG: ", r"Oops", r"WARNING", r"Kernel panic", r"I/O error"],
        until="detected capacity change",
        timeout=120,
    ),
]
