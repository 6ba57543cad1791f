#pragma once
// The random-number pool's inputs used at start-up.
#include <norix/types.h>

// Mixes the boot loader's seed bytes into the pool.
void add_bootloader_randomness(const void *buf, size_t len);

// Fills buf with random bytes.
void get_random_bytes(void *buf, size_t len);
