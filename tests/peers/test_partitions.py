"""Partition tables written by sfdisk and sgdisk, read back by the kernel's
MBR and GPT parsers: the partitions, their starts, sizes, identifiers and
names must be the ones the tools report."""
import json
import os
import shutil
import subprocess
import tempfile

from peerlib import ToolError, check, driver, pipe

MIB = 1 << 20


def image(tmp, name, size):
    path = os.path.join(tmp, name)
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def scan(ctx, path):
    with open(path, "rb") as f:
        out = pipe([driver(ctx, "partitions")], f.read()).decode()
    lines = out.splitlines()
    report = lines[0] if lines else ""
    parts = {}
    for line in lines[1:]:
        if line.startswith("GPT") or not line[:1].isdigit():
            continue
        n, start, size, uuid, name = line.split(" ", 4)
        parts[int(n)] = (int(start), int(size), uuid, name)
    return report, parts


def tool_table(path):
    return json.loads(pipe(["sfdisk", "-J", path]))["partitiontable"]


def mbr_extended(ctx):
    with tempfile.TemporaryDirectory() as tmp:
        img = image(tmp, "d", 64 * MIB)
        pipe(["sfdisk", "-q", img], b"label: dos\nlabel-id: 0x4e6f7269\n,16MiB\n,16MiB\n,,E\n,8MiB\n,,\n")
        report, parts = scan(ctx, img)
        if report != " vda: vda1 vda2 vda3 < vda5 vda6 >":
            return "report %r" % report
        table = tool_table(img)
        want = {}
        for p in table["partitions"]:
            n = int(p["node"][len(img):])
            extended = p["type"] in ("5", "f", "85")
            want[n] = (p["start"], 2 if extended else p["size"], None if extended else "4e6f7269-%02x" % n)
        got = {n: (s, z, None if u == "-" else u) for n, (s, z, u, _) in parts.items()}
        if got != want:
            return "sfdisk %s, kernel %s" % (want, got)
    return None


def gpt_table(ctx):
    """Numbered by entry, with a gap; identifiers and names as sfdisk reads them."""
    if not shutil.which("sgdisk"):
        return "sgdisk missing (scripts/setup.sh installs gdisk)"
    with tempfile.TemporaryDirectory() as tmp:
        img = image(tmp, "d", 64 * MIB)
        pipe(["sgdisk", "-o", "-n", "1:2048:+16M", "-c", "1:root fs", "-n", "2:0:+16M",
              "-n", "4:0:+1M", "-c", "4:spare", img])
        report, parts = scan(ctx, img)
        table = tool_table(img)
        want = {}
        for p in table["partitions"]:
            n = int(p["node"][len(img):])
            want[n] = (p["start"], p["size"], p["uuid"].lower(), p.get("name") or "-")
        if report != " vda:" + "".join(" vda%d" % n for n in sorted(want)):
            return "report %r for %s" % (report, sorted(want))
        if parts != want:
            return "sfdisk %s, kernel %s" % (want, parts)
    return None


def damaged_gpt(ctx):
    """A wrong primary header CRC leaves no partitions; a disk grown behind
    the table is still read, with the warnings."""
    if not shutil.which("sgdisk"):
        return "sgdisk missing (scripts/setup.sh installs gdisk)"
    with tempfile.TemporaryDirectory() as tmp:
        img = image(tmp, "d", 64 * MIB)
        pipe(["sgdisk", "-o", "-n", "1:2048:+16M", "-n", "2:0:+16M", img])
        with open(img, "r+b") as f:
            f.truncate(65 * MIB)
        out = pipe([driver(ctx, "partitions")], open(img, "rb").read()).decode()
        for line in ("GPT:Primary header thinks Alt. header is not at the end of the disk.",
                     "GPT:131071 != 133119", "GPT:Alternate GPT header not at the end of the disk.",
                     "GPT: Use GNU Parted to correct GPT errors.", " vda: vda1 vda2"):
            if line not in out:
                return "missing %r in %r" % (line, out)
        with open(img, "r+b") as f:
            f.seek(512 + 16)
            crc = f.read(1)
            f.seek(512 + 16)
            f.write(bytes([crc[0] ^ 1]))
        report, parts = scan(ctx, img)
        if parts or report:
            return "bad primary CRC: %r %s" % (report, parts)
    return None


def run(ctx):
    return [
        check("MBR with logical partitions as sfdisk writes them", lambda: mbr_extended(ctx)),
        check("GPT as sgdisk writes it", lambda: gpt_table(ctx)),
        check("GPT damaged or behind a grown disk", lambda: damaged_gpt(ctx)),
    ]
