// SHA-256 and SHA-224 (FIPS 180-4).
#include <norix/crypto/sha2.h>
#include <norix/string.h>
#include <norix/bitops.h>

static const u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static u32 load_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static void store_be32(u8 *p, u32 v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

static void sha256_block(u32 *state, const u8 *input)
{
    u32 W[64], a, b, c, d, e, f, g, h;
    for (int i = 0; i < 16; i++)
        W[i] = load_be32(input + 4 * i);
    for (int i = 16; i < 64; i++) {
        u32 s0 = ror32(W[i - 15], 7) ^ ror32(W[i - 15], 18) ^ (W[i - 15] >> 3);
        u32 s1 = ror32(W[i - 2], 17) ^ ror32(W[i - 2], 19) ^ (W[i - 2] >> 10);
        W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }
    a = state[0], b = state[1], c = state[2], d = state[3];
    e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + W[i];
        u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
    memzero_explicit(W, sizeof(W));
}

void sha256_init(struct sha256_state *sctx)
{
    static const u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(sctx->state, iv, sizeof(iv));
    sctx->count = 0;
}

void sha224_init(struct sha256_state *sctx)
{
    static const u32 iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    memcpy(sctx->state, iv, sizeof(iv));
    sctx->count = 0;
}

void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len)
{
    unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
    sctx->count += len;
    if (partial + len < SHA256_BLOCK_SIZE) {
        memcpy(sctx->buf + partial, data, len);
        return;
    }
    if (partial) {
        unsigned int fill = SHA256_BLOCK_SIZE - partial;
        memcpy(sctx->buf + partial, data, fill);
        sha256_block(sctx->state, sctx->buf);
        data += fill;
        len -= fill;
    }
    for (; len >= SHA256_BLOCK_SIZE; data += SHA256_BLOCK_SIZE, len -= SHA256_BLOCK_SIZE)
        sha256_block(sctx->state, data);
    memcpy(sctx->buf, data, len);
}

static void __sha256_final(struct sha256_state *sctx, u8 *out, int words)
{
    unsigned int partial = sctx->count % SHA256_BLOCK_SIZE;
    u64 bits = sctx->count << 3;
    sctx->buf[partial++] = 0x80;
    if (partial > SHA256_BLOCK_SIZE - 8) {
        memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - partial);
        sha256_block(sctx->state, sctx->buf);
        partial = 0;
    }
    memset(sctx->buf + partial, 0, SHA256_BLOCK_SIZE - 8 - partial);
    store_be32(sctx->buf + 56, bits >> 32);
    store_be32(sctx->buf + 60, (u32)bits);
    sha256_block(sctx->state, sctx->buf);
    for (int i = 0; i < words; i++)
        store_be32(out + 4 * i, sctx->state[i]);
    memzero_explicit(sctx, sizeof(*sctx));
}

void sha256_final(struct sha256_state *sctx, u8 out[SHA256_DIGEST_SIZE]) { __sha256_final(sctx, out, 8); }
void sha224_final(struct sha256_state *sctx, u8 out[SHA224_DIGEST_SIZE]) { __sha256_final(sctx, out, 7); }

void sha256(const u8 *data, unsigned int len, u8 out[SHA256_DIGEST_SIZE])
{
    struct sha256_state sctx;
    sha256_init(&sctx);
    sha256_update(&sctx, data, len);
    sha256_final(&sctx, out);
}
