// peer_lzo lzop-file < data > file.lzo
//   The data compressed with the kernel's LZO1X compressor, in lzop's file
//   format (blocks of 256 KiB, Adler-32 of each block's data).
// peer_lzo blocks < file.lzo > data
//   An lzop file's blocks decoded one by one with the kernel's decoder.
#include <norix/lzo.h>
#include "io.h"
#include <zlib.h>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

void put_be32(Bytes &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(v >> s);
}

uint32_t get_be32(const Bytes &b, size_t at)
{
    return (uint32_t)b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

Bytes compress(const Bytes &in)
{
    Bytes wrk(LZO1X_1_MEM_COMPRESS);
    Bytes out(lzo1x_worst_compress(in.size()));
    size_t out_len = out.size();
    if (lzo1x_1_compress(in.data(), in.size(), out.data(), &out_len, wrk.data()) != LZO_E_OK)
        exit(1);
    out.resize(out_len);
    return out;
}

Bytes lzop_file(const Bytes &data)
{
    Bytes out = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
    Bytes hdr = {0x10, 0x30, 0x20, 0xa0, 0x09, 0x40, 1, 5};
    put_be32(hdr, 0x03000001); // Unix, Adler-32 of the uncompressed data
    put_be32(hdr, 0100644);
    put_be32(hdr, 0);
    put_be32(hdr, 0);
    hdr.push_back(0); // no name
    out.insert(out.end(), hdr.begin(), hdr.end());
    put_be32(out, adler32(1, hdr.data(), hdr.size()));
    const size_t block = 256 * 1024;
    for (size_t off = 0; off < data.size(); off += block) {
        Bytes chunk(data.begin() + off, data.begin() + std::min(data.size(), off + block));
        Bytes c = compress(chunk);
        put_be32(out, chunk.size());
        bool stored = c.size() >= chunk.size();
        put_be32(out, stored ? chunk.size() : c.size());
        put_be32(out, adler32(1, chunk.data(), chunk.size()));
        const Bytes &body = stored ? chunk : c;
        out.insert(out.end(), body.begin(), body.end());
    }
    put_be32(out, 0);
    return out;
}

// With no checksum of the compressed data each block is its two sizes, one
// checksum, then the data; a block whose sizes agree is stored.
int decode_blocks(const Bytes &file)
{
    size_t p = 9 + 7 + 1 + 4 + 4 + 4 + 4;
    if (file.size() < p + 1)
        return 1;
    p += 1 + file[p] + 4;
    Bytes got;
    while (p + 4 <= file.size()) {
        uint32_t dst = get_be32(file, p);
        if (!dst) {
            peer_io::write_all(got.data(), got.size());
            return 0;
        }
        uint32_t src = get_be32(file, p + 4);
        p += 12;
        if (p + src > file.size())
            return 1;
        if (src == dst) {
            got.insert(got.end(), file.begin() + p, file.begin() + p + src);
        } else {
            // Exact-size heap buffers, so an overrun shows under ASan.
            Bytes in(file.begin() + p, file.begin() + p + src), out(dst);
            size_t len = dst;
            if (lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len) != LZO_E_OK || len != dst)
                return 1;
            got.insert(got.end(), out.begin(), out.end());
        }
        p += src;
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    std::string op = argc > 1 ? argv[1] : "";
    Bytes in = peer_io::read_all();
    if (op == "lzop-file") {
        Bytes out = lzop_file(in);
        peer_io::write_all(out.data(), out.size());
        return 0;
    }
    if (op == "blocks")
        return decode_blocks(in);
    fprintf(stderr, "usage: peer_lzo lzop-file|blocks\n");
    return 2;
}
