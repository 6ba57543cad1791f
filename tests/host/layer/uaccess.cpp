// The host model of user memory (asm/uaccess.h): mapped ranges backed by
// the tests' buffers, byte-wise copies that stop at the first fault.
#include <asm/uaccess.h>
#include <norix/errno.h>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
struct user_range {
    unsigned long start;
    char *buf;
    size_t len;
};
std::mutex ranges_lock;
std::vector<user_range> ranges;

// A range not wholly below the top of user space is sent to address 0,
// as the primitives' masking does.
unsigned long mask_range(unsigned long p, unsigned long n)
{
    if (p > TASK_SIZE - 1 || TASK_SIZE - p < n)
        return 0;
    return p;
}
} // namespace

void host_user_map(unsigned long uaddr, void *buf, size_t len)
{
    std::lock_guard<std::mutex> g(ranges_lock);
    ranges.push_back({ uaddr, (char *)buf, len });
}

void host_user_unmap_all(void)
{
    std::lock_guard<std::mutex> g(ranges_lock);
    ranges.clear();
}

void *host_user_translate(unsigned long uaddr)
{
    std::lock_guard<std::mutex> g(ranges_lock);
    if (uaddr >= TASK_SIZE)
        return nullptr;
    for (const auto &r : ranges)
        if (uaddr >= r.start && uaddr - r.start < r.len)
            return r.buf + (uaddr - r.start);
    return nullptr;
}

extern "C" unsigned long arm_copy_from_user(void *to, const void *from, unsigned long n)
{
    unsigned long src = mask_range((unsigned long)from, n);
    for (unsigned long k = 0; k < n; k++) {
        char *p = (char *)host_user_translate(src + k);
        if (!p)
            return n - k;
        ((char *)to)[k] = *p;
    }
    return 0;
}

extern "C" unsigned long arm_copy_to_user(void *to, const void *from, unsigned long n)
{
    unsigned long dst = mask_range((unsigned long)to, n);
    for (unsigned long k = 0; k < n; k++) {
        char *p = (char *)host_user_translate(dst + k);
        if (!p)
            return n - k;
        *p = ((const char *)from)[k];
    }
    return 0;
}

// No range masking: the range-checked clear_user is its only caller.
extern "C" unsigned long arm_clear_user(void *addr, unsigned long n)
{
    for (unsigned long k = 0; k < n; k++) {
        char *p = (char *)host_user_translate((unsigned long)addr + k);
        if (!p)
            return n;
        *p = 0;
    }
    return 0;
}

// Single values go through the range-checked copies, so that a test that
// brings its own user-copy functions gets them for single values too.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);

int host_get_user(void *val, const void *uaddr, size_t size)
{
    if (_copy_from_user(val, uaddr, size)) {
        memset(val, 0, size);
        return -EFAULT;
    }
    return 0;
}

int host_put_user(const void *val, void *uaddr, size_t size)
{
    return _copy_to_user(uaddr, val, size) ? -EFAULT : 0;
}
