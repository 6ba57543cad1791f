// peer_crc < data: the kernel's CRCs of the data, one "NAME VALUE" a line:
// crc32 (reflected, all-ones start and end: zlib's), crc32c (likewise),
// crc16 (zero start) and cksum (the POSIX checksum: non-reflected CRC-32
// over the data and its length, complemented, in decimal).
#include <norix/crc16.h>
#include <norix/crc32.h>
#include <norix/crc32c.h>
#include "io.h"

int main()
{
    std::vector<unsigned char> d = peer_io::read_all();
    u32 c = crc32_be(0, d.data(), d.size());
    for (size_t n = d.size(); n; n >>= 8) {
        u8 b = n & 0xff;
        c = crc32_be(c, &b, 1);
    }
    printf("crc32 %08x\n", ~crc32_le(~0u, d.data(), d.size()));
    printf("crc32c %08x\n", ~__crc32c_le(~0u, d.data(), d.size()));
    printf("crc16 %04x\n", crc16(0, d.data(), d.size()));
    printf("cksum %u\n", ~c);
    return 0;
}
