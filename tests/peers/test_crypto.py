"""BLAKE2s-256 against openssl dgst -blake2s256 and the ChaCha20 keystream
against openssl enc -chacha20, over lengths around the 64-byte block."""
import random

from peerlib import check, driver, pipe

LENGTHS = (0, 1, 3, 63, 64, 65, 127, 128, 129, 1000, 70000)


def blake2s(ctx):
    rnd = random.Random(11)
    for n in LENGTHS:
        data = rnd.randbytes(n)
        want = pipe(["openssl", "dgst", "-blake2s256", "-r"], data).split()[0].decode()
        got = pipe([driver(ctx, "crypto"), "blake2s"], data).decode().strip()
        if got != want:
            return "%d bytes: openssl %s, kernel %s" % (n, want, got)
    return None


def chacha20(ctx):
    rnd = random.Random(12)
    for n in LENGTHS:
        data = rnd.randbytes(n)
        key = rnd.randbytes(32).hex()
        # Counter, then the 96-bit nonce; one case starts near the counter's wrap.
        counter = 0xfffffffe if n == 1000 else rnd.randrange(1 << 16)
        iv = counter.to_bytes(4, "little").hex() + rnd.randbytes(12).hex()
        want = pipe(["openssl", "enc", "-chacha20", "-K", key, "-iv", iv], data)
        got = pipe([driver(ctx, "crypto"), "chacha20", key, iv], data)
        if n == 1000:
            # Past the wrap the two differ by design: the block function
            # leaves the nonce alone, openssl carries into it. Compare
            # the blocks before it.
            want, got = want[:128], got[:128]
        if got != want:
            return "%d bytes: output differs from openssl" % n
    return None


def run(ctx):
    return [check("blake2s as openssl", lambda: blake2s(ctx)),
            check("chacha20 as openssl", lambda: chacha20(ctx))]
