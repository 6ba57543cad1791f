#pragma once
// A buffer address that is either in user or in kernel memory: option
// values and control messages reach the socket core from both system calls
// and kernel callers.
#include <norix/types.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/errno.h>

typedef struct {
    union {
        void *kernel;
        void *user;
    };
    bool is_kernel : 1;
} sockptr_t;

static inline bool sockptr_is_kernel(sockptr_t sockptr) { return sockptr.is_kernel; }
static inline sockptr_t KERNEL_SOCKPTR(void *p)
{
    sockptr_t s;
    s.kernel = p;
    s.is_kernel = true;
    return s;
}
static inline sockptr_t USER_SOCKPTR(void *p)
{
    sockptr_t s;
    s.user = p;
    s.is_kernel = false;
    return s;
}
static inline bool sockptr_is_null(sockptr_t sockptr) { return sockptr.is_kernel ? !sockptr.kernel : !sockptr.user; }

static inline int copy_from_sockptr_offset(void *dst, sockptr_t src, size_t offset, size_t size)
{
    if (!sockptr_is_kernel(src))
        return copy_from_user(dst, (const char *)src.user + offset, size) ? -EFAULT : 0;
    memcpy(dst, (const char *)src.kernel + offset, size);
    return 0;
}
static inline int copy_from_sockptr(void *dst, sockptr_t src, size_t size)
{
    return copy_from_sockptr_offset(dst, src, 0, size);
}
static inline int copy_to_sockptr_offset(sockptr_t dst, size_t offset, const void *src, size_t size)
{
    if (!sockptr_is_kernel(dst))
        return copy_to_user((char *)dst.user + offset, src, size) ? -EFAULT : 0;
    memcpy((char *)dst.kernel + offset, src, size);
    return 0;
}
static inline int copy_to_sockptr(sockptr_t dst, const void *src, size_t size)
{
    return copy_to_sockptr_offset(dst, 0, src, size);
}
// Copies an option value of the size the kernel expects: a shorter user
// value is an error, a longer one is read only up to the expected size.
static inline int copy_safe_from_sockptr(void *dst, size_t ksize, sockptr_t optval, unsigned int optlen)
{
    if (optlen < ksize)
        return -EINVAL;
    return copy_from_sockptr(dst, optval, ksize);
}
