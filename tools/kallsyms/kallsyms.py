#!/usr/bin/env python3
"""Builds the kernel symbol table from the symbols of a linked image.

Input: the output of `llvm-nm -n -C` for the image (address, type, name per
line, C++ names demangled). A symbol's name is its demangled name without
the parameter list, so a C++ function reads as it is written in the source. Output: a C source file defining the compressed table that
kernel/kallsyms.cpp reads. Only text symbols inside the kernel text or the
init text are kept; those ranges are read from the same listing (_stext,
_etext, _sinittext, _einittext).

Names are compressed with a token table: every byte value that occurs in a
name is a token of its own; the byte values no name uses are given, one by
one, to the most frequent pair of adjacent tokens.

With --check FILE the table is regenerated and compared with FILE: the
build uses this to prove that the final link did not move any symbol.
"""
import argparse
import collections
import sys

TEXT_TYPES = set("TtWw")


def short_name(name):
    """A demangled C++ name without its parameter list and qualifiers."""
    end = len(name)
    for suffix in (" const", " volatile", " &", " &&"):
        if name[:end].endswith(suffix):
            end -= len(suffix)
    if end == 0 or name[end - 1] != ")":
        return name
    depth = 0
    for i in range(end - 1, -1, -1):
        if name[i] == ")":
            depth += 1
        elif name[i] == "(":
            depth -= 1
            if depth == 0:
                return name[:i] if i else name
    return name


def read_symbols(lines):
    syms = []
    bounds = {}
    for line in lines:
        parts = line.rstrip("\n").split(None, 2)
        if len(parts) != 3 or len(parts[1]) != 1:
            continue  # undefined symbols carry no address
        addr, typ, name = int(parts[0], 16), parts[1], short_name(parts[2])
        if name in ("_stext", "_etext", "_sinittext", "_einittext"):
            bounds[name] = addr
        syms.append((addr, typ, name))
    return syms, bounds


def text_symbols(syms, bounds):
    ranges = []
    if "_stext" in bounds and "_etext" in bounds:
        ranges.append((bounds["_stext"], bounds["_etext"]))
    if "_sinittext" in bounds and "_einittext" in bounds:
        ranges.append((bounds["_sinittext"], bounds["_einittext"]))
    kept = []
    for addr, typ, name in syms:
        if typ not in TEXT_TYPES:
            continue
        if any(lo <= addr <= hi for lo, hi in ranges):
            kept.append((addr, typ, name))
    kept.sort(key=lambda s: s[0])  # stable: nm's order among equal addresses
    return kept


def build_tokens(texts):
    """Returns the 256 token strings and each text as a list of token numbers."""
    tokens = [None] * 256
    for t in texts:
        for b in t:
            tokens[b] = bytes([b])
    seqs = [list(t) for t in texts]
    free = [i for i in range(256) if tokens[i] is None]
    while free:
        pairs = collections.Counter()
        for s in seqs:
            pairs.update(zip(s, s[1:]))
        if not pairs:
            break
        (a, b), count = pairs.most_common(1)[0]
        if count < 2:
            break
        slot = free.pop(0)
        tokens[slot] = tokens[a] + tokens[b]
        for i, s in enumerate(seqs):
            if len(s) < 2:
                continue
            out = []
            j = 0
            while j < len(s):
                if j + 1 < len(s) and s[j] == a and s[j + 1] == b:
                    out.append(slot)
                    j += 2
                else:
                    out.append(s[j])
                    j += 1
            seqs[i] = out
    return [t if t is not None else b"" for t in tokens], seqs


def c_array(ctype, name, values, per_line=16):
    lines = ["extern \"C\" const %s %s[] = {" % (ctype, name)]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    if not values:
        lines.append("    0,")
    lines.append("};")
    return "\n".join(lines)


def generate(symbols):
    texts = [(typ + name).encode() for _, typ, name in symbols]
    tokens, seqs = build_tokens(texts)

    names = []
    markers = []
    for i, seq in enumerate(seqs):
        if i % 256 == 0:
            markers.append(len(names))
        n = len(seq)
        if n > 0x3fff:
            sys.exit("kallsyms: symbol %s too long" % symbols[i][2])
        if n > 0x7f:
            names += [(n & 0x7f) | 0x80, n >> 7]
        else:
            names.append(n)
        names += seq

    token_table = []
    token_index = []
    for t in tokens:
        token_index.append(len(token_table))
        token_table += list(t) + [0]

    base = symbols[0][0] if symbols else 0
    offsets = [addr - base for addr, _, _ in symbols]
    if any(o > 0xffffffff for o in offsets):
        sys.exit("kallsyms: symbol offsets do not fit in 32 bits")

    order = sorted(range(len(symbols)), key=lambda i: symbols[i][2].encode())
    seqs_of_names = []
    for i in order:
        seqs_of_names += [(i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff]

    out = [
        "// Generated by tools/kallsyms/kallsyms.py from the image's symbols: do not edit.",
        "extern \"C\" const unsigned int kallsyms_num_syms = %d;" % len(symbols),
        "extern \"C\" const unsigned long kallsyms_relative_base = 0x%xul;" % base,
        c_array("unsigned int", "kallsyms_offsets", offsets, 8),
        c_array("unsigned char", "kallsyms_names", names),
        c_array("unsigned int", "kallsyms_markers", markers, 8),
        c_array("unsigned char", "kallsyms_token_table", token_table),
        c_array("unsigned short", "kallsyms_token_index", token_index),
        c_array("unsigned char", "kallsyms_seqs_of_names", seqs_of_names),
        "",
    ]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("nm_output", nargs="?", help="llvm-nm -n listing (none: an empty table)")
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--check", help="fail unless the table equals this generated file")
    args = ap.parse_args()

    symbols = []
    if args.nm_output:
        with open(args.nm_output) as f:
            syms, bounds = read_symbols(f)
        symbols = text_symbols(syms, bounds)
    text = generate(symbols)
    if args.check:
        with open(args.check) as f:
            if f.read() != text:
                sys.exit("kallsyms: symbols moved in the final link; the table does not match")
    with open(args.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
