#pragma once
// CRC-32C (Castagnoli polynomial), reflected, running; no inversion.
#include <norix/types.h>

u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le_base(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
