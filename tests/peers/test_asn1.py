"""The BER decoder on DER written by openssl (asn1parse -genconf): the
values put in come out of the decoder's actions, an absent optional element
is skipped, every truncation fails with -EBADMSG, a long SEQUENCE OF
(two-byte length form) is walked whole, and every registered OID encodes
as openssl encodes its dotted form."""
import os
import tempfile

from peerlib import check, driver, pipe

EBADMSG = 74


def der(conf):
    with tempfile.TemporaryDirectory(prefix="peer-asn1-") as d:
        with open(os.path.join(d, "conf"), "w") as f:
            f.write(conf)
        pipe(["openssl", "asn1parse", "-genconf", os.path.join(d, "conf"), "-noout", "-out", os.path.join(d, "der")])
        with open(os.path.join(d, "der"), "rb") as f:
            return f.read()


def decode(ctx, machine, data):
    lines = pipe([driver(ctx, "asn1"), machine], data).decode().splitlines()
    return int(lines[-1].split()[1]), [line.split() for line in lines[:-1]]


def oid_and_integer(ctx):
    data = der("asn1=SEQUENCE:top\n[top]\na=OID:2.5.4.3\nb=INTEGER:0x1234\n")
    rc, calls = decode(ctx, "oid-int", data)
    if rc != 0 or [c[3] if len(c) > 3 else c[2] for c in calls] != ["2.5.4.3", "1234"]:
        return "decoded %s (rc %d)" % (calls, rc)
    # Without the optional INTEGER the decoder skips it at the end of data.
    rc, calls = decode(ctx, "oid-int", der("asn1=SEQUENCE:top\n[top]\na=OID:1.2.840.113549.1.1.1\n"))
    if rc != 0 or [c[3] for c in calls] != ["1.2.840.113549.1.1.1"]:
        return "without the INTEGER: decoded %s (rc %d)" % (calls, rc)
    for cut in range(len(data)):
        rc, _ = decode(ctx, "oid-int", data[:cut])
        if rc != -EBADMSG:
            return "cut at %d: rc %d" % (cut, rc)
    return None


def long_sequence_of(ctx):
    values = [1000 + i for i in range(100)]
    conf = "asn1=SEQUENCE:s\n[s]\n" + "".join("i%d=INTEGER:%d\n" % (i, v) for i, v in enumerate(values))
    data = der(conf)
    if data[1] != 0x82:
        return "openssl did not use the two-byte length form"
    rc, calls = decode(ctx, "seq-of", data)
    got = [int(c[2], 16) for c in calls[:-1]]
    # The last call is the whole sequence's, after its 4-byte header.
    if rc != 0 or got != values or calls[-1][1] != "4" or len(calls[-1][2]) != 2 * (len(data) - 4):
        return "rc %d, %d members, last call %s" % (rc, len(got), calls[-1][:2] if calls else None)
    return None


def registry(ctx):
    """Every registered identifier's dotted form, encoded by openssl, is
    decoded and found in the registry under its own number."""
    entries = [line.split() for line in pipe([driver(ctx, "asn1"), "registry"]).decode().splitlines()]
    if not entries:
        return "empty registry"
    conf = "asn1=SEQUENCE:s\n[s]\n" + "".join("o%s=OID:%s\n" % (n, dotted) for n, dotted in entries)
    rc, calls = decode(ctx, "oids", der(conf))
    got = [(c[4], c[3]) for c in calls]
    if rc != 0 or got != [(n, dotted) for n, dotted in entries]:
        return "rc %d; mismatches: %s" % (rc, [g for g, e in zip(got, entries) if list(g) != e][:5])
    return None


def run(ctx):
    return [check("asn1 openssl DER: OID, optional INTEGER, truncations", lambda: oid_and_integer(ctx)),
            check("asn1 openssl DER: long SEQUENCE OF", lambda: long_sequence_of(ctx)),
            check("OID registry against openssl's encodings", lambda: registry(ctx))]
