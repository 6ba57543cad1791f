// SipHash-2-4 and HalfSipHash-1-3. The fixed-word forms are the buffer form
// unrolled over the little-endian bytes of their arguments, so a caller
// hashing a few integers pays only for the rounds.
#include <norix/siphash.h>
#include <norix/bitops.h>

namespace {

struct sip64 {
    u64 v0, v1, v2, v3;

    explicit sip64(const siphash_key_t *key)
        : v0(0x736f6d6570736575ULL ^ key->key[0]), v1(0x646f72616e646f6dULL ^ key->key[1]),
          v2(0x6c7967656e657261ULL ^ key->key[0]), v3(0x7465646279746573ULL ^ key->key[1])
    {
    }

    __always_inline void round()
    {
        v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
        v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
    }

    __always_inline void word(u64 m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }

    __always_inline u64 finish(u64 b)
    {
        word(b);
        v2 ^= 0xff;
        round();
        round();
        round();
        round();
        return (v0 ^ v1) ^ (v2 ^ v3);
    }
};

struct sip32 {
    u32 v0, v1, v2, v3;

    explicit sip32(const hsiphash_key_t *key)
        : v0((u32)key->key[0]), v1((u32)key->key[1]), v2(0x6c796765U ^ (u32)key->key[0]),
          v3(0x74656462U ^ (u32)key->key[1])
    {
    }

    __always_inline void round()
    {
        v0 += v1; v1 = rol32(v1, 5); v1 ^= v0; v0 = rol32(v0, 16);
        v2 += v3; v3 = rol32(v3, 8); v3 ^= v2;
        v0 += v3; v3 = rol32(v3, 7); v3 ^= v0;
        v2 += v1; v1 = rol32(v1, 13); v1 ^= v2; v2 = rol32(v2, 16);
    }

    __always_inline void word(u32 m)
    {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    __always_inline u32 finish(u32 b)
    {
        word(b);
        v2 ^= 0xff;
        round();
        round();
        round();
        return v1 ^ v3;
    }
};

// Byte loads: the compiler merges them, and they never assume alignment.
inline u64 get_le64(const u8 *p)
{
    u64 r = 0;
    for (int i = 7; i >= 0; i--)
        r = (r << 8) | p[i];
    return r;
}

inline u32 get_le32(const u8 *p)
{
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
    const u8 *p = static_cast<const u8 *>(data);
    const u8 *end = p + (len - len % 8);
    const u8 left = len & 7;
    u64 b = (u64)len << 56;
    sip64 s(key);

    for (; p != end; p += 8)
        s.word(get_le64(p));
    switch (left) {
    case 7: b |= (u64)p[6] << 48; fallthrough;
    case 6: b |= (u64)p[5] << 40; fallthrough;
    case 5: b |= (u64)p[4] << 32; fallthrough;
    case 4: b |= get_le32(p); break;
    case 3: b |= (u64)p[2] << 16; fallthrough;
    case 2: b |= (u64)p[1] << 8; fallthrough;
    case 1: b |= p[0];
    }
    return s.finish(b);
}

u64 siphash_1u64(const u64 first, const siphash_key_t *key)
{
    sip64 s(key);
    s.word(first);
    return s.finish(8ULL << 56);
}

u64 siphash_2u64(const u64 first, const u64 second, const siphash_key_t *key)
{
    sip64 s(key);
    s.word(first);
    s.word(second);
    return s.finish(16ULL << 56);
}

u64 siphash_3u64(const u64 first, const u64 second, const u64 third, const siphash_key_t *key)
{
    sip64 s(key);
    s.word(first);
    s.word(second);
    s.word(third);
    return s.finish(24ULL << 56);
}

u64 siphash_4u64(const u64 first, const u64 second, const u64 third, const u64 forth, const siphash_key_t *key)
{
    sip64 s(key);
    s.word(first);
    s.word(second);
    s.word(third);
    s.word(forth);
    return s.finish(32ULL << 56);
}

u64 siphash_1u32(const u32 first, const siphash_key_t *key)
{
    sip64 s(key);
    return s.finish((4ULL << 56) | first);
}

u64 siphash_3u32(const u32 first, const u32 second, const u32 third, const siphash_key_t *key)
{
    sip64 s(key);
    s.word((u64)second << 32 | first);
    return s.finish((12ULL << 56) | third);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
    const u8 *p = static_cast<const u8 *>(data);
    const u8 *end = p + (len - len % 4);
    const u8 left = len & 3;
    u32 b = (u32)len << 24;
    sip32 s(key);

    for (; p != end; p += 4)
        s.word(get_le32(p));
    switch (left) {
    case 3: b |= (u32)p[2] << 16; fallthrough;
    case 2: b |= (u32)p[1] << 8; fallthrough;
    case 1: b |= p[0];
    }
    return s.finish(b);
}

u32 hsiphash_1u32(const u32 first, const hsiphash_key_t *key)
{
    sip32 s(key);
    s.word(first);
    return s.finish(4U << 24);
}

u32 hsiphash_2u32(const u32 first, const u32 second, const hsiphash_key_t *key)
{
    sip32 s(key);
    s.word(first);
    s.word(second);
    return s.finish(8U << 24);
}

u32 hsiphash_3u32(const u32 first, const u32 second, const u32 third, const hsiphash_key_t *key)
{
    sip32 s(key);
    s.word(first);
    s.word(second);
    s.word(third);
    return s.finish(12U << 24);
}

u32 hsiphash_4u32(const u32 first, const u32 second, const u32 third, const u32 forth, const hsiphash_key_t *key)
{
    sip32 s(key);
    s.word(first);
    s.word(second);
    s.word(third);
    s.word(forth);
    return s.finish(16U << 24);
}
