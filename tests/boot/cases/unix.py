"""Unix-domain sockets from user space: the table of socket calls (pairs,
names, backlog 0, descriptors and credentials, the out-of-band byte, the
collector, a peer's close, charges), and busybox's syslogd and logger over
/dev/log."""
import os
import sys
import tempfile

from bootcase import BootCase

T = r"^\[ *\d+\.\d{6}\] "
NEVER = [r"kernel BUG", r"Kernel panic", r"Unable to handle", r"WARNING:", r"Oops", r"BUG:"]
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def passed(name):
    return [T + r"usertest: %s\.%s: status 0x0000, exit 0$" % (name, mode) for mode in ("arm", "thumb")]


def busybox_initrd(build):
    """The test programs' archive followed by /bin/busybox with links for
    the applets the syslog check runs."""
    sys.path.insert(0, os.path.join(TOP, "tools"))
    import mkcpio
    busybox = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
    with open(os.path.join(build, "usertest.cpio"), "rb") as f:
        data = f.read()
    links = ["symlink:bin/%s:busybox" % name for name in ("sh", "mkdir", "sleep", "grep", "kill", "syslogd", "mount",
                                                          "logger", "cat", "head")]
    data += mkcpio.build(["dir:bin:755", "file:bin/busybox:755:" + busybox] + links)
    out = os.path.join(build, "unix_syslog.cpio")
    with tempfile.NamedTemporaryFile("wb", dir=build, delete=False) as f:
        f.write(data)
    os.replace(f.name, out)
    return out


CASES = [
    BootCase(
        name="unix-calls",
        cmdline="earlycon usertest=unix_calls",
        smp_both=True,
        expect=[T + r"NET: Registered PF_UNIX/PF_LOCAL protocol family$"] + passed("unix_calls"),
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
    BootCase(
        name="unix-syslog",
        cmdline="earlycon usertest=unix_syslog.arm",
        smp=2,
        initrd=busybox_initrd,
        expect=[T + r".*hello$", T + r"max_dgram_qlen: 10$",
                T + r"sk       RefCnt Type Proto  Iface R Rmem   User   Inode$",
                T + r"usertest: unix_syslog\.arm: status 0x0000, exit 0$"],
        forbid=NEVER,
        until="usertest: done",
        timeout=120,
    ),
]
