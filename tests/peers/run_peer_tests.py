#!/usr/bin/env python3
"""Real-peer tests: formats and protocols checked against standard tools.

Each test module in this directory (test_*.py) defines run(ctx) returning a
list of (name, failure message or None); ctx holds the source tree ("top")
and the build directories ("arm", "host"). The modules drive the kernel's
code through small host-built drivers (tests/peers/drivers, built with the
host tests) or the booted image, and compare with what the standard tool
says. The runner prints one line per test, the module it came from, and
"peers: N passed, N failed"; a run in which no test ran fails.
"""
import glob
import importlib.util
import os
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)


def main():
    ctx = {"top": TOP, "arm": os.path.join(TOP, "build", "arm"), "host": os.path.join(TOP, "build", "host")}
    passed = failed = 0
    modules = sorted(glob.glob(os.path.join(HERE, "test_*.py")))
    for path in modules:
        name = os.path.basename(path)[:-3]
        try:
            loader_spec = importlib.util.spec_from_file_location(name, path)
            mod = importlib.util.module_from_spec(loader_spec)
            loader_spec.loader.exec_module(mod)
            results = mod.run(ctx)
        except Exception:  # a broken module is a failure, not the end of the run
            failed += 1
            print("FAIL %s: %s" % (name, traceback.format_exc().strip().splitlines()[-1]))
            continue
        for test, failure in results:
            if failure:
                failed += 1
                print("FAIL %s: %s: %s" % (name, test, failure))
            else:
                passed += 1
                print("ok   %s: %s" % (name, test))
        sys.stdout.flush()
    if passed + failed == 0:
        print("peers: no test ran (%d modules)" % len(modules))
    print("peers: %d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed or passed == 0 else 0)


if __name__ == "__main__":
    main()
