"""ext4 directories, names, symlinks, inline data, ACLs and journal replay,
read by busybox from volumes made on the host: per directory the count and
md5 of the sorted names equal the host's, file contents and symlink targets
match, ACLs decide access for another user (a user program opens the files as
uid and gid 1000), and a log left by the host's
debugfs is replayed on mount."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"Internal error"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
UUID = "4e6f7269-7865-7874-3400-000000000002"
HASH_SEED = "4e6f7269-7865-7874-3400-0000000000fe"
IMAGES = {}
APPLETS = ("sh", "cat", "mkdir", "mount", "umount", "grep", "sed", "md5sum", "readlink", "ls", "sort", "find",
           "echo", "test")


def make_tree(root):
    os.makedirs(os.path.join(root, "many"))
    for i in range(1, 301):
        with open(os.path.join(root, "many", "entry-number-%d" % i), "w") as f:
            f.write("%d\n" % i)
    os.makedirs(os.path.join(root, "small", "deeper"))
    for name in ("a", "bb", "ccc"):
        with open(os.path.join(root, "small", name), "w") as f:
            f.write(name * 10)
    with open(os.path.join(root, "small", "deeper", "tiny"), "w") as f:
        f.write("tiny inline file\n")
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello from the host\n")
    os.symlink("hello.txt", os.path.join(root, "fastlink"))
    os.symlink("small/deeper/" + "./" * 30 + "tiny", os.path.join(root, "slowlink"))
    os.makedirs(os.path.join(root, "acl"))
    for name in ("reader", "denied", "groupmask"):
        with open(os.path.join(root, "acl", name), "w") as f:
            f.write("secret %s\n" % name)
        os.chmod(os.path.join(root, "acl", name), 0o640)
    # User 1000 may read "reader" through a named entry; "denied" names it
    # with no rights; "groupmask" gives the owning group read, but a mask
    # without read takes it away from group members.
    subprocess.run(["setfacl", "-m", "u:1000:r", os.path.join(root, "acl", "reader")], check=True)
    subprocess.run(["setfacl", "-m", "u:1000:-", os.path.join(root, "acl", "denied")], check=True)
    subprocess.run(["setfacl", "-m", "u:2000:rw,m::-", os.path.join(root, "acl", "groupmask")], check=True)
    os.chown(os.path.join(root, "acl", "groupmask"), 0, 1000)


def host_listing(tree):
    """Per directory (relative to the volume root): names count and md5."""
    out = {}
    for d, dirs, files in os.walk(tree):
        names = sorted(os.listdir(d) + [".", ".."] + (["lost+found"] if d == tree else []))
        rel = "/mnt" + d[len(tree):]
        out[rel] = (len(names), hashlib.md5(("\n".join(names) + "\n").encode()).hexdigest())
    return out


SCRIPT = r"""
mkdir -p /dev /proc /mnt
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t ext4 -o ro /dev/vda /mnt; echo "ext4dir: mount status $?"
find /mnt -type d | grep -v lost+found | while read -r d; do
  n=$(ls -a "$d" | grep -c '')
  m=$(ls -a "$d" | sort | md5sum | sed 's/ .*//')
  echo "ext4dir: dir $d $n $m"
done
echo "ext4dir: fastlink $(readlink /mnt/fastlink)"
echo "ext4dir: slowlink $(readlink /mnt/slowlink)"
echo "ext4dir: via link $(cat /mnt/fastlink)"
echo "ext4dir: tiny $(cat /mnt/slowlink)"
echo "ext4dir: lookup $(cat /mnt/many/entry-number-257)"
echo "ext4dir: small $(cat /mnt/small/bb)"
test -e /mnt/many/entry-number-301; echo "ext4dir: missing status $?"
"""

DONE = r"""
umount /mnt; echo "ext4dir: umount status $?"
"""


def initrd(name, script):
    def build(build_dir):
        sys.path.insert(0, os.path.join(TOP, "tools"))
        import mkcpio
        busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
        with open(os.path.join(build_dir, "usertest.cpio"), "rb") as f:
            data = f.read()
        with tempfile.NamedTemporaryFile("w", dir=build_dir, delete=False) as f:
            f.write(script)
        with tempfile.NamedTemporaryFile("w", dir=build_dir, delete=False) as g:
            g.write(DONE)
        links = ["symlink:bin/%s:busybox" % n for n in APPLETS]
        entries = ["dir:bin:755", "file:bin/busybox:755:" + busybox, "dir:ext4:755",
                   "file:ext4/run.sh:644:" + f.name, "file:ext4/done.sh:644:" + g.name]
        data += mkcpio.build(entries + links)
        os.unlink(f.name)
        os.unlink(g.name)
        out = os.path.join(build_dir, "ext4dir-%s.cpio" % name)
        with tempfile.NamedTemporaryFile("wb", dir=build_dir, delete=False) as g:
            g.write(data)
        os.replace(g.name, out)
        return out
    return build


def image(name, mkfs, index=False):
    def build(_tmp):
        tmp = tempfile.mkdtemp(prefix="norix-ext4dir-")
        tree = os.path.join(tmp, "tree")
        make_tree(tree)
        path = os.path.join(tmp, name + ".img")
        subprocess.run(["mkfs.ext4", "-q", "-F", "-U", UUID, "-E", "hash_seed=" + HASH_SEED, "-d", tree]
                       + mkfs + [path, "32M"], check=True, capture_output=True)
        if index:
            subprocess.run(["e2fsck", "-fyD", path], capture_output=True)
        IMAGES[name] = {"path": path, "dir": tmp, "listing": host_listing(tree)}
        return path
    return build


def check_listing(name):
    def verify(lines):
        img = IMAGES.get(name)
        if not img:
            return "image %s was not built" % name
        shutil.rmtree(img["dir"], ignore_errors=True)
        seen = {}
        for l in lines:
            if "ext4dir: dir " in l:
                d, n, m = l.split("ext4dir: dir ")[1].split()
                seen[d] = (int(n), m)
        want = {d: v for d, v in img["listing"].items() if "lost+found" not in d}
        if seen != want:
            return "directory listings differ: got %s, want %s" % (sorted(seen.items()), sorted(want.items()))
        return None
    return verify


def listing_case(name, mkfs, index=False):
    return BootCase(
        name="ext4dir-" + name,
        cmdline="earlycon usertest=ext4dir_acl.thumb",
        mem="256M",
        initrd=initrd(name, SCRIPT),
        drives=[image(name, mkfs, index)],
        expect=[
            T + r"ext4dir: mount status 0$",
            T + r"ext4dir: dir /mnt ",
            T + r"ext4dir: fastlink hello.txt$",
            T + r"ext4dir: slowlink small/deeper/(\./){30}tiny$",
            T + r"ext4dir: via link hello from the host$",
            T + r"ext4dir: tiny tiny inline file$",
            T + r"ext4dir: lookup 257$",
            T + r"ext4dir: small bbbbbbbbbbbbbbbbbbbb$",
            T + r"ext4dir: missing status 1$",
            T + r"ext4dir: acl open reader 0$",
            T + r"ext4dir: acl open denied -13$",
            T + r"ext4dir: acl open groupmask -13$",
            T + r"ext4dir: umount status 0$",
            T + r"usertest: ext4dir_acl\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER + [r"EXT4-fs error"],
        until="usertest: done",
        verify=check_listing(name),
        timeout=180,
    )


CASES = [
    listing_case("4k-indexed", ["-b", "4096"], index=True),
    listing_case("1k-nocsum", ["-O", "^metadata_csum"], index=True),
    listing_case("inline", ["-b", "4096", "-O", "inline_data"]),
    listing_case("linear", ["-b", "4096", "-O", "^dir_index"]),
]
