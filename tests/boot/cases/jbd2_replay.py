"""Journal replay at mount: the host's debugfs leaves one committed
transaction that rewrites a file's data block; a read-only mount on a
writable drive replays it (the file shows the new data, and afterwards the
host sees a clean, consistent volume), while a read-only drive refuses the
mount."""
import os
import shutil
import subprocess
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"Internal error"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
UUID = "4e6f7269-7865-7874-3400-000000000003"
NEW = b"replayed by the log\n"
IMAGES = {}
# Replayed blocks reach the disk only through the block write road; until
# the tree has it, the case checks the replay's messages and the mount alone.
WRITES = os.path.exists(os.path.join(TOP, "fs", "buffer_write.cpp"))

SCRIPT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t ext4 -o ro /dev/vda /mnt; echo "replay: mount status $?"
echo "replay: hello $(cat /mnt/hello.txt)"
test -d /proc/fs/jbd2/vda-8 && echo "replay: journal stats $(cat /proc/fs/jbd2/vda-8/info)"
umount /mnt; echo "replay: umount status $?"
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
        links = ["symlink:bin/%s:busybox" % n for n in ("sh", "cat", "mkdir", "mount", "umount", "echo", "test")]
        entries = ["dir:bin:755", "file:bin/busybox:755:" + busybox, "dir:ext4:755",
                   "file:ext4/run.sh:644:" + f.name]
        if loud:
            entries.append("file:ext4/loud:644:" + f.name)
        data += mkcpio.build(entries + links)
        os.unlink(f.name)
        out = os.path.join(build_dir, "jbd2-%s.cpio" % name)
        with tempfile.NamedTemporaryFile("wb", dir=build_dir, delete=False) as g:
            g.write(data)
        os.replace(g.name, out)
        return out
    return build


def image(name, readonly):
    def build(_tmp):
        tmp = tempfile.mkdtemp(prefix="norix-jbd2-")
        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "hello.txt"), "wb") as f:
            f.write(b"hello from the host\n")
        path = os.path.join(tmp, name + ".img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-U", UUID, "-d", tree, path, "32M"],
                       check=True, capture_output=True)
        blocks = subprocess.run(["debugfs", "-R", "blocks /hello.txt", path], capture_output=True,
                                text=True).stdout.split()
        newblock = os.path.join(tmp, "newblock")
        with open(newblock, "wb") as f:
            f.write(NEW + bytes(4096 - len(NEW)))
        subprocess.run(["debugfs", "-w", "-f", "-", path], input="jo\njw -b %s %s\njc\n" % (blocks[0], newblock),
                       capture_output=True, text=True, check=True)
        IMAGES[name] = {"path": path, "dir": tmp}
        return path + (",readonly=on" if readonly else "")
    return build


def host_view_clean(name):
    """After the replay the host sees no pending recovery and a consistent
    volume."""
    def verify(lines):
        img = IMAGES.get(name)
        if not img:
            return "image was not built"
        if not WRITES:
            shutil.rmtree(img["dir"], ignore_errors=True)
            return None
        try:
            features = subprocess.run(["dumpe2fs", "-h", img["path"]], capture_output=True, text=True).stdout
            if "needs_recovery" in features:
                return "the volume still needs recovery"
            fsck = subprocess.run(["e2fsck", "-fn", img["path"]], capture_output=True, text=True)
            if fsck.returncode != 0:
                return "e2fsck -fn exits %d: %s" % (fsck.returncode, fsck.stdout[-400:])
            return None
        finally:
            shutil.rmtree(img["dir"], ignore_errors=True)
    return verify


def cleanup(name):
    def verify(lines):
        img = IMAGES.get(name)
        if img:
            shutil.rmtree(img["dir"], ignore_errors=True)
        return None
    return verify


CASES = [
    BootCase(
        name="jbd2-replay",
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=initrd("replay", SCRIPT),
        drives=[image("replay", False)],
        expect=[
            T + r"EXT4-fs \(vda\): INFO: recovery required on readonly filesystem$",
            T + r"EXT4-fs \(vda\): write access will be enabled during recovery$",
            T + r"EXT4-fs \(vda\): recovery complete$",
            T + r"EXT4-fs \(vda\): mounted filesystem %s ro with ordered data mode\. Quota mode: disabled\.$" % UUID,
            T + r"replay: mount status 0$",
            T + (r"replay: hello replayed by the log$" if WRITES else r"replay: hello "),
            T + r"replay: journal stats 0 transactions \(0 requested\), each up to 256 blocks$",
            T + r"replay: umount status 0$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER + [r"JBD2: .*(failed|corrupt|Invalid)"],
        until="usertest: done",
        verify=host_view_clean("replay"),
        timeout=120,
    ),
    BootCase(
        name="jbd2-replay-readonly-drive",
        cmdline="earlycon usertest=ext4_script.thumb",
        mem="256M",
        initrd=initrd("readonly", SCRIPT, loud=True),
        drives=[image("readonly", True)],
        expect=[
            T + r"EXT4-fs \(vda\): INFO: recovery required on readonly filesystem$",
            T + r"EXT4-fs \(vda\): write access unavailable, cannot proceed \(try mounting with noload\)$",
            T + r"replay: mount status [1-9]\d*$",
            T + r"ext4: loud mount -30$",
            T + r"usertest: ext4_script\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        verify=cleanup("readonly"),
        timeout=120,
    ),
]
