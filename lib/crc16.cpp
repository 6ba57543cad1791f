// CRC-16 over the reflected 0x8005 polynomial, one table lookup per byte.
#include <norix/crc16.h>

namespace {
struct crc16_rows {
    u16 v[256];
};

consteval crc16_rows make_crc16_table()
{
    crc16_rows t{};
    for (unsigned int i = 0; i < 256; i++) {
        u16 c = (u16)i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (u16)((c >> 1) ^ 0xa001) : (u16)(c >> 1);
        t.v[i] = c;
    }
    return t;
}
constexpr crc16_rows crc16_gen = make_crc16_table();
} // namespace

// Spelled out from the generated rows so the table keeps its plain array type.
#define R(i) crc16_gen.v[i]
#define R4(i) R(i), R(i + 1), R(i + 2), R(i + 3)
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
const u16 crc16_table[256] = { R64(0), R64(64), R64(128), R64(192) };
#undef R64
#undef R16
#undef R4
#undef R

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = (crc >> 8) ^ crc16_table[(crc ^ *buffer++) & 0xff];
    return crc;
}
