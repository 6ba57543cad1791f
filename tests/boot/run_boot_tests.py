#!/usr/bin/env python3
"""Boot tests: boot the real image under QEMU and check what the console prints.

Each case (tests/boot/cases/*.py, a list CASES of BootCase) gives a command
line and other boot settings, the lines that must appear in order (regular
expressions, matched against one console line each) and the ones that must
not. A case stops as soon as its last expected line has been seen, or at its
time limit. On a failure the whole console output is printed.

A case marked smp_both runs twice, with one CPU and with two. Cases whose
console stays empty check the kernel's log buffer instead (read through
QEMU's monitor by the run tool), and may check monitor output such as the
CPU's registers; see tests/boot/bootcase.py for every setting.
"""
import argparse
import concurrent.futures
import dataclasses
import glob
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from bootcase import BootCase  # noqa: E402


def load_cases():
    cases = []
    for path in sorted(glob.glob(os.path.join(HERE, "cases", "*.py"))):
        loader_spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(loader_spec)
        loader_spec.loader.exec_module(mod)
        for case in mod.CASES:
            if case.smp_both:
                cases += [dataclasses.replace(case, name="%s-smp%d" % (case.name, n), smp=n, smp_both=False)
                          for n in (1, 2)]
            else:
                cases.append(case)
    return cases


def run_case(case, build):
    start = time.monotonic()
    failures, output = boot_and_check(case, build)
    return failures, output, time.monotonic() - start


def boot_and_check(case, build):
    with tempfile.TemporaryDirectory(prefix="norix-boot-") as tmp:
        log = os.path.join(tmp, "console.log")
        cmd = [os.path.join(TOP, "tools", "run-norix"),
               "--image", os.path.join(build, "Image"), "--stub", os.path.join(build, "bootstub.bin"),
               "--append", case.cmdline, "--mem", case.mem, "--smp", str(case.smp),
               "--timeout", str(case.timeout), "--log", log]
        if case.until:
            cmd += ["--until", case.until]
        if case.initrd:
            cmd += ["--initrd", case.initrd(build) if callable(case.initrd) else case.initrd]
        for edit in case.dt_edits:
            cmd += ["--dt-edit", edit]
        if case.no_stdout_path:
            cmd += ["--no-stdout-path"]
        if case.entry_mode != "svc":
            cmd += ["--entry-mode", case.entry_mode]
        for reg in ("r0", "r1", "r2", "load_offset"):
            if getattr(case, reg) is not None:
                cmd += ["--" + reg.replace("_", "-"), "0x%x" % getattr(case, reg)]
        if case.dtb_size:
            cmd += ["--dtb-size", case.dtb_size]
        for poke in case.dtb_pokes:
            cmd += ["--dtb-poke", poke]
        if case.read_log or case.until_log or case.log_expect or case.log_forbid:
            cmd += ["--read-log"]
        if case.until_log:
            cmd += ["--until-log", case.until_log]
        for c in case.monitor_cmds:
            cmd += ["--monitor-cmd", c]
        for name in case.symbols:
            cmd += ["--symbol", name]
        for drive in case.drives:
            cmd += ["--drive=" + (drive(tmp) if callable(drive) else drive)]
        if case.virtio_modern:
            cmd += ["--virtio-modern"]
        for arg in case.qemu_args:
            cmd += ["--qemu-arg=" + arg]
        for marker, text in case.typing:
            cmd += ["--type=%s=%s" % (marker, text)]
        for arg in case.run_args:
            cmd += [arg(tmp) if callable(arg) else arg]
        run = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(log, "rb") as f:
            output = f.read().decode("utf-8", "replace").replace("\r", "")
        if run.returncode not in (0, 124):
            output += "\nrun-norix failed (status %d): %s" % (run.returncode, run.stderr.decode(errors="replace"))
        return check(case, output, tmp), output


def split_output(output):
    """The console lines, and what the run tool appended after them: the log
    records, the monitor output and the symbol addresses."""
    parts = {"console": [], "log": [], "monitor": [], "symbols": {}}
    for line in output.split("\n"):
        for prefix, key in (("log| ", "log"), ("monitor| ", "monitor")):
            if line.startswith(prefix):
                parts[key].append(line[len(prefix):])
                break
        else:
            if line.startswith("symbol| "):
                name, addr = line[len("symbol| "):].split()
                parts["symbols"][name] = int(addr, 16)
            else:
                parts["console"].append(line)
    return parts


def expect_in_order(patterns, lines, what):
    pos = 0
    for pattern in patterns:
        rx = re.compile(pattern)
        for i in range(pos, len(lines)):
            if rx.search(lines[i]):
                pos = i + 1
                break
        else:
            return ["expected %s line not found (in order): %r" % (what, pattern)]
    return []


def forbidden(patterns, lines, what):
    failures = []
    for pattern in patterns:
        rx = re.compile(pattern)
        for line in lines:
            if rx.search(line):
                failures.append("forbidden %s line present: %r" % (what, line))
                break
    return failures


def forbidden_context(case, output, count=60):
    lines = split_output(output)["console"]
    patterns = [re.compile(p) for p in case.forbid]
    for i, line in enumerate(lines):
        if any(rx.search(line) for rx in patterns):
            return lines[max(0, i - 5):i + count]
    return []


def check(case, output, scratch=None):
    """Return a list of failure messages (empty when the case passed)."""
    parts = split_output(output)
    parts["scratch"] = scratch
    lines = parts["console"]
    failures = expect_in_order(case.expect, lines, "console")
    failures += forbidden(case.forbid, lines, "console")
    failures += expect_in_order(case.log_expect, parts["log"], "log")
    failures += forbidden(case.log_forbid, parts["log"], "log")
    failures += expect_in_order(case.monitor_expect, parts["monitor"], "monitor")
    if case.verify and not failures:
        failure = case.verify(lines)
        if failure:
            failures.append(failure)
    if case.verify_run and not failures:
        failure = case.verify_run(parts)
        if failure:
            failures.append(failure)
    return failures


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", default=os.path.join(TOP, "build", "arm"))
    p.add_argument("-k", help="run only the cases whose name contains this")
    p.add_argument("-j", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    args = p.parse_args()

    cases = [c for c in load_cases() if not args.k or args.k in c.name]
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.j) as pool:
        futures = {pool.submit(run_case, c, args.build): c for c in cases}
        for fut in concurrent.futures.as_completed(futures):
            case = futures[fut]
            failures, output, took = fut.result()
            if failures:
                failed += 1
                print("FAIL %s" % case.name)
                for f in failures:
                    print("  " + f)
                # CI keeps only the start of a long report: the lines after
                # the first forbidden one (an oops and its backtrace) come
                # first, the whole console after them.
                context = forbidden_context(case, output)
                if context:
                    print("  --- from the first forbidden line ---")
                    for line in context:
                        print("  | " + line)
                print("  --- console output ---")
                for line in output.split("\n"):
                    print("  | " + line)
            else:
                passed += 1
                print("ok   %s (%.1f s)" % (case.name, took))
            sys.stdout.flush()
    print("boot: %d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed or not cases else 0)


if __name__ == "__main__":
    main()
