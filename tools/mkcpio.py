#!/usr/bin/env python3
"""Write a newc cpio archive from a list of members.

Each member is one argument:
  dir:NAME:MODE               a directory (MODE in octal, permission bits)
  char:NAME:MODE:MAJOR:MINOR  a character device
  file:NAME:MODE:SOURCE       a regular file with SOURCE's contents
  symlink:NAME:TARGET         a symbolic link
All members belong to uid 0 and gid 0 and carry one fixed modification time.
--pad N zero-pads the archive to a multiple of N bytes.
"""
import argparse
import sys

MTIME = 0x5f5e1000


def member(name, mode, data=b"", nlink=1, rdev=(0, 0), ino=0):
    name_b = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, MTIME, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0]
    hdr = b"070701" + b"".join(b"%08x" % f for f in fields)
    out = hdr + name_b
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def build(entries):
    out = b""
    for ino, entry in enumerate(entries, 1):
        kind, _, rest = entry.partition(":")
        parts = rest.split(":")
        if kind == "dir":
            out += member(parts[0], 0o040000 | int(parts[1], 8), nlink=2, ino=ino)
        elif kind == "char":
            out += member(parts[0], 0o020000 | int(parts[1], 8), rdev=(int(parts[2]), int(parts[3])), ino=ino)
        elif kind == "file":
            with open(parts[2], "rb") as f:
                out += member(parts[0], 0o100000 | int(parts[1], 8), f.read(), ino=ino)
        elif kind == "symlink":
            out += member(parts[0], 0o120777, ":".join(parts[1:]).encode(), ino=ino)
        else:
            sys.exit("mkcpio: unknown member %r" % entry)
    return out + member("TRAILER!!!", 0)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out")
    p.add_argument("members", nargs="*")
    p.add_argument("--pad", type=int, default=4)
    args = p.parse_args()
    data = build(args.members)
    data += b"\0" * (-len(data) % args.pad)
    with open(args.out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
