#pragma once
// The ChaCha block function over a 16-word state: four constants, the
// 256-bit key as little-endian words, the block counter (word 12) and the
// nonce (words 13-15). Carrying the counter into word 13 is the caller's
// business.
#include <norix/types.h>

enum chacha_constants {
    CHACHA_CONSTANT_EXPA = 0x61707865U,
    CHACHA_CONSTANT_ND_3 = 0x3320646eU,
    CHACHA_CONSTANT_2_BY = 0x79622d32U,
    CHACHA_CONSTANT_TE_K = 0x6b206574U,
};

constexpr int CHACHA_KEY_SIZE = 32;
constexpr int CHACHA_BLOCK_SIZE = 64;
constexpr int CHACHA_STATE_WORDS = 16;

// One keystream block into stream (64 bytes); word 12 then advances by one.
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);
// The permuted state's words 0-3 and 12-15, without the feed-forward.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);

static inline void chacha20_block(u32 *state, u8 *stream) { chacha_block_generic(state, stream, 20); }

static inline void chacha_init_consts(u32 *state)
{
    state[0] = CHACHA_CONSTANT_EXPA;
    state[1] = CHACHA_CONSTANT_ND_3;
    state[2] = CHACHA_CONSTANT_2_BY;
    state[3] = CHACHA_CONSTANT_TE_K;
}
