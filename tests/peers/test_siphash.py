"""SipHash-2-4 against openssl's SIPHASH MAC: every message length from 0
to 63 under the published test key, and a few random keys and lengths, at
every alignment."""
import random

from peerlib import check, driver, pipe

TEST_KEY = "000102030405060708090a0b0c0d0e0f"


def openssl(key, data):
    out = pipe(["openssl", "mac", "-macopt", "hexkey:" + key, "-macopt", "size:8", "SIPHASH"], data)
    return out.decode().strip().lower()


def compare(ctx, key, data):
    want = openssl(key, data)
    got = pipe([driver(ctx, "siphash"), key], data).decode().split()
    if got != [want] * 4:
        return "%d bytes, key %s: openssl %s, kernel %s" % (len(data), key, want, got)
    return None


def published_key(ctx):
    msg = bytes(range(64))
    for n in range(64):
        failure = compare(ctx, TEST_KEY, msg[:n])
        if failure:
            return failure
    return None


def random_keys(ctx):
    rnd = random.Random(5)
    for n in (7, 8, 9, 255, 256, 1000):
        failure = compare(ctx, rnd.randbytes(16).hex(), rnd.randbytes(n))
        if failure:
            return failure
    return None


def run(ctx):
    return [check("siphash published key, lengths 0-63", lambda: published_key(ctx)),
            check("siphash random keys", lambda: random_keys(ctx))]
