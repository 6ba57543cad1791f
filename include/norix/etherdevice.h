#pragma once
// Ethernet address text parsing.
#include <norix/types.h>

bool mac_pton(const char *s, u8 *mac);
