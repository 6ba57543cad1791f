"""ext4 beyond reading files: the extended-attribute calls checked against
the host's debugfs view of the same volume, SEEK_DATA and SEEK_HOLE over
sparse, dense, inline and preallocated files, and the options of a mount:
/proc/fs/ext4/<dev>/options, remounts that change options, the refused ones
with their messages, and options that are reported and ignored."""
import os
import shutil
import subprocess
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"Internal error"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
UUID = "4e6f7269-7865-7874-3400-000000000004"
IMAGES = {}
APPLETS = ("sh", "cat", "mkdir", "mount", "umount", "grep", "sed", "echo", "ls")
BIG = bytes((i * 7 + 3) & 0xff for i in range(3000))
# (name, value): small values stay in the inode, the large one goes to the
# attribute block; an empty value is an attribute all the same.
ATTRS = [("user.small", b"hello"), ("user.empty", b""), ("trusted.t", b"tval"), ("user.big", BIG)]


def fnv1a(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h


def make_tree(root):
    os.makedirs(root)
    # attrs is too large for inline data, whose attribute the host lists.
    for name, size in (("attrs", 5000), ("plain", 6), ("aclfile", 8)):
        with open(os.path.join(root, name), "w") as f:
            f.write((name * size)[:size])
    os.symlink("attrs", os.path.join(root, "link"))
    with open(os.path.join(root, "sparse"), "wb") as f:
        f.write(b"a" * 4096)
        f.seek(4096 + (1 << 20))
        f.write(b"b" * 4096)
    with open(os.path.join(root, "dense"), "wb") as f:
        f.write(b"c" * 3 * 4096)
    with open(os.path.join(root, "prealloc"), "wb") as f:
        f.write(b"d" * 4 * 4096)
    with open(os.path.join(root, "inline"), "wb") as f:
        f.write(b"twenty bytes inline\n")
    subprocess.run(["setfacl", "-m", "u:1000:r", os.path.join(root, "aclfile")], check=True)


def host_attrs(path, tmp):
    """What the host's debugfs reads back: name -> value."""
    out = subprocess.run(["debugfs", "-R", "ea_list /attrs", path], capture_output=True, text=True).stdout
    seen = {}
    for line in out.splitlines():
        line = line.strip()
        if " (" not in line:
            continue
        name = line.split(" (")[0]
        dump = os.path.join(tmp, "value")
        subprocess.run(["debugfs", "-R", "ea_get -f %s /attrs %s" % (dump, name), path], capture_output=True)
        with open(dump, "rb") as f:
            seen[name] = f.read()
        os.unlink(dump)
    return seen


def image(name):
    def build(_tmp):
        tmp = tempfile.mkdtemp(prefix="norix-ext4opts-")
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        path = os.path.join(tmp, name + ".img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "inline_data", "-U", UUID, "-d", tree, path,
                        "32M"],
                       check=True, capture_output=True)
        cmds = []
        for attr, value in ATTRS:
            vfile = os.path.join(tmp, "v-" + attr)
            with open(vfile, "wb") as f:
                f.write(value)
            cmds.append("ea_set -f %s /attrs %s" % (vfile, attr))
        # Blocks 1 and 2 of prealloc become allocated but unwritten.
        cmds += ["punch /prealloc 1 2", "fallocate /prealloc 1 2"]
        subprocess.run(["debugfs", "-w", "-f", "-", path], input="\n".join(cmds) + "\n", capture_output=True,
                       text=True, check=True)
        IMAGES[name] = {"path": path, "dir": tmp, "attrs": host_attrs(path, tmp)}
        return path
    return build


def initrd(name, script, done="umount /mnt\n"):
    def build(build_dir):
        sys.path.insert(0, os.path.join(TOP, "tools"))
        import mkcpio
        busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
        with open(os.path.join(build_dir, "usertest.cpio"), "rb") as f:
            data = f.read()
        files = []
        for text in (script, done):
            with tempfile.NamedTemporaryFile("w", dir=build_dir, delete=False) as f:
                f.write(text)
            files.append(f.name)
        links = ["symlink:bin/%s:busybox" % n for n in APPLETS]
        entries = ["dir:bin:755", "file:bin/busybox:755:" + busybox, "dir:ext4:755",
                   "file:ext4/run.sh:644:" + files[0], "file:ext4/done.sh:644:" + files[1]]
        data += mkcpio.build(entries + links)
        for n in files:
            os.unlink(n)
        out = os.path.join(build_dir, "ext4opts-%s.cpio" % name)
        with tempfile.NamedTemporaryFile("wb", dir=build_dir, delete=False) as g:
            g.write(data)
        os.replace(g.name, out)
        return out
    return build


MOUNT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t ext4 -o ro /dev/vda /mnt; echo "ext4opts: mount status $?"
"""


def check_attrs(name):
    def verify(lines):
        img = IMAGES.get(name)
        if not img:
            return "image %s was not built" % name
        shutil.rmtree(img["dir"], ignore_errors=True)
        seen = {}
        for l in lines:
            if "ext4xattr: attr " in l:
                attr, size, h = l.split("ext4xattr: attr ")[1].split()
                seen[attr] = (int(size), int(h))
        want = {a: (len(v), fnv1a(v)) for a, v in img["attrs"].items()}
        if len(want) != len(ATTRS):
            return "the host's debugfs lists %s" % sorted(want)
        if seen != want:
            return "attributes differ: got %s, the host's %s" % (sorted(seen.items()), sorted(want.items()))
        return None
    return verify


OPTIONS = MOUNT + r"""
while read -r l; do echo "ext4opts: option $l"; done < /proc/fs/ext4/vda/options
mount -o remount,ro,errors=remount-ro,commit=7,nodiscard /mnt; echo "ext4opts: remount status $?"
echo "ext4opts: mounts $(grep vda /proc/mounts)"
echo "ext4opts: shrinker $(grep -c . /proc/fs/ext4/vda/es_shrinker_info) $(grep 'reclaimable objects' /proc/fs/ext4/vda/es_shrinker_info)"
mount -o remount,ro,nombcache /mnt; echo "ext4opts: nombcache status $?"
mount -o remount,ro,journal_path=/dev/vda /mnt; echo "ext4opts: journal_path remount status $?"
mount -o remount,ro,sb=8193 /mnt; echo "ext4opts: sb remount status $?"
mount -o remount,rw /mnt; echo "ext4opts: rw status $?"
echo "ext4opts: still $(grep vda /proc/mounts)"
umount /mnt
mount -t ext4 -o ro,usrquota,jqfmt=vfsv0 /dev/vda /mnt; echo "ext4opts: quota status $?"
umount /mnt
mount -t ext4 -o ro,journal_path=/dev/nothing /dev/vda /mnt; echo "ext4opts: bad journal_path status $?"
mount -t ext4 -o ro,debug_want_extra_isize=5 /dev/vda /mnt; echo "ext4opts: extra isize status $?"
mount -t ext2 -o ro,data=journal /dev/vda /mnt; echo "ext4opts: ext2 data status $?"
"""

CASES = [
    BootCase(
        name="ext4-xattr-seek",
        cmdline="earlycon usertest=ext4_xattr,ext4_seek",
        mem="256M",
        initrd=initrd("xattr", MOUNT),
        drives=[image("xattr")],
        expect=[
            T + r"ext4opts: mount status 0$",
            T + r"ext4xattr: attr user.small 5 ",
            T + r"usertest: ext4_xattr\.arm: status 0x0000, exit 0$",
            T + r"usertest: ext4_xattr\.thumb: status 0x0000, exit 0$",
            T + r"usertest: ext4_seek\.arm: status 0x0000, exit 0$",
            T + r"usertest: ext4_seek\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER + [r"EXT4-fs error"],
        until="usertest: done",
        verify=check_attrs("xattr"),
        timeout=180,
    ),
    BootCase(
        name="ext4-options",
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=initrd("options", OPTIONS, done=""),
        drives=[image("options")],
        expect=[
            T + r"ext4opts: mount status 0$",
            T + r"ext4opts: option ro$",
            T + r"ext4opts: option dioread_nolock$",
            T + r"ext4opts: option journal_checksum$",
            T + r"ext4opts: option errors=continue$",
            T + r"ext4opts: option commit=5$",
            T + r"ext4opts: option data=ordered$",
            T + r"ext4opts: option inode_readahead_blks=32$",
            T + r"EXT4-fs \(vda\): re-mounted %s ro\. Quota mode: disabled\.$" % UUID,
            T + r"ext4opts: remount status 0$",
            T + r"ext4opts: mounts /dev/vda /mnt ext4 ro,relatime,errors=remount-ro,commit=7 0 0$",
            T + r"ext4opts: shrinker (9|11)\s+\d+ reclaimable objects$",
            T + r"EXT4-fs \(vda\): can't enable nombcache during remount$",
            T + r"ext4opts: nombcache status 255$",
            T + r"EXT4-fs: Cannot specify journal on remount$",
            T + r"ext4opts: journal_path remount status 255$",
            T + r"EXT4-fs: Ignoring sb option on remount$",
            T + r"ext4opts: sb remount status 0$",
            T + r"EXT4-fs \(vda\): couldn't mount RDWR because of unsupported optional features \([0-9a-f]+\)$",
            T + r"ext4opts: rw status 255$",
            T + r"ext4opts: still /dev/vda /mnt ext4 ro,relatime,errors=remount-ro,commit=7 0 0$",
            T + r"EXT4-fs: usrquota option not supported$",
            T + r"EXT4-fs: jqfmt option not supported$",
            T + r"ext4opts: quota status 0$",
            T + r"EXT4-fs: error: could not find journal device path$",
            T + r"ext4opts: bad journal_path status 255$",
            T + r"EXT4-fs: Invalid want_extra_isize 5$",
            T + r"ext4opts: extra isize status 255$",
            T + r"EXT4-fs: Mount option\(s\) incompatible with ext2$",
            T + r"ext4opts: ext2 data status 255$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER + [r"EXT4-fs error"],
        until="usertest: done",
        timeout=180,
    ),
]
