"""The boot-image decompressors on the standard compressors' output: each
tool's stream of several sizes decodes to the original data in every calling
mode, and is recognised by its magic."""
from peerlib import check, driver, make_data, pipe, run_driver

# The method name the kernel reports, and the tool that writes the format.
FORMATS = [
    ("gzip", ["gzip", "-c", "-n", "-6"]),
    ("bzip2", ["bzip2", "-c", "-1"]),
    ("lzma", ["xz", "--format=lzma", "-c"]),
    ("xz", ["xz", "-c", "--check=crc32"]),
    ("lzo", ["lzop", "-c"]),
    ("lz4", ["lz4", "-l", "-c"]),
    ("zstd", ["zstd", "-c", "-q"]),
]
SIZES = [0, 1, 200, 70000, 300000]
MODES = ["mem", "mem_flush", "fill_mem", "stream"]


def decodes(ctx, method, tool):
    prog = driver(ctx, "decompress")
    for size in SIZES:
        data = make_data(size, size + 7)
        comp = pipe(tool, data)
        for mode in MODES:
            args = [prog, mode] + ([str(size)] if mode in ("mem", "fill_mem") else [])
            rc, out, err = run_driver(args, comp)
            if "method %s\n" % method not in err:
                return "size %d: not recognised as %s (%s)" % (size, method, err.strip())
            if rc != 0:
                return "size %d, %s: failed: %s" % (size, mode, err.strip()[-300:])
            if out != data:
                return "size %d, %s: output differs from the original" % (size, mode)
    return None


def run(ctx):
    return [check("decompress %s from %s" % (method, tool[0]), lambda m=method, t=tool: decodes(ctx, m, t))
            for method, tool in FORMATS]

