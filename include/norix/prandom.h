#pragma once
// A fast pseudo-random generator for numbers that only need to look
// random (test patterns, sampling, jitter): the four-component combined
// Tausworthe generator LFSR113, period about 2^113. Predictable from its
// output: never use it where an attacker must not guess the next value.
#include <norix/types.h>

// Each component must be at least its minimum (s1 >= 2, s2 >= 8,
// s3 >= 16, s4 >= 128) or it degenerates. The owner serialises use.
struct rnd_state {
    u32 s1, s2, s3, s4;
};

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
