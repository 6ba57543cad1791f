// peer_crc < data: the POSIX checksum of the data, in decimal, computed with
// the kernel's CRC-32: non-reflected, from zero, over the data and then its
// length (low byte first, as few bytes as it takes), complemented.
#include <norix/crc32.h>
#include "io.h"

int main()
{
    std::vector<unsigned char> d = peer_io::read_all();
    u32 c = crc32_be(0, d.data(), d.size());
    for (size_t n = d.size(); n; n >>= 8) {
        u8 b = n & 0xff;
        c = crc32_be(c, &b, 1);
    }
    printf("%u\n", ~c);
    return 0;
}
