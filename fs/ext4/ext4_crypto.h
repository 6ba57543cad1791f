#pragma once
// The hash transform calls ext4 and its journal make for crc32c.
#include <norix/crypto/hash.h>
