// LFSR113 (L'Ecuyer's maximally equidistributed combined Tausworthe
// generator).
#include <norix/prandom.h>

namespace {

constexpr u32 taus(u32 s, unsigned int a, unsigned int b, u32 c, unsigned int d)
{
    return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

} // namespace

u32 prandom_u32_state(struct rnd_state *state)
{
    state->s1 = taus(state->s1, 6U, 13U, 0xFFFFFFFEU, 18U);
    state->s2 = taus(state->s2, 2U, 27U, 0xFFFFFFF8U, 2U);
    state->s3 = taus(state->s3, 13U, 21U, 0xFFFFFFF0U, 7U);
    state->s4 = taus(state->s4, 3U, 12U, 0xFFFFFF80U, 13U);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
    u8 *ptr = (u8 *)buf;

    // Whole words in little-endian order, stored byte by byte since the
    // buffer need not be aligned.
    while (bytes >= sizeof(u32)) {
        u32 v = prandom_u32_state(state);
        ptr[0] = (u8)v;
        ptr[1] = (u8)(v >> 8);
        ptr[2] = (u8)(v >> 16);
        ptr[3] = (u8)(v >> 24);
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }
    if (bytes > 0) {
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = (u8)rem;
            bytes--;
            rem >>= 8;
        } while (bytes > 0);
    }
}
