#!/usr/bin/env python3
"""Real-peer tests: formats and protocols checked against standard tools.

Each test module in this directory (test_*.py) defines run(ctx) returning a
list of (name, failure message or None). Modules arrive with the formats and
protocols they check; the runner reports "N passed, N failed".
"""
import glob
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def main():
    ctx = {"top": TOP, "arm": os.path.join(TOP, "build", "arm"), "host": os.path.join(TOP, "build", "host")}
    passed = failed = 0
    for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
        loader_spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(loader_spec)
        loader_spec.loader.exec_module(mod)
        for name, failure in mod.run(ctx):
            if failure:
                failed += 1
                print("FAIL %s: %s" % (name, failure))
            else:
                passed += 1
                print("ok   %s" % name)
    print("peers: %d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
