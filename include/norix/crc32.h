#pragma once
// CRC-32 routines of the runtime library.
#include <norix/types.h>

// Non-reflected CRC-32, polynomial 0x04c11db7, no final complement.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
