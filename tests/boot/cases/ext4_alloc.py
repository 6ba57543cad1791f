"""The block allocator's picture of volumes made on the host by mkfs.ext4,
mounted read-only. At mount the allocator's self-check searches for free
space of many sizes, checks each extent against the bitmap on disk and gives
it back. Then /proc/fs/ext4/vda/mb_groups loads every group's buddy
from its block bitmap (read from disk, or built for groups never written)
and must agree with dumpe2fs group by group: free clusters, free runs, the
first free cluster and chunk counts that add up to the free total. The
other two allocator files keep their shapes, and the image is not written.
FITRIM through busybox's fstrim on a read-only mount discards exactly the
free blocks: the host file loses their space, every other block is
unchanged, e2fsck finds the volume clean, and a second pass trims nothing."""
import filecmp
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ext4 as base  # noqa: E402
from bootcase import BootCase  # noqa: E402

T = base.T
SCRIPT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t ext4 -o ro /dev/vda /mnt; echo "alloc: mount status $?"
# One write per line, so that console lines are never cut.
show() { while IFS= read -r line; do echo "$1$line"; done < "$2"; }
show "alloc: " /proc/fs/ext4/vda/mb_groups
show "alloc stats: " /proc/fs/ext4/vda/mb_stats
show "alloc lists: " /proc/fs/ext4/vda/mb_structs_summary
umount /mnt; echo "alloc: umount status $?"
"""
GROUP = re.compile(r"alloc: #(\d+) *: (\d+) +(\d+) +(\d+) +\[((?: \d+ *)+)\]$")


def host_groups(path):
    """Per group from dumpe2fs: first block, free blocks and free ranges."""
    out = subprocess.run(["dumpe2fs", path], capture_output=True, text=True).stdout
    groups = []
    for chunk in re.split(r"\nGroup (?=\d+: )", out)[1:]:
        m = re.match(r"(\d+): \(Blocks (\d+)-(\d+)\)", chunk)
        free = int(re.search(r"(\d+) free blocks", chunk).group(1))
        runs = []
        ranges = re.search(r"Free blocks: ([^\n]*)", chunk).group(1).strip()
        for r in filter(None, (x.strip() for x in ranges.split(","))):
            a, _, b = r.partition("-")
            runs.append((int(a), int(b or a)))
        groups.append({"first": int(m.group(2)), "free": free, "runs": runs})
    return groups


def check(name, blocksize_bits):
    def verify(lines):
        img = base.IMAGES.get(name)
        if not img:
            return "image %s was not built" % name
        try:
            return compare(img, lines)
        finally:
            shutil.rmtree(img["dir"], ignore_errors=True)

    def compare(img, lines):
        host = host_groups(img["path"])
        seen = {}
        for line in lines:
            m = GROUP.search(line)
            if m:
                seen[int(m.group(1))] = (int(m.group(2)), int(m.group(3)), int(m.group(4)),
                                         [int(c) for c in m.group(5).split()])
        if sorted(seen) != list(range(len(host))):
            return "mb_groups lists groups %s, dumpe2fs %d" % (sorted(seen), len(host))
        for g, want in enumerate(host):
            free, frags, first, counters = seen[g]
            if len(counters) != 14:
                return "group %d: %d counters" % (g, len(counters))
            if free != want["free"]:
                return "group %d: %d free, dumpe2fs %d" % (g, free, want["free"])
            if frags != len(want["runs"]):
                return "group %d: %d fragments, dumpe2fs %d runs" % (g, frags, len(want["runs"]))
            if want["runs"] and first != want["runs"][0][0] - want["first"]:
                return "group %d: first free %d, dumpe2fs %d" % (g, first, want["runs"][0][0] - want["first"])
            chunks = sum(c << k for k, c in enumerate(counters))
            if chunks != free:
                return "group %d: chunks add up to %d, not %d" % (g, chunks, free)
            if any(counters[k] for k in range(blocksize_bits + 2, 14)):
                return "group %d: counters beyond the top order" % g
        if not filecmp.cmp(img["path"], img["path"] + ".orig", shallow=False):
            return "the image was written"
        return None
    return verify


def case(name, size, mkfs, blocksize_bits):
    full = "alloc-" + name
    return BootCase(
        name="ext4-alloc-" + name,
        cmdline="earlycon usertest=ext4_script.thumb ext4_mb_selftest",
        mem="256M",
        initrd=base.initrd(full, SCRIPT),
        drives=[base.image(full, size, mkfs)],
        expect=[
            T + r"ext4 mballoc self-check: [1-9]\d* extents, \d+ clusters found free and given back: ok$",
            T + r"alloc: mount status 0$",
            T + r"alloc: #group: free  frags first \[ 2\^0   2\^1 .* 2\^13  \]$",
            T + r"alloc stats: mballoc:$",
            T + r"alloc stats: \tmb stats collection turned off\.$",
            T + r"alloc stats: \tTo enable, please write \"1\" to sysfs file mb_stats\.$",
            T + r"alloc lists: optimize_scan: [01]$",
            T + r"alloc lists: max_free_order_lists:$",
            T + r"alloc lists: avg_fragment_size_lists:$",
            T + r"alloc lists: \tlist_order_%d_groups: \d+$" % (blocksize_bits + 1),
            T + r"alloc: umount status 0$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=base.NEVER + [r"EXT4-fs error", r"EXT4-fs warning", r"I/O error", r"corrupted",
                             r"list_order_%d_groups" % (blocksize_bits + 2)],
        until="usertest: done",
        verify=check(full, blocksize_bits),
        timeout=120,
    )


TRIM_SCRIPT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t ext4 -o ro /dev/vda /mnt; echo "trim: mount status $?"
fstrim -v /mnt | while read line; do echo "trim: first $line"; done
fstrim -v /mnt | while read line; do echo "trim: second $line"; done
umount /mnt; echo "trim: umount status $?"
"""


def trim_initrd(build_dir):
    """The volume initrd with fstrim added to busybox's applets."""
    sys.path.insert(0, os.path.join(base.TOP, "tools"))
    import mkcpio
    out = base.initrd("alloc-trim", TRIM_SCRIPT)(build_dir)
    with open(out, "ab") as f:
        f.write(mkcpio.build(["symlink:bin/fstrim:busybox"]))
    return out


def dense_image(build_dir):
    """A volume whose free blocks take space in the host file, behind a
    drive that passes discards through to it."""
    path = base.image("alloc-trim", "64M", ["-b", "4096"])(build_dir)
    subprocess.run(["cp", "--sparse=never", path, path + ".dense"], check=True)
    os.replace(path + ".dense", path)
    base.IMAGES["alloc-trim"]["allocated"] = os.stat(path).st_blocks * 512
    return path + ",discard=unmap"


def check_trim(lines):
    img = base.IMAGES.get("alloc-trim")
    if not img:
        return "image was not built"
    try:
        return compare_trim(img, lines)
    finally:
        shutil.rmtree(img["dir"], ignore_errors=True)


def compare_trim(img, lines):
    path, bs = img["path"], 4096
    first = [re.search(r"trim: first /mnt: (\d+) bytes trimmed", l) for l in lines]
    first = [m for m in first if m]
    if not first:
        return "no first fstrim line"
    trimmed = int(first[0].group(1))
    free = sum(g["free"] for g in host_groups(path))
    if trimmed != free * bs:
        return "fstrim trimmed %d bytes, the volume has %d free blocks" % (trimmed, free)
    if not any(re.search(r"trim: second /mnt: 0 bytes trimmed", l) for l in lines):
        return "the second fstrim trimmed something"
    free_blocks = set()
    for g in host_groups(path):
        for a, b in g["runs"]:
            free_blocks.update(range(a, b + 1))
    with open(path, "rb") as new, open(path + ".orig", "rb") as old:
        n = 0
        while True:
            a, b = new.read(bs), old.read(bs)
            if not a and not b:
                break
            if a != b and n not in free_blocks:
                return "block %d changed and is not free" % n
            n += 1
    allocated = os.stat(path).st_blocks * 512
    if img["allocated"] - allocated < trimmed // 2:
        return "the host file kept its space: %d bytes allocated before, %d after" % (img["allocated"], allocated)
    fsck = subprocess.run(["e2fsck", "-fn", path], capture_output=True, text=True)
    if fsck.returncode:
        return "e2fsck -fn exit %d: %s" % (fsck.returncode, fsck.stdout[-500:])
    return None


BAD_SCRIPT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t ext4 -o ro /dev/vda /mnt; echo "alloc: mount status $?"
show() { while IFS= read -r line; do echo "$1$line"; done < "$2"; }
show "alloc: " /proc/fs/ext4/vda/mb_groups
show "alloc: " /proc/fs/ext4/vda/mb_groups
umount /mnt; echo "alloc: umount status $?"
"""


def bad_bitmap_checksum(path):
    """Group 1's block bitmap no longer matches its checksum."""
    base.debugfs_w(path, "set_bg 1 block_bitmap_csum 0x12345678", "set_bg 1 checksum calc")


CASES = [
    # A bitmap that fails its checksum is reported once and its group left
    # out of the allocator's picture; the other groups load as usual.
    BootCase(
        name="ext4-alloc-bad-bitmap",
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=base.initrd("alloc-bad", BAD_SCRIPT),
        drives=[base.image("alloc-bad", "300M", ["-b", "4096"], bad_bitmap_checksum)],
        expect=[
            T + r"alloc: mount status 0$",
            T + r"EXT4-fs error \(device vda\): ext4_validate_block_bitmap:\d+: comm \S+: bg 1: bad block bitmap "
                r"checksum$",
            T + r"alloc: #0    : \d+ ",
            T + r"alloc: #1    : I/O error$",
            T + r"alloc: #2    : \d+ ",
            T + r"alloc: #1    : I/O error$",
            T + r"alloc: umount status 0$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=base.NEVER + [r"Checksum for group"],
        until="usertest: done",
        timeout=120,
    ),
    BootCase(
        name="ext4-alloc-trim",
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=trim_initrd,
        drives=[dense_image],
        expect=[
            T + r"trim: mount status 0$",
            T + r"trim: first /mnt: \d+ bytes trimmed$",
            T + r"trim: second /mnt: 0 bytes trimmed$",
            T + r"trim: umount status 0$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=base.NEVER + [r"EXT4-fs error", r"EXT4-fs warning"],
        until="usertest: done",
        verify=check_trim,
        timeout=120,
    ),
    # Ten groups, the later ones never written (built in memory).
    case("4k", "300M", ["-b", "4096"], 12),
    # Two groups to a buddy-cache page.
    case("1k", "24M", ["-b", "1024"], 10),
    # Each group's metadata in its own group: the layout check applies.
    case("noflex", "100M", ["-b", "4096", "-O", "^flex_bg"], 12),
]
