"""LZO1X against lzop: the kernel's compressor output, in lzop's file
format, is checked and decoded by lzop; lzop's own blocks decode here."""
from peerlib import check, driver, make_data, pipe, run_driver


def ours_decode_with_lzop(ctx):
    for n in (1, 5000, 600000):
        data = make_data(n, n + 3)
        lzo = pipe([driver(ctx, "lzo"), "lzop-file"], data)
        if pipe(["lzop", "-d", "-c"], lzo) != data:
            return "size %d: lzop decodes something else" % n
    return None


def lzop_blocks_decode_here(ctx):
    for n in (0, 3000, 600000):
        data = make_data(n, 8 + n)
        rc, out, err = run_driver([driver(ctx, "lzo"), "blocks"], pipe(["lzop", "-c"], data))
        if rc != 0 or out != data:
            return "size %d: status %d, %s" % (n, rc, "output differs" if out != data else err)
    return None


def run(ctx):
    return [check("lzo compressor output decoded by lzop", lambda: ours_decode_with_lzop(ctx)),
            check("lzo decoder on lzop's blocks", lambda: lzop_blocks_decode_here(ctx))]
