"""CRC-32 (the non-reflected form) against cksum, whose POSIX checksum is
built on it. (The reflected CRC-32 is checked against zlib in the host
tests.)"""
import random

from peerlib import check, driver, pipe


def against_cksum(ctx):
    rnd = random.Random(3)
    for data in [b"123456789", b""] + [rnd.randbytes(n) for n in (1, 3, 255, 256, 300, 70000)]:
        want = pipe(["cksum"], data).split()[0].decode()
        got = pipe([driver(ctx, "crc")], data).decode().strip()
        if got != want:
            return "%d bytes: cksum %s, kernel %s" % (len(data), want, got)
    return None


def run(ctx):
    return [check("crc32_be as cksum", lambda: against_cksum(ctx))]
