"""Initial RAM file systems written by GNU cpio -H newc, plain and compressed
by gzip, bzip2, lzma, xz, lzop, lz4 -l and zstd, and archives
concatenated with zero padding, unpacked on the board: a checker program in
the archive reports every path (type, mode, owner, links, size, times,
device numbers, contents or link target) and the report must match the
tree. An old-format ("070707") archive and one whose member name lacks its
zero byte are refused and kept as /initrd.image."""
import os
import re
import shutil
import struct
import subprocess
import tempfile

from peerlib import check, make_data, pipe

MTIME_DIR = 1500000000
MTIME_FILE = 1600000000
LINE = re.compile(r"^\[ *\d+\.\d+\] (.*)$")

COMPRESSORS = {
    "plain": None,
    "gzip": ["gzip", "-9", "-c"],
    "bzip2": ["bzip2", "-c"],
    "lzma": ["xz", "--format=lzma", "-c"],
    "xz": ["xz", "-c"],
    "lzop": ["lzop", "-c"],
    "lz4": ["lz4", "-l", "-c"],
    "zstd": ["zstd", "-19", "-q", "-c"],
}


def make_tree(root, ctx):
    """The tree to archive and the paths to check, in archive order."""
    paths = []

    def add(rel):
        paths.append(rel)
        return os.path.join(root, rel)

    for d in ("usertest", "usertest/arm", "dir", "dir/sub", "dev"):
        os.mkdir(add(d), 0o755)
    os.chmod(os.path.join(root, "dir/sub"), 0o750)
    shutil.copy(os.path.join(ctx["arm"], "usertest", "arm", "initramfs_check"), add("usertest/arm/initramfs_check"))
    os.chmod(os.path.join(root, "usertest/arm/initramfs_check"), 0o755)
    files = {"dir/text": make_data(5000, 1), "dir/sub/big": make_data(70000, 2), "dir/empty": b"",
             "odd mode": b"x" * 17}
    for rel, data in files.items():
        with open(add(rel), "wb") as f:
            f.write(data)
    os.chmod(os.path.join(root, "odd mode"), 0o4711)
    os.chown(os.path.join(root, "dir/text"), 1000, 100)
    os.link(os.path.join(root, "dir/text"), add("dir/sub/hardlink"))
    os.symlink("../text", add("dir/sub/symlink"))
    if os.geteuid() == 0:
        os.mknod(add("dev/node"), 0o20640, os.makedev(4, 65))
        os.mknod(add("dev/blk"), 0o60600, os.makedev(259, 300))
        os.mkfifo(add("dev/fifo"), 0o644)
    for rel in paths:
        full = os.path.join(root, rel)
        if not os.path.isdir(full) or os.path.islink(full):
            os.utime(full, (MTIME_FILE, MTIME_FILE), follow_symlinks=False)
    for rel in reversed(paths):
        full = os.path.join(root, rel)
        if os.path.isdir(full) and not os.path.islink(full):
            os.utime(full, (MTIME_DIR, MTIME_DIR))
    return paths


def encode_dev(rdev):
    """The 32-bit device encoding the board reports."""
    major, minor = os.major(rdev), os.minor(rdev)
    return (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12)


def expected(root, paths):
    want = {}
    for rel in paths:
        full = os.path.join(root, rel)
        st = os.lstat(full)
        entry = {"mode": "%o" % st.st_mode, "uid": str(st.st_uid), "gid": str(st.st_gid),
                 "nlink": str(st.st_nlink), "mtime": str(int(st.st_mtime))}
        if os.path.islink(full):
            entry["link"] = os.readlink(full)
        elif os.path.isfile(full):
            entry["size"] = str(st.st_size)
            s = 0
            with open(full, "rb") as f:
                for b in f.read():
                    s = (s * 31 + b) & 0xffffffff
            entry["sum"] = "%x" % s
        elif not os.path.isdir(full):
            entry["rdev"] = "%x" % encode_dev(st.st_rdev)
        want["/" + rel] = entry
    return want


def cpio(root, paths, fmt="newc"):
    return pipe(["cpio", "-o", "-H", fmt, "--quiet"], ("\n".join(paths) + "\n").encode(), cwd=root)


def boot(ctx, initrd, append="usertest=initramfs_check.arm"):
    with tempfile.TemporaryDirectory(prefix="norix-peer-") as tmp:
        image = os.path.join(tmp, "initrd")
        with open(image, "wb") as f:
            f.write(initrd)
        log = os.path.join(tmp, "console.log")
        subprocess.run([os.path.join(ctx["top"], "tools", "run-norix"),
                        "--image", os.path.join(ctx["arm"], "Image"),
                        "--stub", os.path.join(ctx["arm"], "bootstub.bin"),
                        "--initrd", image, "--append", "earlycon " + append, "--timeout", "90",
                        "--until", "usertest: done", "--log", log],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace").replace("\r", "")
    return [m.group(1) for m in map(LINE.match, text.split("\n")) if m]


def compare(lines, want):
    got = {}
    for line in lines:
        if line.startswith("initramfs: /"):
            fields = line[len("initramfs: "):].split(" ")
            # The path may hold blanks: fields start at the first "mode=".
            i = next((k for k, f in enumerate(fields) if f.startswith("mode=")), len(fields))
            got[" ".join(fields[:i])] = dict(f.split("=", 1) for f in fields[i:] if "=" in f)
    if not got:
        return "no report from the board: " + " | ".join(lines[-5:])
    for path, entry in want.items():
        if path not in got:
            return "%s: not unpacked" % path
        for key, value in entry.items():
            if got[path].get(key) != value:
                return "%s: %s is %s, want %s" % (path, key, got[path].get(key), value)
    if got["/dir/text"]["ino"] != got["/dir/sub/hardlink"]["ino"]:
        return "the hard link is a copy"
    return None


def run(ctx):
    results = []
    with tempfile.TemporaryDirectory(prefix="peer-initramfs-") as root:
        paths = make_tree(root, ctx)
        with open(os.path.join(root, "initramfs.manifest"), "w") as f:
            f.write("\n".join("/" + p for p in paths) + "\n")
        want = expected(root, paths)
        archive = cpio(root, paths + ["initramfs.manifest"])

        for name, cmd in COMPRESSORS.items():
            data = archive if cmd is None else pipe(cmd, archive)
            results.append(check("initramfs-" + name, lambda data=data: compare(boot(ctx, data), want)))

        # A compressed archive, zero padding, then a plain one: both count.
        first = [p for p in paths if p != "dir/empty"]
        second = pipe(["gzip", "-c"], cpio(root, first + ["initramfs.manifest"]))
        joined = second + bytes(512 + 3) + bytes(-(len(second) + 515) % 4) + cpio(root, ["dir", "dir/empty"])
        results.append(check("initramfs-concatenated", lambda: compare(boot(ctx, joined), want)))

        # An xz archive whose dictionary wraps, padding, a zstd archive without
        # a checksum, then zero padding to the end.
        def padded(data):
            return data + bytes(-len(data) % 4 + 8)
        first_xz = pipe(["xz", "-c", "--check=crc32", "--lzma2=preset=6,dict=16KiB"],
                        cpio(root, first + ["initramfs.manifest"]))
        rest_zstd = pipe(["zstd", "-3", "-q", "-c", "--no-check"], cpio(root, ["dir", "dir/empty"]))
        xz_zstd = padded(first_xz) + padded(rest_zstd) + bytes(512)
        results.append(check("initramfs-concatenated-xz-zstd", lambda: compare(boot(ctx, xz_zstd), want)))

        def refused(data, reason):
            lines = boot(ctx, data, "usertest=initramfs_check.arm")
            want_line = "rootfs image is not initramfs (%s); looks like an initrd" % reason
            if want_line not in lines:
                return "no %r: %s" % (want_line, " | ".join(lines[-4:]))
            if not any("/initrd.image" in l or 'no program "initramfs_check.arm"' in l for l in lines):
                return "the archive's programs ran"
            return None

        odc = cpio(root, paths, "odc")
        results.append(check("initramfs-070707",
                             lambda: refused(odc, "incorrect cpio method used: use -H newc option")))

        # A member whose name runs to namesize without its zero byte stops
        # the unpacking with an error.
        name = b"dir/unterminated"
        bad = b"070701" + b"".join(b"%08x" % v for v in (1, 0o100644, 0, 0, 1, MTIME_FILE, 4, 0, 0, 0, 0,
                                                            len(name), 0))
        bad += name + bytes(-(110 + len(name)) % 4) + b"data"
        bad += cpio(root, paths + ["initramfs.manifest"])
        results.append(check("initramfs-name-without-zero",
                             lambda: refused(bad, "name without its terminating zero byte")))
    return results
