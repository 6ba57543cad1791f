"""CRCs against the standard implementations: the POSIX checksum against
cksum, CRC-32 against zlib (through Python's binascii)."""
import binascii
import random

from peerlib import check, driver, pipe


def cases():
    rnd = random.Random(3)
    yield b"123456789"
    yield b""
    for n in (1, 3, 300, 70000):
        yield rnd.randbytes(n)


def kernel_crcs(ctx, data):
    out = pipe([driver(ctx, "crc")], data).decode()
    return dict(line.split() for line in out.splitlines())


def against_cksum(ctx):
    for data in cases():
        want = pipe(["cksum"], data).split()[0].decode()
        got = kernel_crcs(ctx, data)["cksum"]
        if got != want:
            return "%d bytes: cksum %s, kernel %s" % (len(data), want, got)
    return None


def against_zlib(ctx):
    for data in cases():
        want = "%08x" % binascii.crc32(data)
        got = kernel_crcs(ctx, data)["crc32"]
        if got != want:
            return "%d bytes: zlib %s, kernel %s" % (len(data), want, got)
    return None


def run(ctx):
    return [check("crc32_be as cksum", lambda: against_cksum(ctx)),
            check("crc32_le as zlib crc32", lambda: against_zlib(ctx))]
