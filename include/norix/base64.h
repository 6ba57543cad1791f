#pragma once
// Standard-alphabet base64 (RFC 4648) with "=" padding.
#include <norix/types.h>

int base64_encode(const u8 *src, int len, char *dst);
int base64_decode(const char *src, int len, u8 *dst);
