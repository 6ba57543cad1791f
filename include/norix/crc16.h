#pragma once
// CRC-16 with the reflected polynomial 0x8005 (0xa001), running; no inversion.
#include <norix/types.h>

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const u8 *buffer, size_t len);
