"""Shared pieces of the real-peer tests: test data, the standard tools and
the host-built drivers (build/host/tests/peers/peer_*)."""
import os
import random
import subprocess


def make_data(n, seed):
    """Deterministic data that compresses the way real files do: text-like
    runs, repeats at many distances, zero runs and incompressible stretches."""
    rnd = random.Random(seed)
    words = [b"kernel ", b"block ", b"initramfs ", b"the ", b"of ", b"cpio ", b"archive\n",
             b"decompress ", b"0123456789 ", b"zero "]
    out = bytearray()
    while len(out) < n:
        kind = rnd.randrange(8)
        length = 1 + rnd.randrange(300)
        if kind < 4:
            out += rnd.choice(words)
        elif kind == 4:
            out += bytes(length)
        elif kind == 5 and len(out) > 10:
            start = len(out) - 1 - rnd.randrange(len(out))
            for i in range(length):
                out.append(out[start + i])
        else:
            out += rnd.randbytes(length // 4 + 1)
    return bytes(out[:n])


class ToolError(Exception):
    pass


def pipe(cmd, data=b"", cwd=None):
    """Run a command with data on stdin; its stdout, or ToolError with its
    status and stderr when it fails."""
    proc = subprocess.run(cmd, input=data, capture_output=True, cwd=cwd)
    if proc.returncode != 0:
        raise ToolError("%s: status %d: %s" % (" ".join(cmd), proc.returncode,
                                              proc.stderr.decode(errors="replace").strip()[-300:]))
    return proc.stdout


def run_driver(cmd, data=b""):
    """A driver's exit status, stdout and stderr (text)."""
    proc = subprocess.run(cmd, input=data, capture_output=True)
    return proc.returncode, proc.stdout, proc.stderr.decode(errors="replace")


def driver(ctx, name):
    path = os.path.join(ctx["host"], "tests", "peers", "peer_" + name)
    if not os.path.exists(path):
        raise ToolError("%s not built (make host-tests)" % path)
    return path


def check(name, fn):
    """One test: fn returns None or a failure message; an exception fails it."""
    try:
        return name, fn()
    except (ToolError, OSError, ValueError) as e:
        return name, str(e)
