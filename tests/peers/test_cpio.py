"""Early cpio lookup over newc archives written by cpio -H newc: members
found by path prefix in archive order, directories, links and missing names
passed over, long names cut."""
import os
import tempfile

from peerlib import check, driver, pipe

FILES = {
    "kernel/x86/microcode/A.bin": b"first",
    "kernel/x86/microcode/B.bin": b"second file",
    "top.txt": b"top",
    "kernel/a_name_well_past_eighteen_chars": b"long",
}
ORDER = ["empty", "link", "kernel", "kernel/x86", "kernel/x86/microcode", "kernel/x86/microcode/A.bin",
         "kernel/x86/microcode/B.bin", "top.txt", "kernel/a_name_well_past_eighteen_chars"]

def archive():
    with tempfile.TemporaryDirectory(prefix="peer-cpio-") as d:
        os.makedirs(os.path.join(d, "kernel/x86/microcode"))
        os.makedirs(os.path.join(d, "empty"))
        for path, data in FILES.items():
            with open(os.path.join(d, path), "wb") as f:
                f.write(data)
        os.symlink("top.txt", os.path.join(d, "link"))
        return pipe(["cpio", "-o", "-H", "newc", "--quiet"], ("\n".join(ORDER) + "\n").encode(), cwd=d)


def lookups(ctx):
    a = archive()
    want = {
        "kernel/x86/microcode/": ["A.bin 5 " + b"first".hex(), "B.bin 11 " + b"second file".hex()],
        "top.txt": ["- 3 " + b"top".hex()],
        "top": [".txt 3 " + b"top".hex()],
        # Names are cut to the 18 bytes the record holds.
        "kernel/a_": ["name_well_past_ei 4 " + b"long".hex()],
        "link": [],
        "empty": [],
        "nothere": [],
    }
    for path, members in want.items():
        got = pipe([driver(ctx, "cpio"), path], a).decode().splitlines()
        if got != members:
            return "%s: want %s, got %s" % (path, members, got)
    return None


def run(ctx):
    return [check("cpio newc lookups", lambda: lookups(ctx))]
