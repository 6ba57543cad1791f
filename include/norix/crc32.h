#pragma once
// Running CRC-32 checksums. Every function continues the CRC it is given;
// pre- and post-inversion are the caller's business.
#include <norix/types.h>

u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
// Always the table-driven code, whatever replaces the plain names.
u32 crc32_le_base(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be_base(u32 crc, const unsigned char *p, size_t len);

// CRC of the same data followed by len zero bytes: combine the CRCs of
// adjacent pieces as shift(crc(A), len(B)) ^ crc_from_zero(B).
u32 crc32_le_shift(u32 crc, size_t len);

#include <norix/crc32c.h>
