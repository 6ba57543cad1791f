// The generator's output calls for host tests that do not build it: small
// values and bounded values drawn from get_random_bytes, which a test may
// define itself (a fixed pattern) or take from here (a fixed-seed
// xorshift, so runs repeat).
#include <norix/random.h>
#include <cstring>

__attribute__((weak)) void get_random_bytes(void *buf, size_t len)
{
    static u32 x = 0x12345678;
    auto *out = static_cast<u8 *>(buf);
    for (size_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (u8)x;
    }
}

template <typename T> static T random_value()
{
    T v;
    get_random_bytes(&v, sizeof(v));
    return v;
}

__attribute__((weak)) u8 get_random_u8(void) { return random_value<u8>(); }
__attribute__((weak)) u16 get_random_u16(void) { return random_value<u16>(); }
__attribute__((weak)) u32 get_random_u32(void) { return random_value<u32>(); }
__attribute__((weak)) u64 get_random_u64(void) { return random_value<u64>(); }

__attribute__((weak)) u32 __get_random_u32_below(u32 ceil)
{
    u32 rand = get_random_u32();
    if (!ceil)
        return rand;
    u64 mult = (u64)ceil * rand;
    if ((u32)mult < ceil) {
        u32 bound = -ceil % ceil;
        while ((u32)mult < bound)
            mult = (u64)ceil * get_random_u32();
    }
    return mult >> 32;
}

__attribute__((weak)) void add_device_randomness(const void *buf, size_t len) {}
__attribute__((weak)) void add_bootloader_randomness(const void *buf, size_t len) {}
__attribute__((weak)) void add_disk_randomness(struct gendisk *disk) {}
__attribute__((weak)) int random_prepare_cpu(unsigned int cpu) { return 0; }
__attribute__((weak)) int random_online_cpu(unsigned int cpu) { return 0; }
