// peer_crypto blake2s < data: the BLAKE2s-256 digest in hex.
// peer_crypto chacha20 KEYHEX IVHEX < data: the data XORed with the
// ChaCha20 keystream; IVHEX is the 16-byte counter-and-nonce block (the
// state's words 12-15 as little-endian bytes).
#include <norix/crypto/blake2s.h>
#include <norix/crypto/chacha.h>
#include "io.h"
#include <cstring>

static bool parse_hex(const char *hex, u8 *out, size_t n)
{
    if (strlen(hex) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned int b;
        if (sscanf(hex + 2 * i, "%2x", &b) != 1)
            return false;
        out[i] = b;
    }
    return true;
}

static u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

int main(int argc, char **argv)
{
    std::vector<unsigned char> d = peer_io::read_all();
    if (argc == 2 && !strcmp(argv[1], "blake2s")) {
        // Fed in uneven pieces, so the buffering is exercised too.
        struct blake2s_state st;
        blake2s_init(&st, BLAKE2S_HASH_SIZE);
        size_t pos = 0, step = 1;
        while (pos < d.size()) {
            size_t n = std::min(step, d.size() - pos);
            blake2s_update(&st, d.data() + pos, n);
            pos += n;
            step = step * 3 % 200 + 1;
        }
        u8 out[BLAKE2S_HASH_SIZE];
        blake2s_final(&st, out);
        for (u8 b : out)
            printf("%02x", b);
        printf("\n");
        return 0;
    }
    if (argc == 4 && !strcmp(argv[1], "chacha20")) {
        u8 key[32], iv[16];
        if (!parse_hex(argv[2], key, 32) || !parse_hex(argv[3], iv, 16))
            return 2;
        u32 state[16];
        chacha_init_consts(state);
        for (int i = 0; i < 8; i++)
            state[4 + i] = le32(key + 4 * i);
        for (int i = 0; i < 4; i++)
            state[12 + i] = le32(iv + 4 * i);
        u8 block[CHACHA_BLOCK_SIZE];
        for (size_t pos = 0; pos < d.size(); pos += CHACHA_BLOCK_SIZE) {
            chacha20_block(state, block);
            for (size_t i = 0; i < CHACHA_BLOCK_SIZE && pos + i < d.size(); i++)
                d[pos + i] ^= block[i];
        }
        peer_io::write_all(d.data(), d.size());
        return 0;
    }
    fprintf(stderr, "usage: peer_crypto blake2s | chacha20 KEYHEX IVHEX\n");
    return 2;
}
