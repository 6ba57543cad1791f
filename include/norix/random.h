#pragma once
// The random-number pool's inputs used at start-up.
#include <norix/types.h>
#include <norix/compiler.h>

// Mixes the boot loader's seed bytes into the pool.
void add_bootloader_randomness(const void *buf, size_t len);
// Input that differs between machines, mixed in without crediting entropy.
void add_device_randomness(const void *buf, size_t len);

// Fills buf with random bytes.
void get_random_bytes(void *buf, size_t len);

static inline u32 get_random_u32(void)
{
    u32 v;
    get_random_bytes(&v, sizeof(v));
    return v;
}

// Uniform in [0, ceil) for ceil > 0: a product's high half, redrawn when
// its low half falls in the few values that would favour small results.
static inline u32 __get_random_u32_below(u32 ceil)
{
    u64 mult = (u64)get_random_u32() * ceil;
    if (unlikely((u32)mult < ceil)) {
        u32 bound = -ceil % ceil;
        while (unlikely((u32)mult < bound))
            mult = (u64)get_random_u32() * ceil;
    }
    return mult >> 32;
}
#define get_random_u32_below(ceil) __get_random_u32_below(ceil)

// Mixes the timing of an interrupt into the entropy pool.
void add_interrupt_randomness(int irq);
