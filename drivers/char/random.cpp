// The boot loader's seed, kept until the entropy pool exists to take it.
// Bytes are folded into a fixed buffer so nothing of a long seed is lost.
#include <norix/random.h>
#include <norix/spinlock.h>

static u8 bootloader_seed[64];
static size_t bootloader_seed_len;
static DEFINE_SPINLOCK(bootloader_seed_lock);

void add_bootloader_randomness(const void *buf, size_t len)
{
    const u8 *bytes = static_cast<const u8 *>(buf);
    guard<spinlock_irqsave> g(&bootloader_seed_lock);
    for (size_t i = 0; i < len; i++) {
        size_t pos = (bootloader_seed_len + i) % sizeof(bootloader_seed);
        // Rotate before mixing so repeated bytes do not cancel out.
        u8 old = bootloader_seed[pos];
        bootloader_seed[pos] = (u8)(((old << 3) | (old >> 5)) ^ bytes[i]);
    }
    bootloader_seed_len += len;
}
