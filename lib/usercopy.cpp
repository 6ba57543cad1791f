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

// Copy a NUL-terminated user string of at most count bytes: its length
// without the NUL, count if no NUL came within count bytes, or -EFAULT.
// The copy goes in small aligned pieces, so that a short name costs a
// short copy (not the whole buffer) and no piece crosses into a page that
// the string does not reach.
#define STRNCPY_PIECE 64

// The first NUL among n bytes, a word at a time once p is aligned.
static const char *find_nul(const char *p, unsigned long n)
{
    const char *end = p + n;
    while (p < end && ((unsigned long)p & 3)) {
        if (!*p)
            return p;
        p++;
    }
    while (end - p >= 4) {
        u32 w = *(const u32 *)p;
        if ((w - 0x01010101u) & ~w & 0x80808080u)
            break;
        p += 4;
    }
    for (; p < end; p++)
        if (!*p)
            return p;
    return nullptr;
}

long strncpy_from_user(char *dst, const char *src, long count)
{
    if (count <= 0)
        return 0;
    unsigned long addr = (unsigned long)src;
    if (addr >= TASK_SIZE)
        return -EFAULT;
    unsigned long max = TASK_SIZE - addr;
    long limit = (unsigned long)count < max ? count : (long)max;
    long done = 0;

    while (done < limit) {
        unsigned long chunk = STRNCPY_PIECE - ((addr + done) & (STRNCPY_PIECE - 1));
        if ((long)chunk > limit - done)
            chunk = limit - done;
        unsigned long left = raw_copy_from_user(dst + done, src + done, chunk);
        unsigned long got = chunk - left;
        const char *nul = find_nul(dst + done, got);
        if (nul)
            return nul - dst;
        done += got;
        if (left)
            return -EFAULT;
    }
    // No NUL within the first count bytes; running into the top of user
    // space first is a fault.
    return limit == count ? count : -EFAULT;
}

// The size of a NUL-terminated user string, its NUL included, when that is
// at most n; n + 1 (or more) when no NUL came within n bytes; 0 on a fault.
long strnlen_user(const char *src, long n)
{
    unsigned long addr = (unsigned long)src;
    if (n <= 0 || addr >= TASK_SIZE)
        return 0;
    unsigned long max = TASK_SIZE - addr;
    long limit = (unsigned long)n < max ? n : (long)max;
    long done = 0;
    char chunk[64];

    while (done < limit) {
        unsigned long want = sizeof(chunk);
        unsigned long to_page = PAGE_SIZE - ((addr + done) & (PAGE_SIZE - 1));
        if (want > to_page)
            want = to_page;
        if ((long)want > limit - done)
            want = limit - done;
        unsigned long left = raw_copy_from_user(chunk, src + done, want);
        unsigned long got = want - left;
        void *nul = memchr(chunk, 0, got);
        if (nul)
            return done + ((char *)nul - chunk) + 1;
        done += got;
        if (left)
            return 0;
    }
    return limit == n ? n + 1 : 0;
}
