"""Counted bench rows: instructions the guest executes for a piece of work,
counted by a TCG plugin of our own (tools/insn-count), not by the guest's
cycle counter, which under -icount also runs while the CPU waits for a device.

A row is a busybox shell command line, run in a boot whose /init does
nothing else, with a disk image and a divisor. Each row boots twice: once
doing the work N times and once 2N times; the difference of the two totals,
divided by N and by the row's divisor, is the row's figure, so the boot,
the row's set-up and the power-off cancel out.

    Row("dd 1 MiB reads of vda (per MiB)",
        "dd if=/dev/vda of=/dev/null bs=1M count={n}", n=16, budget=300000)

A command holding "{n}" is run once with {n} replaced by N (then 2N);
otherwise it is run N (then 2N) times in a shell loop, and divisor says how
many units one run does (e.g. 64 for a dd of 64 MiB counted per MiB).
setup runs once before the counted work in both boots. disk is the size of
a blank (sparse) image in bytes, a function of a scratch directory that
returns a --drive argument of tools/run-norix (a path with options), or
None. The user programs of tests/user are in the archive too, as
/usertest/arm/NAME and /usertest/thumb/NAME, and take arguments when run
from the command.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PLUGIN = os.path.join(TOP, "build", "insn_count.so")
BUSYBOX = os.path.join(TOP, "build", "deps", "busybox", "bin", "busybox")
USERTEST_ARCHIVE = os.path.join(TOP, "build", "arm", "usertest.cpio")
APPLETS = ("sh", "mount", "mkdir", "echo", "cat", "dd", "sync", "poweroff", "true", "seq", "rm", "cp", "ls",
           "head", "tail", "sleep", "losetup", "mknod", "md5sum", "find", "stat", "touch", "umount")
DONE = "bench-count: done"
FAILED = "bench-count: failed"


class Row:
    def __init__(self, name, command, n=8, divisor=1, budget=None, disk=None, setup="", smp=1, mem="256M",
                 append="", timeout=600):
        self.name, self.command, self.n, self.divisor = name, command, n, divisor
        self.budget, self.disk, self.setup, self.smp, self.mem = budget, disk, setup, smp, mem
        self.append, self.timeout = append, timeout


def init_script(row, n):
    if "{n}" in row.command:
        work = row.command.replace("{n}", str(n))
    else:
        work = "i=0\nwhile [ $i -lt %d ]; do\n%s\ni=$((i + 1))\ndone" % (n, row.command)
    return "\n".join([
        "#!/bin/sh",
        "export PATH=/bin",
        "mount -t proc proc /proc",
        "mount -t sysfs sysfs /sys",
        "mount -t devtmpfs devtmpfs /dev",
        row.setup or "true",
        "( %s ) || echo %s" % (work, FAILED),
        "echo %s" % DONE,
        "poweroff -f",
        ""])


def archive(row, n, tmp):
    sys.path.insert(0, HERE)
    import mkcpio
    init = os.path.join(tmp, "init")
    with open(init, "w") as f:
        f.write(init_script(row, n))
    members = ["dir:%s:755" % d for d in ("bin", "proc", "sys", "dev", "tmp")]
    members += ["file:bin/busybox:755:" + BUSYBOX, "file:init:755:" + init]
    members += ["symlink:bin/%s:busybox" % a for a in APPLETS]
    with open(USERTEST_ARCHIVE, "rb") as f:
        data = f.read()
    path = os.path.join(tmp, "bench.cpio")
    with open(path, "wb") as f:
        f.write(data + mkcpio.build(members))
    return path


def drive(row, tmp):
    if row.disk is None:
        return []
    if callable(row.disk):
        return ["--drive", row.disk(tmp)]
    path = os.path.join(tmp, "disk.img")
    with open(path, "wb") as f:
        f.truncate(row.disk)
    return ["--drive", path]


def count_once(row, n, profiler=None):
    """Total guest instructions of one boot doing the work n times; the
    console output with it for a failure's report. With a profiler (the
    guest profiler's plugin), its per-block lines instead of the total."""
    with tempfile.TemporaryDirectory(prefix="norix-count-") as tmp:
        out_file = os.path.join(tmp, "count")
        cmd = [os.path.join(HERE, "run-norix"), "--append", ("earlycon " + row.append).strip(),
               "--initrd", archive(row, n, tmp), "--smp", str(row.smp), "--mem", row.mem,
               "--timeout", str(row.timeout),
               "--qemu-arg=-icount", "--qemu-arg=shift=0",
               "--qemu-arg=-plugin", "--qemu-arg=%s,arg=out=%s" % (profiler or PLUGIN, out_file)] + drive(row, tmp)
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout.decode(errors="replace")
        if DONE not in out or FAILED in out or not os.path.exists(out_file):
            return None, out
        with open(out_file) as f:
            return (f.readlines() if profiler else int(f.read())), out


def measure(row):
    """The row's figure: instructions per unit of work, or None with the
    console output of the boot that failed."""
    once, out = count_once(row, row.n)
    if once is None:
        return None, out
    twice, out = count_once(row, 2 * row.n)
    if twice is None:
        return None, out
    return max(twice - once, 0) // (row.n * row.divisor), ""


def profile(row, profiler, out_path):
    """Writes the guest profile of the row's 2N boot less its N boot (the
    N boot's blocks with negated runs), for the guest profiler's report:
    where the instructions of N units of work go. Returns None, or the
    console output of a boot that failed."""
    once, out = count_once(row, row.n, profiler)
    if once is None:
        return out
    twice, out = count_once(row, 2 * row.n, profiler)
    if twice is None:
        return out
    with open(out_path, "w") as f:
        f.writelines(twice)
        for line in once:
            va, insns, runs = line.split()
            f.write("%s %s -%s\n" % (va, insns, runs))
    return None


def check_plugin():
    if not os.path.exists(PLUGIN):
        sys.exit("bench: %s is missing: build it with `make bench` (the host compiler builds "
                 "tools/insn-count/insn_count.c)" % PLUGIN)
    for path, what in ((BUSYBOX, "busybox (scripts/setup.sh)"), (USERTEST_ARCHIVE, "the user programs (make image)")):
        if not os.path.exists(path):
            sys.exit("bench: %s is missing: %s" % (path, what))


def run_rows(rows, jobs=3, pattern=None):
    """Measure the rows (those whose name matches the pattern), jobs boots at
    a time; yields (row, figure or None, failure output) in the rows' order."""
    check_plugin()
    if pattern:
        rows = [r for r in rows if re.search(pattern, r.name)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for row, (figure, out) in zip(rows, pool.map(measure, rows)):
            yield row, figure, out
