#pragma once
// Keyed pseudo-random functions: SipHash-2-4 (128-bit key, 64-bit result)
// and, on this 32-bit build, HalfSipHash-1-3 (64-bit key, 32-bit result).
// Message bytes are read as little-endian words at any alignment.
#include <norix/types.h>

typedef struct {
    u64 key[2];
} siphash_key_t;

typedef struct {
    unsigned long key[2];
} hsiphash_key_t;

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(const u64 first, const siphash_key_t *key);
u64 siphash_2u64(const u64 first, const u64 second, const siphash_key_t *key);
u64 siphash_3u64(const u64 first, const u64 second, const u64 third, const siphash_key_t *key);
u64 siphash_4u64(const u64 first, const u64 second, const u64 third, const u64 forth, const siphash_key_t *key);
u64 siphash_1u32(const u32 first, const siphash_key_t *key);
u64 siphash_3u32(const u32 first, const u32 second, const u32 third, const siphash_key_t *key);

static inline u64 siphash_2u32(const u32 first, const u32 second, const siphash_key_t *key)
{
    return siphash_1u64((u64)second << 32 | first, key);
}

static inline u64 siphash_4u32(const u32 first, const u32 second, const u32 third, const u32 forth,
                               const siphash_key_t *key)
{
    return siphash_2u64((u64)second << 32 | first, (u64)forth << 32 | third, key);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(const u32 first, const hsiphash_key_t *key);
u32 hsiphash_2u32(const u32 first, const u32 second, const hsiphash_key_t *key);
u32 hsiphash_3u32(const u32 first, const u32 second, const u32 third, const hsiphash_key_t *key);
u32 hsiphash_4u32(const u32 first, const u32 second, const u32 third, const u32 forth, const hsiphash_key_t *key);
