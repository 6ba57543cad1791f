// Random seeds for the tables: a fixed, thread-safe sequence so that runs
// repeat, with a way to pin the next value.
#include "rht_env.h"
#include <norix/random.h>

static std::atomic<u64> seed_state{0x9e3779b97f4a7c15ull};
static std::atomic<bool> pinned{false};
static std::atomic<u32> pinned_seed{0};

void rht_env_set_next_seed(u32 seed)
{
    pinned_seed = seed;
    pinned = true;
}

void get_random_bytes(void *buf, size_t len)
{
    u8 *out = static_cast<u8 *>(buf);
    if (len == sizeof(u32) && pinned.exchange(false)) {
        u32 s = pinned_seed;
        memcpy(out, &s, sizeof(s));
        return;
    }
    while (len) {
        u64 z = seed_state.fetch_add(0x9e3779b97f4a7c15ull) + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        size_t n = len < sizeof(z) ? len : sizeof(z);
        memcpy(out, &z, n);
        out += n;
        len -= n;
    }
}
