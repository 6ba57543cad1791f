"""ext4 volumes made on the host by mkfs.ext4, mounted read-only by busybox
from the initial RAM file system: the mount and unmount lines, /proc/mounts,
df against the superblock's figures, writes refused, the image left
byte-identical; and damaged images refused or reported without an oops."""
import filecmp
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"Internal error"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
UUID = "4e6f7269-7865-7874-3400-000000000001"
HASH_SEED = "4e6f7269-7865-7874-3400-0000000000ff"
HELLO = b"hello from the host\n"
# What the drive functions learnt about their images, for the checks.
IMAGES = {}


def make_tree(root):
    """A small deterministic tree: an empty file, one of 4097 bytes, one with
    a 1 MiB hole, a larger one in a subdirectory, a fast and a slow symlink."""
    rnd = random.Random(22)
    os.makedirs(os.path.join(root, "dir", "sub"))
    with open(os.path.join(root, "hello.txt"), "wb") as f:
        f.write(HELLO)
    with open(os.path.join(root, "f4097"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(4097)))
    open(os.path.join(root, "empty"), "wb").close()
    with open(os.path.join(root, "hole"), "wb") as f:
        f.write(b"head" * 1024)
        f.seek(4096 + (1 << 20))
        f.write(b"tail" * 1024)
    with open(os.path.join(root, "dir", "sub", "big"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(300000)))
    os.symlink("hello.txt", os.path.join(root, "link"))
    os.symlink("dir/sub/" + "x" * 90 + "/../big", os.path.join(root, "longlink"))


def dumpe2fs(path):
    out = subprocess.run(["dumpe2fs", "-h", path], capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            key, value = line.split(":", 1)
            fields[key.strip()] = value.strip()
    return fields


def df_figures(fields):
    """df -k as the superblock gives it: total = (blocks - overhead), free
    less the reserved blocks and the 2 % (at most 4096 clusters) held back
    on extent volumes, all in KiB."""
    bsize = int(fields["Block size"])
    blocks = int(fields["Block count"])
    free = int(fields["Free blocks"])
    reserved = int(fields["Reserved block count"])
    overhead = int(fields.get("Overhead clusters", "0"))
    resv = min(blocks // 50, 4096) if "extent" in fields["Filesystem features"].split() else 0
    total = (blocks - overhead) * bsize // 1024
    avail = max(0, free - reserved - resv) * bsize // 1024
    return total, avail


def image(name, size, mkfs, damage=None):
    """A drive function: builds the image in the scratch directory, keeps a
    pristine copy and the superblock figures for the checks."""
    def build(tmp):
        # The run's scratch directory is gone when the checks run: the image
        # lives in a directory of its own, removed by the check.
        tmp = tempfile.mkdtemp(prefix="norix-ext4-")
        tree = os.path.join(tmp, "tree")
        shutil.rmtree(tree, ignore_errors=True)
        make_tree(tree)
        path = os.path.join(tmp, name + ".img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-U", UUID, "-E", "hash_seed=" + HASH_SEED, "-d", tree]
                       + mkfs + [path, size], check=True, capture_output=True)
        if damage:
            damage(path)
        fields = dumpe2fs(path)
        shutil.copyfile(path, path + ".orig")
        IMAGES[name] = {"path": path, "fields": fields, "dir": tmp}
        return path
    return build


def debugfs_w(path, *cmds):
    subprocess.run(["debugfs", "-w", "-f", "-", path], input="\n".join(cmds) + "\n",
                   capture_output=True, text=True, check=True)


def zero_magic(path):
    with open(path, "r+b") as f:
        f.seek(1024 + 56)
        f.write(b"\0\0")


def broken_extent_header(path):
    """The extent root of dir/sub/big gets the magic 0xbeef."""
    out = subprocess.run(["debugfs", "-R", "stat /dir/sub/big", path], capture_output=True, text=True).stdout
    ino = int(re.search(r"Inode: (\d+)", out).group(1))
    debugfs_w(path, "sif <%d> block[0] 0x0001beef" % ino)


def bad_inode_checksum(path):
    """hello.txt's modification time changes behind its checksum."""
    out = subprocess.run(["debugfs", "-R", "imap /hello.txt", path], capture_output=True, text=True).stdout
    m = re.search(r"located at block (\d+), offset 0x([0-9a-f]+)", out)
    with open(path, "r+b") as f:
        f.seek(int(m.group(1)) * 4096 + int(m.group(2), 16) + 16)
        f.write(b"\x01")


SCRIPT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t %(type)s /dev/vda /mnt 2>/dev/null; echo "ext4: read-write mount status $?"
mount -t %(type)s -o ro /dev/vda /mnt; echo "ext4: mount status $?"
grep vda /proc/mounts
df -k /mnt | grep vda | while read line; do echo "ext4: df $line"; done
cd /mnt
md5sum hello.txt f4097 empty hole dir/sub/big | while read sum file; do echo "ext4: md5 $sum  $file"; done
echo "ext4: link $(readlink link) $(md5sum < link)"
echo "ext4: longlink $(readlink longlink)"
echo x > /mnt/new 2>/dev/null; echo "ext4: create status $?"
cd /
touch /mnt 2>/dev/null; echo "ext4: touch status $?"
mount -o remount,rw /mnt 2>/dev/null; echo "ext4: remount rw status $?"
%(more)s
umount /mnt; echo "ext4: umount status $?"
"""

SCRIPT_BAD = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t ext4 -o ro /dev/vda /mnt 2>/dev/null; echo "ext4: mount status $?"
%s
umount /mnt 2>/dev/null
exit 0
"""


def initrd(name, script, loud=False):
    def build(build_dir):
        sys.path.insert(0, os.path.join(TOP, "tools"))
        import mkcpio
        busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
        with open(os.path.join(build_dir, "usertest.cpio"), "rb") as f:
            data = f.read()
        with tempfile.NamedTemporaryFile("w", dir=build_dir, delete=False) as f:
            f.write(script)
        links = ["symlink:bin/%s:busybox" % n for n in
                 ("sh", "cat", "mkdir", "mount", "umount", "df", "grep", "sed", "touch", "md5sum", "readlink",
                  "dd", "ls")]
        entries = ["dir:bin:755", "file:bin/busybox:755:" + busybox, "dir:ext4:755", "file:ext4/run.sh:644:" + f.name]
        if loud:
            entries.append("file:ext4/loud:644:" + f.name)
        data += mkcpio.build(entries + links)
        os.unlink(f.name)
        out = os.path.join(build_dir, "ext4-%s.cpio" % name)
        with tempfile.NamedTemporaryFile("wb", dir=build_dir, delete=False) as g:
            g.write(data)
        os.replace(g.name, out)
        return out
    return build


def check_volume(name):
    """df equals the superblock's figures, and the image was not written."""
    def verify(lines):
        img = IMAGES.get(name)
        if not img:
            return "image %s was not built" % name
        try:
            return check_image(img, lines)
        finally:
            shutil.rmtree(img["dir"], ignore_errors=True)

    def check_image(img, lines):
        total, avail = df_figures(img["fields"])
        df = [l for l in lines if "ext4: df /dev/vda" in l]
        if not df:
            return "no df line"
        cols = df[0].split("ext4: df ")[1].split()
        if int(cols[1]) != total or int(cols[3]) != avail:
            return "df shows %s total, %s available; the superblock gives %d and %d" % (cols[1], cols[3], total,
                                                                                      avail)
        sums = {}
        for l in lines:
            m = re.search(r"ext4: md5 ([0-9a-f]{32})  (\S+)$", l)
            if m:
                sums[m.group(2)] = m.group(1)
        for rel in ("hello.txt", "f4097", "empty", "hole", "dir/sub/big"):
            with open(os.path.join(img["dir"], "tree", rel), "rb") as f:
                want = hashlib.md5(f.read()).hexdigest()
            if sums.get(rel) != want:
                return "md5 of %s is %s, the host's %s" % (rel, sums.get(rel), want)
        if not filecmp.cmp(img["path"], img["path"] + ".orig", shallow=False):
            return "the image was written"
        return None
    return verify


def volume_case(name, size, mkfs, mount_line, extra_expect=(), fstype="ext4"):
    return BootCase(
        name="ext4-" + name,
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=initrd(name, SCRIPT % {"type": fstype, "more": ""}),
        drives=[image(name, size, mkfs)],
        expect=list(extra_expect) + [
            T + r"EXT4-fs \(vda\): couldn't mount RDWR because of unsupported optional features \([0-9a-f]+\)$",
            T + r"ext4: read-write mount status 255$",
            T + r"EXT4-fs \(vda\): mounted filesystem %s ro with%s\. Quota mode: disabled\.$" % (UUID, mount_line),
            T + r"ext4: mount status 0$",
            T + r"/dev/vda /mnt %s ro,relatime 0 0$" % fstype,
            T + r"ext4: df /dev/vda ",
            T + r"ext4: link hello.txt %s  -$" % hashlib.md5(HELLO).hexdigest(),
            T + r"ext4: longlink dir/sub/x{90}/\.\./big$",
            T + r"ext4: create status 1$",
            T + r"ext4: touch status 1$",
            T + r"ext4: remount rw status \d+$",
            T + r"EXT4-fs \(vda\): unmounting filesystem %s\.$" % UUID,
            T + r"ext4: umount status 0$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER + [r"EXT4-fs error", r"EXT4-fs warning"],
        until="usertest: done",
        verify=check_volume(name),
        timeout=120,
    )


def expected_group0_checksum(lines):
    """The checksum dumpe2fs expects for group 0 is the one reported."""
    img = IMAGES.get("bad-group-checksum")
    out = subprocess.run(["dumpe2fs", img["path"]], capture_output=True, text=True).stdout
    shutil.rmtree(img["dir"], ignore_errors=True)
    m = re.search(r"Group 0: .*csum 0xbeef \(EXPECTED (0x[0-9a-f]+)\)", out)
    if not m:
        return "dumpe2fs shows no expected checksum for group 0"
    want = "Checksum for group 0 failed (%d!=48879)" % int(m.group(1), 16)
    return None if any(want in l for l in lines) else "no line with '%s'" % want


def bad_case(name, damage, expect, mkfs=("-b", "4096"), script="", verify=None, loud=False):
    return BootCase(
        name="ext4-bad-" + name,
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=initrd("bad-" + name, SCRIPT_BAD % script, loud),
        drives=[image("bad-" + name, "32M", list(mkfs), damage)],
        expect=expect + [T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$"],
        forbid=NEVER,
        until="usertest: done",
        verify=verify,
        timeout=120,
    )


CASES = [
    volume_case("4k", "32M", ["-b", "4096"], " ordered data mode"),
    volume_case("1k", "24M", [], " ordered data mode"),
    volume_case("inline", "32M", ["-b", "4096", "-O", "inline_data"], " ordered data mode"),
    volume_case("nocsum", "32M", ["-b", "4096", "-O", "^metadata_csum"], " ordered data mode"),
    volume_case("ext3", "32M", ["-t", "ext3"], " ordered data mode"),
    volume_case("ext2", "32M", ["-t", "ext2"], "out journal", fstype="ext2",
                extra_expect=[T + r"EXT4-fs \(vda\): mounting ext2 file system using the ext4 subsystem$"]),
    bad_case("log-block-size", lambda p: debugfs_w(p, "ssv log_block_size 7"),
             [T + r"EXT4-fs \(vda\): Invalid log block size: 7$", T + r"ext4: mount status 255$"]),
    bad_case("magic", zero_magic,
             [T + r"ext4: mount status 255$", T + r"EXT4-fs \(vda\): VFS: Can't find ext4 filesystem$",
              T + r"ext4: loud mount -22$"], loud=True),
    bad_case("group-checksum", lambda p: debugfs_w(p, "set_bg 0 checksum 0xbeef"),
             [T + r"EXT4-fs \(vda\): ext4_check_descriptors: Checksum for group 0 failed \(\d+!=48879\)$",
              T + r"EXT4-fs \(vda\): mounted filesystem " + UUID + " ro with ordered data mode",
              T + r"ext4: mount status 0$"],
             verify=expected_group0_checksum),
    bad_case("extra-isize", lambda p: debugfs_w(p, "sif /hello.txt extra_isize 6"),
             [T + r"ext4: mount status 0$",
              T + r"EXT4-fs error \(device vda\): \w+:\d+: inode #\d+: comm cat: iget: bad extra_isize 6 "
                  r"\(inode size 256\)$",
              T + r"cat: can't open '/mnt/hello.txt': Structure needs cleaning$"],
             script="cat /mnt/hello.txt"),
    bad_case("inode-checksum", bad_inode_checksum,
             [T + r"ext4: mount status 0$",
              T + r"EXT4-fs error \(device vda\): \w+:\d+: inode #\d+: comm cat: iget: checksum invalid$",
              T + r"cat: can't open '/mnt/hello.txt': Bad message$"],
             script="cat /mnt/hello.txt"),
    bad_case("extent-header", broken_extent_header,
             [T + r"ext4: mount status 0$",
              T + r"EXT4-fs error \(device vda\): \w+:\d+: inode #\d+: comm cat: pblk 0 bad header/extent: "
                  r"invalid magic - magic beef, entries 1, max 4\(0\), depth 0\(0\)$",
              T + r"cat: can't open '/mnt/dir/sub/big': Structure needs cleaning$",
              T + r"ext4: read status 1$",
              T + r"ext4: other file status 0$"],
             script='cat /mnt/dir/sub/big > /dev/null; echo "ext4: read status $?"\n'
                    'cat /mnt/f4097 > /dev/null; echo "ext4: other file status $?"'),
]
