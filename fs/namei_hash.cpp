// The name hash: one 32-bit little-endian word of the name at a time,
// salted with the parent dentry's address.
#include <norix/stringhash.h>
#include <norix/bitops.h>
#include <asm/page.h>

#define GOLDEN_RATIO_32 0x61C88647u

static inline u32 rol32_(u32 v, unsigned n) { return (v << n) | (v >> (32 - n)); }

struct hash_state {
    u32 x, y;
    void mix(u32 a)
    {
        x ^= a;
        y ^= x;
        x = rol32_(x, 7);
        x += y;
        y = rol32_(y, 20);
        y *= 9;
    }
    u32 fold() const { return (y ^ (x * GOLDEN_RATIO_32)) * GOLDEN_RATIO_32; }
};

static inline u32 load_le32(const unsigned char *p)
{
    return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len)
{
    hash_state h{0, (u32)(unsigned long)salt};
    auto *p = (const unsigned char *)name;

    while (len >= 4) {
        h.mix(load_le32(p));
        p += 4;
        len -= 4;
    }
    if (len) {
        // The bytes that come first in memory are the low bytes; reading
        // only those keeps the load inside the name.
        u32 a = 0;
        for (unsigned int i = 0; i < len; i++)
            a |= (u32)p[i] << (8 * i);
        h.x ^= a;
    }
    return h.fold();
}

// The word at p, little-endian, read whole when it lies in the page of its
// first byte (which the caller may read, so the load cannot fault);
// across a page boundary only up to the first terminator, the rest read
// as zero. Bytes past the terminator never reach the hash: they are
// masked off.
__attribute__((no_sanitize("address"))) static inline u32 load_word(const unsigned char *p, bool stop_at_slash)
{
    if (((unsigned long)p & (PAGE_SIZE - 1)) <= PAGE_SIZE - 4) {
        u32 a;
        __builtin_memcpy(&a, p, 4);
        return a;
    }
    u32 a = 0;
    for (unsigned int i = 0; i < 4; i++) {
        unsigned char c = p[i];
        a |= (u32)c << (8 * i);
        if (!c || (stop_at_slash && c == '/'))
            break;
    }
    return a;
}

static inline u32 has_zero(u32 v) { return (v - 0x01010101u) & ~v & 0x80808080u; }

// The length of a component (or string) and its hash, one word at a time.
static u64 hash_until(const void *salt, const char *name, bool stop_at_slash)
{
    hash_state h{0, (u32)(unsigned long)salt};
    auto *p = (const unsigned char *)name;
    u32 len = 0;

    for (;;) {
        u32 a = load_word(p + len, stop_at_slash);
        u32 bits = has_zero(a);
        if (stop_at_slash)
            bits |= has_zero(a ^ 0x2F2F2F2Fu);
        if (!bits) {
            h.mix(a);
            len += 4;
            continue;
        }
        // 0xff in every byte before the first terminator.
        u32 mask = ((bits - 1) & ~bits) >> 7;
        h.x ^= a & mask;
        len += mask ? (32 - __builtin_clz(mask)) / 8 : 0;
        break;
    }
    return hashlen_create(h.fold(), len);
}

u64 hashlen_string(const void *salt, const char *name) { return hash_until(salt, name, false); }

u64 hash_name(const void *salt, const char *name) { return hash_until(salt, name, true); }
