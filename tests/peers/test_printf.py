"""The formatter and scanner against the C library's, where their meanings
agree. Left out of the grids as documented differences: a zero flag
together with a precision (the kernel pads the whole field with zeros), a
zero value with precision 0 (the kernel still prints "0"), '#' with
hexadecimal zero (the kernel prints "0x0"), '#' with octal and a precision;
in scanning, a '-' before an unsigned conversion."""
import itertools

from peerlib import check, driver, pipe

LENGTHS = [("hh", 8), ("h", 16), ("", 32), ("ll", 64)]
CONVS = "diuxXo"
VALUES = [0, 1, 7, 8, 42, 255, 256, 65535, 0x7fffffff, 0x80000000, 0xffffffff, 0x123456789,
          (1 << 64) - 1, 1 << 63, (1 << 64) - 42]
WIDTHS = ["", "1", "5", "12", "25"]
PRECS = ["", ".0", ".1", ".3", ".10", ".22"]


def integer_requests():
    for flagset in range(32):
        flags = "".join(c for i, c in enumerate("-+ #0") if flagset & (1 << i))
        zero, alt = flagset & 16, flagset & 8
        for w, p, (mod, bits), conv in itertools.product(WIDTHS, PRECS, LENGTHS, CONVS):
            signed = conv in "di"
            if (alt and (signed or conv == "u")) or (zero and p) or (alt and conv == "o" and p):
                continue
            f = "[%" + flags + w + p + mod + conv + "]"
            for v in VALUES:
                tv = v & ((1 << bits) - 1)
                if tv == 0 and (p == ".0" or (alt and conv in "xX")):
                    continue
                yield "int\t%s\t%d\t%d\t%d" % (f, bits, signed, v)


def string_requests():
    conversions = ["%s", "%10s", "%-10s", "%.3s", "%10.3s", "%-10.3s", "%.0s", "%2s", "%.30s", "%c", "%5c", "%-5c"]
    for conv in conversions:
        for s in ["", "a", "hello", "a longer string of text"]:
            if conv.endswith("c"):
                yield "chr\t<%s>\t%d" % (conv, ord(s[0]) if s else ord("z"))
            elif s:  # an empty field cannot be sent; "%s" of "" is in the integer grid's brackets
                yield "str\t<%s>\t%s" % (conv, s)


def truncation_requests():
    for size in range(40):
        yield "trunc\t%%-8s|%%+06d|%%#x|%%5.2s\t%d" % size


def scan_requests():
    inputs = ["12 34", "-7 0x1f", "0x1F 017", "010 -010", "4294967295 1", "123456789 42", "ab 12",
              "  99   100", "7abc 5", "1234567"]
    formats = ["%d %d", "%i %i", "%x %x", "%o %o", "%u %u", "%3d%d", "%2x %2x", "%d%n", "%s %d", "%4s%d", "%c%c"]
    for i, f in itertools.product(inputs, formats):
        if any(c in f for c in "xou") and "-" in i:
            continue
        yield "scan\t%s\t%s" % (i, f)


def compare(ctx, requests):
    requests = list(requests)
    answers = pipe([driver(ctx, "printf")], ("\n".join(requests) + "\n").encode()).decode().split("\n")
    if len(answers) < len(requests):
        return "%d answers to %d requests" % (len(answers), len(requests))
    for req, ans in zip(requests, answers):
        kernel, _, libc = ans.partition("\t")
        if kernel != libc:
            return "%r: kernel %r, C library %r" % (req, kernel, libc)
    return None


def run(ctx):
    return [check("printf integer grid", lambda: compare(ctx, integer_requests())),
            check("printf strings and characters", lambda: compare(ctx, string_requests())),
            check("snprintf truncation at every size", lambda: compare(ctx, truncation_requests())),
            check("sscanf integers and strings", lambda: compare(ctx, scan_requests()))]
