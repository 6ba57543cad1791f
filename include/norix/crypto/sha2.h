#pragma once
// Library SHA-224 and SHA-256 (FIPS 180).
#include <norix/types.h>

#define SHA224_DIGEST_SIZE 28
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

struct sha256_state {
    u32 state[8];
    u64 count;
    u8 buf[SHA256_BLOCK_SIZE];
};

void sha256_init(struct sha256_state *sctx);
void sha224_init(struct sha256_state *sctx);
void sha256_update(struct sha256_state *sctx, const u8 *data, unsigned int len);
void sha256_final(struct sha256_state *sctx, u8 out[SHA256_DIGEST_SIZE]);
void sha224_final(struct sha256_state *sctx, u8 out[SHA224_DIGEST_SIZE]);
void sha256(const u8 *data, unsigned int len, u8 out[SHA256_DIGEST_SIZE]);
