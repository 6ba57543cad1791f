"""The built-in hashes of the crypto API in /proc/crypto and the journal's
statistics directory, read with busybox."""
import os
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def busybox_initrd(build):
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "cat", "mkdir", "mount", "grep", "sed", "tail", "test")]
    data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + links)
    out = os.path.join(build, "jbd2_proc.cpio")
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


CASES = [
    BootCase(
        name="jbd2-proc-crypto",
        cmdline="earlycon usertest=jbd2_proc.thumb",
        mem="256M",
        initrd=busybox_initrd,
        expect=[
            T + r"crypto: name         : crc32c$",
            T + r"crypto: driver       : crc32c-generic$",
            T + r"crypto: module       : kernel$",
            T + r"crypto: priority     : 100$",
            T + r"crypto: refcnt       : \d+$",
            T + r"crypto: selftest     : passed$",
            T + r"crypto: internal     : no$",
            T + r"crypto: type         : shash$",
            T + r"crypto: blocksize    : 1$",
            T + r"crypto: digestsize   : 4$",
            T + r"crypto: driver       : md5-generic$",
            T + r"crypto: driver       : sha1-generic$",
            T + r"crypto: driver       : sha224-generic$",
            T + r"crypto: driver       : sha256-generic$",
            T + r"jbd2 stats directory present$",
            T + r"usertest: jbd2_proc\.thumb: status 0x0000, exit 0$",
        ],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
]
