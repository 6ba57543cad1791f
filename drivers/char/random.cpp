// The boot loader's seed, and random bytes drawn from it until the entropy
// pool exists. Seed bytes are folded into a fixed buffer so nothing of a
// long seed is lost; output is SipHash in counter mode keyed by the seed.
#include <norix/random.h>
#include <norix/kernel.h>
#include <norix/siphash.h>
#include <norix/spinlock.h>
#include <norix/string.h>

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

void get_random_bytes(void *buf, size_t len)
{
    static u64 counter;
    u8 *out = static_cast<u8 *>(buf);
    guard<spinlock_irqsave> g(&bootloader_seed_lock);

    if (!bootloader_seed_len)
        pr_warn_once("random: get_random_bytes called before any seed arrived\n");
    siphash_key_t key;
    memcpy(&key, bootloader_seed, sizeof(key));
    // Let every seed byte, not only the first sixteen, shape the key.
    key.key[1] ^= __siphash_unaligned(bootloader_seed + sizeof(key), sizeof(bootloader_seed) - sizeof(key), &key);
    while (len) {
        u64 block = siphash_1u64(counter++, &key);
        size_t n = min(len, sizeof(block));
        memcpy(out, &block, n);
        out += n;
        len -= n;
    }
    // Clear the key; the empty asm keeps the store from being dropped.
    memset(&key, 0, sizeof(key));
    __asm__ __volatile__("" : : "r"(&key) : "memory");
}

