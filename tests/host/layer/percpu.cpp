// Host per-CPU allocator: objects come from a pool inside the static
// per-CPU section, whose copies the layer gives every CPU, so per_cpu_ptr
// finds each CPU's copy the same way it does in the kernel. Weak, so that a
// test linking the kernel's own allocator (or its own stub) uses that.
#include <norix/percpu.h>
#include <norix/slab.h>

#include <cstring>
#include <map>
#include <mutex>

bool host_alloc_should_fail();
void host_count_live(long delta);

namespace {
constexpr size_t pool_size = 256 * 1024;
DEFINE_PER_CPU_ALIGNED(char[pool_size], host_percpu_pool);

std::mutex pool_lock;
// Free ranges (offset -> size) and live allocations (offset -> size).
std::map<size_t, size_t> free_ranges = {{0, pool_size}};
std::map<size_t, size_t> used;

size_t pool_alloc(size_t size, size_t align)
{
    for (auto it = free_ranges.begin(); it != free_ranges.end(); ++it) {
        size_t start = (it->first + align - 1) & ~(align - 1);
        size_t end = it->first + it->second;
        if (start + size > end)
            continue;
        size_t head = start - it->first;
        size_t tail = end - (start + size);
        size_t base = it->first;
        free_ranges.erase(it);
        if (head)
            free_ranges[base] = head;
        if (tail)
            free_ranges[start + size] = tail;
        used[start] = size;
        return start;
    }
    return SIZE_MAX;
}

void pool_free(size_t off)
{
    auto u = used.find(off);
    if (u == used.end()) {
        std::fprintf(stderr, "free_percpu: %zu is not a live per-CPU object\n", off);
        std::abort();
    }
    size_t size = u->second;
    used.erase(u);
    auto next = free_ranges.lower_bound(off);
    if (next != free_ranges.end() && next->first == off + size) {
        size += next->second;
        free_ranges.erase(next);
    }
    auto prev = free_ranges.lower_bound(off);
    if (prev != free_ranges.begin()) {
        --prev;
        if (prev->first + prev->second == off) {
            prev->second += size;
            return;
        }
    }
    free_ranges[off] = size;
}
} // namespace

__attribute__((weak)) void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    if (!size || host_alloc_should_fail())
        return nullptr;
    if (align < 1)
        align = 1;
    size_t off;
    {
        std::lock_guard<std::mutex> g(pool_lock);
        off = pool_alloc(size, align);
    }
    if (off == SIZE_MAX)
        return nullptr;
    // Per-CPU memory comes back zeroed on every CPU.
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        std::memset(per_cpu(host_percpu_pool, cpu) + off, 0, size);
    host_count_live(1);
    return host_percpu_pool + off;
}

__attribute__((weak)) void *__alloc_percpu(size_t size, size_t align)
{
    return __alloc_percpu_gfp(size, align, GFP_KERNEL);
}

__attribute__((weak)) void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    std::lock_guard<std::mutex> g(pool_lock);
    pool_free(static_cast<char *>(ptr) - host_percpu_pool);
    host_count_live(-1);
}
