#pragma once
// The hash transform ext4 checksums its metadata with.
#include <norix/crypto/hash.h>
