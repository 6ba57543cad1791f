// The name hash: one 32-bit little-endian word of the name at a time,
// salted with the parent dentry's address.
#include <norix/stringhash.h>
#include <norix/bitops.h>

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

// Load a word, stopping at the first terminator so nothing past it is
// touched: the bytes from the terminator on read as zero, which is what
// the hash masks them to anyway.
static inline u32 load_word_to_terminator(const unsigned char *p, bool stop_at_slash, unsigned int *nbytes)
{
    u32 a = 0;
    unsigned int i;
    for (i = 0; i < 4; i++) {
        unsigned char c = p[i];
        if (!c || (stop_at_slash && c == '/'))
            break;
        a |= (u32)c << (8 * i);
    }
    *nbytes = i;
    return a;
}

static u64 hash_until(const void *salt, const char *name, bool stop_at_slash)
{
    hash_state h{0, (u32)(unsigned long)salt};
    auto *p = (const unsigned char *)name;
    u32 len = 0;

    for (;;) {
        unsigned int n;
        u32 a = load_word_to_terminator(p, stop_at_slash, &n);
        if (n < 4) {
            h.x ^= a;
            len += n;
            break;
        }
        h.mix(a);
        len += 4;
        p += 4;
    }
    return hashlen_create(h.fold(), len);
}

u64 hashlen_string(const void *salt, const char *name) { return hash_until(salt, name, false); }

u64 hash_name(const void *salt, const char *name) { return hash_until(salt, name, true); }
