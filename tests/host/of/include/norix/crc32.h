#pragma once
// Test stand-in for the CRC routines' interface.
#include <norix/types.h>

u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
