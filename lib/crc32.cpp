// Table-driven CRC-32 in three forms (IEEE reflected, Castagnoli reflected,
// IEEE non-reflected) sharing one slicing-by-8 body.
#include <norix/crc32.h>
#include <norix/compiler.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

// Row j holds the contribution of a byte followed by j more bytes.
struct crc32_tables {
    u32 t[8][256];
};

consteval crc32_tables make_le_tables(u32 poly)
{
    crc32_tables r{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? poly : 0);
        r.t[0][i] = c;
    }
    for (int j = 1; j < 8; j++)
        for (u32 i = 0; i < 256; i++) {
            u32 prev = r.t[j - 1][i];
            r.t[j][i] = r.t[0][prev & 0xff] ^ (prev >> 8);
        }
    return r;
}

// The big-endian tables are stored byte-swapped: the body below then runs
// the same little-endian steps on a byte-swapped CRC and gets the
// non-reflected result.
consteval crc32_tables make_be_tables(u32 poly)
{
    crc32_tables r{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
        r.t[0][i] = c;
    }
    for (int j = 1; j < 8; j++)
        for (u32 i = 0; i < 256; i++) {
            u32 prev = r.t[j - 1][i];
            r.t[j][i] = r.t[0][prev >> 24] ^ (prev << 8);
        }
    for (int j = 0; j < 8; j++)
        for (u32 i = 0; i < 256; i++)
            r.t[j][i] = __builtin_bswap32(r.t[j][i]);
    return r;
}

constexpr crc32_tables crc32table_le = make_le_tables(CRC32_POLY_LE);
constexpr crc32_tables crc32ctable_le = make_le_tables(CRC32C_POLY_LE);
constexpr crc32_tables crc32table_be = make_be_tables(CRC32_POLY_BE);

inline u32 load_le32(const u8 *p)
{
    return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc32_tables &tab)
{
    const u32 (&t)[8][256] = tab.t;

    // Align first so the block loop can use aligned word loads.
    while (len && ((uintptr_t)p & 3)) {
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
        len--;
    }
    for (; len >= 8; len -= 8, p += 8) {
        u32 q1 = load_le32(p) ^ crc;
        u32 q2 = load_le32(p + 4);
        crc = t[7][q1 & 0xff] ^ t[6][(q1 >> 8) & 0xff] ^ t[5][(q1 >> 16) & 0xff] ^ t[4][q1 >> 24] ^
              t[3][q2 & 0xff] ^ t[2][(q2 >> 8) & 0xff] ^ t[1][(q2 >> 16) & 0xff] ^ t[0][q2 >> 24];
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return crc;
}

// a * b modulo the polynomial, in the reflected order where bit 0 holds the
// highest power.
u32 gf2_multiply(u32 a, u32 b, u32 poly)
{
    u32 product = (a & 1) ? b : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? poly : 0);
        a >>= 1;
        product ^= (a & 1) ? b : 0;
    }
    return product;
}

// Multiplies by x^(8*len): the odd bytes bit by bit, then whole words by
// repeated squaring of x^32.
u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    if (len < 4)
        return crc;
    size_t n = len >> 2;
    u32 power = poly; // x^32 in this representation
    for (;;) {
        if (n & 1)
            crc = gf2_multiply(crc, power, poly);
        n >>= 1;
        if (!n)
            return crc;
        power = gf2_multiply(power, power, poly);
    }
}

} // namespace

u32 crc32_le_base(u32 crc, const unsigned char *p, size_t len)
{
    return crc32_body(crc, p, len, crc32table_le);
}

u32 __crc32c_le_base(u32 crc, const unsigned char *p, size_t len)
{
    return crc32_body(crc, p, len, crc32ctable_le);
}

u32 crc32_be_base(u32 crc, const unsigned char *p, size_t len)
{
    crc = __builtin_bswap32(crc);
    crc = crc32_body(crc, p, len, crc32table_be);
    return __builtin_bswap32(crc);
}

// Weak so that an accelerated routine may take the plain names.
__weak u32 crc32_le(u32 crc, const unsigned char *p, size_t len) { return crc32_le_base(crc, p, len); }
__weak u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len) { return __crc32c_le_base(crc, p, len); }
__weak u32 crc32_be(u32 crc, const unsigned char *p, size_t len) { return crc32_be_base(crc, p, len); }

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }
