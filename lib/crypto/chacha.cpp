// The ChaCha permutation and block functions (20 or 12 rounds).
#include <norix/crypto/chacha.h>
#include <norix/bitops.h>
#include <norix/bug.h>

static inline void quarter_round(u32 *x, int a, int b, int c, int d)
{
    x[a] += x[b];
    x[d] = rol32(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rol32(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rol32(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rol32(x[b] ^ x[c], 7);
}

static void chacha_permute(u32 *x, int nrounds)
{
    // Other counts still run, in whole double rounds.
    WARN_ON_ONCE(nrounds != 20 && nrounds != 12);
    for (int i = 0; i < nrounds; i += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
}

static inline void put_le32(u8 *p, u32 v)
{
    p[0] = v;
    p[1] = v >> 8;
    p[2] = v >> 16;
    p[3] = v >> 24;
}

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
    u32 x[16];
    for (int i = 0; i < 16; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (int i = 0; i < 16; i++)
        put_le32(stream + 4 * i, x[i] + state[i]);
    state[12]++;
}

void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
    u32 x[16];
    for (int i = 0; i < 16; i++)
        x[i] = state[i];
    chacha_permute(x, nrounds);
    for (int i = 0; i < 4; i++) {
        out[i] = x[i];
        out[i + 4] = x[i + 12];
    }
}
