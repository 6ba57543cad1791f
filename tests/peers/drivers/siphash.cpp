// peer_siphash KEYHEX < data: SipHash-2-4 of the data under the 16-byte
// key, as its 8 output bytes in hex (the order openssl prints), once for
// each of the four alignments of the message.
#include <norix/siphash.h>
#include "io.h"
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || strlen(argv[1]) != 32) {
        fprintf(stderr, "usage: peer_siphash KEYHEX(32 digits)\n");
        return 2;
    }
    u8 raw[16];
    for (int i = 0; i < 16; i++) {
        unsigned int b;
        if (sscanf(argv[1] + 2 * i, "%2x", &b) != 1)
            return 2;
        raw[i] = b;
    }
    siphash_key_t key;
    // The key is two little-endian words.
    for (int w = 0; w < 2; w++) {
        key.key[w] = 0;
        for (int i = 7; i >= 0; i--)
            key.key[w] = key.key[w] << 8 | raw[8 * w + i];
    }
    std::vector<unsigned char> d = peer_io::read_all();
    for (size_t shift = 0; shift < 4; shift++) {
        std::vector<unsigned char> buf(shift + d.size() + 1);
        if (!d.empty())
            memcpy(buf.data() + shift, d.data(), d.size());
        u64 v = __siphash_unaligned(buf.data() + shift, d.size(), &key);
        for (int i = 0; i < 8; i++)
            printf("%02x", (unsigned int)(v >> (8 * i)) & 0xff);
        printf("\n");
    }
    return 0;
}
