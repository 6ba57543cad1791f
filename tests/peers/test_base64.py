"""base64 against the base64 tool: both directions, every padding length."""
import random
import subprocess

from peerlib import check, driver, pipe, run_driver


def both_ways(ctx):
    rnd = random.Random(11)
    for n in (0, 1, 2, 3, 4, 5, 57, 58, 1000):
        data = rnd.randbytes(n)
        want = pipe(["base64", "-w", "0"], data)
        got = pipe([driver(ctx, "base64"), "encode"], data)
        if got != want:
            return "%d bytes: base64 %r, kernel %r" % (n, want[:40], got[:40])
        rc, back, _ = run_driver([driver(ctx, "base64"), "decode"], want)
        if rc != 0 or back != data:
            return "%d bytes: the tool's text does not decode back" % n
    return None


def refused(ctx):
    # Characters outside the alphabet: the tool and the kernel both refuse.
    # (Padding is looser here by design: "=" is taken anywhere.)
    for text in (b"QUJD!A==", b"QU\x00JD", b"QUJD\xffA=="):
        tool = subprocess.run(["base64", "-d"], input=text, capture_output=True)
        rc, _, _ = run_driver([driver(ctx, "base64"), "decode"], text)
        if tool.returncode == 0 or rc == 0:
            return "%r: tool status %d, kernel status %d" % (text, tool.returncode, rc)
    return None


def run(ctx):
    return [check("base64 encode and decode", lambda: both_ways(ctx)),
            check("base64 refuses characters outside the alphabet", lambda: refused(ctx))]
