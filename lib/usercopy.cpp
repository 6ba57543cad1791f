// The range-checked user copies: the architecture's primitives do the
// copying with user access opened around them.
#include <norix/uaccess.h>
#include <norix/errno.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/err.h>

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    unsigned long res = n;
    if (access_ok(from, n))
        res = raw_copy_from_user(to, from, n);
    if (res)
        memset((char *)to + (n - res), 0, res);
    return res;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    return raw_copy_to_user(to, from, n);
}

// arm_clear_user trusts its range: this is its only caller.
unsigned long clear_user(void *to, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    unsigned int ua = uaccess_save_and_enable();
    n = arm_clear_user(to, n);
    uaccess_restore(ua);
    return n;
}

long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
    if (!access_ok(dst, size))
        return -EFAULT;
    pagefault_disable();
    unsigned long left = _copy_to_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

long copy_from_user_nofault(void *dst, const void *src, size_t size)
{
    if (!access_ok(src, size))
        return -EFAULT;
    pagefault_disable();
    unsigned long left = _copy_from_user(dst, src, size);
    pagefault_enable();
    return left ? -EFAULT : 0;
}

// A kernel copy of user memory with a terminating zero; an error pointer
// on a fault (-EFAULT) or without memory (-ENOMEM).
void *memdup_user_nul(const void *src, size_t len)
{
    char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    p[len] = '\0';
    return p;
}
