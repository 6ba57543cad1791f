// Portable string and memory routines. None allocates, none locks: they are
// used from every context, start-up code and interrupt handlers included.
#include <norix/string.h>
#include <norix/ctype.h>
#include <norix/errno.h>
#include <norix/kernel.h>

// strscpy reads the source a word at a time, which may touch a few bytes
// past the terminating NUL (never past its page); the host sanitizer must
// not treat those reads as faults.
#ifdef __NORIX_HOST__
#define __word_at_a_time __attribute__((no_sanitize("address")))
#else
#define __word_at_a_time
#endif

namespace {

constexpr size_t kPageSize = 4096;
constexpr u32 kOnes = 0x01010101;
constexpr u32 kHighs = 0x80808080;

// Word reads that may be unaligned: the compiler picks single loads where
// the target allows them and byte loads elsewhere.
__word_at_a_time inline u32 load_word(const void *p)
{
    u32 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline u64 load_u64(const void *p)
{
    u64 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

inline void store_word(void *p, u32 v)
{
    __builtin_memcpy(p, &v, sizeof(v));
}

// Non-zero exactly when the word holds a zero byte; the lowest set bit
// marks the first zero in memory order on this little-endian machine.
inline u32 has_zero(u32 v)
{
    return (v - kOnes) & ~v & kHighs;
}

} // namespace

__word_at_a_time ssize_t strscpy(char *dest, const char *src, size_t count)
{
    if (count == 0 || WARN_ON_ONCE(count > INT_MAX))
        return -E2BIG;

    size_t max = count;
    size_t res = 0;
    // A whole-word read of an unaligned source must not reach into the
    // next page, which may not be mapped.
    if ((uintptr_t)src & (sizeof(u32) - 1)) {
        size_t limit = kPageSize - ((uintptr_t)src & (kPageSize - 1));
        if (limit < max)
            max = limit;
    }

    while (max >= sizeof(u32)) {
        u32 c = load_word(src + res);
        u32 z = has_zero(c);
        if (z) {
            unsigned int nul = __builtin_ctz(z) / 8;
            for (unsigned int i = 0; i < sizeof(u32); i++)
                dest[res + i] = i < nul ? src[res + i] : '\0';
            return res + nul;
        }
        store_word(dest + res, c);
        res += sizeof(u32);
        max -= sizeof(u32);
    }

    while (res < count) {
        char c = src[res];
        dest[res] = c;
        if (!c)
            return res;
        res++;
    }

    dest[count - 1] = '\0';
    return -E2BIG;
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
    ssize_t written = strscpy(dest, src, count);
    if (written < 0 || (size_t)written == count - 1)
        return written;
    memset(dest + written + 1, 0, count - written - 1);
    return written;
}

// The architecture supplies optimised block copies, fills and
// single-character searches; these portable versions stand in until it does.
__weak void *memcpy(void *dest, const void *src, size_t count)
{
    char *d = static_cast<char *>(dest);
    const char *s = static_cast<const char *>(src);
    if ((((uintptr_t)d | (uintptr_t)s) & (sizeof(u32) - 1)) == 0) {
#ifdef __arm__
        // Blocks of eight words, each one block load and one block store,
        // two blocks a pass.
        if (count >= 8 * sizeof(u32))
            __asm__ __volatile__("cmp %2, #64\n\t"
                                 "blo 2f\n"
                                 "1:\n\t"
                                 "ldmia %1!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "ldmia %1!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "sub %2, %2, #64\n\t"
                                 "cmp %2, #63\n\t"
                                 "bhi 1b\n"
                                 "2:\n\t"
                                 "cmp %2, #32\n\t"
                                 "blo 3f\n\t"
                                 "ldmia %1!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "sub %2, %2, #32\n"
                                 "3:"
                                 : "+r"(d), "+r"(s), "+r"(count)
                                 :
                                 : "r3", "r4", "r5", "r6", "r7", "r8", "r10", "r12", "cc", "memory");
#else
        // Eight words a pass.
        for (; count >= 8 * sizeof(u32); count -= 8 * sizeof(u32)) {
            const u32 *sw = reinterpret_cast<const u32 *>(s);
            u32 *dw = reinterpret_cast<u32 *>(d);
            for (int i = 0; i < 8; i++)
                dw[i] = sw[i];
            d += 8 * sizeof(u32);
            s += 8 * sizeof(u32);
        }
#endif
        for (; count >= sizeof(u32); count -= sizeof(u32), d += sizeof(u32), s += sizeof(u32))
            *reinterpret_cast<u32 *>(d) = *reinterpret_cast<const u32 *>(s);
    }
    while (count--)
        *d++ = *s++;
    return dest;
}

__weak void *memmove(void *dest, const void *src, size_t count)
{
    char *d = static_cast<char *>(dest);
    const char *s = static_cast<const char *>(src);
    if (d <= s) {
        while (count--)
            *d++ = *s++;
    } else {
        d += count;
        s += count;
        while (count--)
            *--d = *--s;
    }
    return dest;
}

__weak void *memset(void *s, int c, size_t count)
{
    char *p = static_cast<char *>(s);
    if (((uintptr_t)p & (sizeof(u32) - 1)) == 0) {
        u32 pattern = (u8)c * kOnes;
#ifdef __arm__
        // Blocks of eight words with block stores, four a pass: a page is
        // cleared in a few hundred instructions, not a few thousand.
        if (count >= 8 * sizeof(u32))
            __asm__ __volatile__("mov r3, %2\n\tmov r4, %2\n\tmov r5, %2\n\tmov r6, %2\n\t"
                                 "mov r7, %2\n\tmov r8, %2\n\tmov r10, %2\n\tmov r12, %2\n\t"
                                 "cmp %1, #128\n\t"
                                 "blo 2f\n"
                                 "1:\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "sub %1, %1, #128\n\t"
                                 "cmp %1, #127\n\t"
                                 "bhi 1b\n"
                                 "2:\n\t"
                                 "cmp %1, #32\n\t"
                                 "blo 3f\n\t"
                                 "stmia %0!, {r3, r4, r5, r6, r7, r8, r10, r12}\n\t"
                                 "sub %1, %1, #32\n\t"
                                 "b 2b\n"
                                 "3:"
                                 : "+r"(p), "+r"(count)
                                 : "r"(pattern)
                                 : "r3", "r4", "r5", "r6", "r7", "r8", "r10", "r12", "cc", "memory");
#endif
        for (; count >= sizeof(u32); count -= sizeof(u32), p += sizeof(u32))
            *reinterpret_cast<u32 *>(p) = pattern;
    }
    while (count--)
        *p++ = (char)c;
    return s;
}

__weak void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    while (n--) {
        if (*p == (unsigned char)c)
            return const_cast<unsigned char *>(p);
        p++;
    }
    return nullptr;
}

__weak char *strchr(const char *s, int c)
{
    for (; *s != (char)c; ++s)
        if (*s == '\0')
            return nullptr;
    return const_cast<char *>(s);
}

__weak char *strrchr(const char *s, int c)
{
    const char *last = nullptr;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

u16 *memset16(u16 *s, u16 v, size_t count)
{
    u16 *p = s;
    while (count--)
        *p++ = v;
    return s;
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
    if (dest_len > count) {
        memcpy(dest, src, count);
        memset(static_cast<char *>(dest) + count, pad, dest_len - count);
    } else {
        memcpy(dest, src, dest_len);
    }
}

int memcmp(const void *cs, const void *ct, size_t count)
{
    const unsigned char *a = static_cast<const unsigned char *>(cs);
    const unsigned char *b = static_cast<const unsigned char *>(ct);

    while (count >= sizeof(u32)) {
        if (load_word(a) != load_word(b))
            break;
        a += sizeof(u32);
        b += sizeof(u32);
        count -= sizeof(u32);
    }
    for (; count > 0; a++, b++, count--)
        if (*a != *b)
            return (int)*a - (int)*b;
    return 0;
}

int bcmp(const void *a, const void *b, size_t len)
{
    return memcmp(a, b, len);
}

size_t strlen(const char *s)
{
    const char *sc = s;
    while (*sc)
        sc++;
    return sc - s;
}

size_t strnlen(const char *s, size_t count)
{
    const char *sc = s;
    while (count-- && *sc)
        sc++;
    return sc - s;
}

int strcmp(const char *cs, const char *ct)
{
    unsigned char c1, c2;
    for (;;) {
        c1 = *cs++;
        c2 = *ct++;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            return 0;
    }
}

int strncmp(const char *cs, const char *ct, size_t count)
{
    unsigned char c1, c2;
    while (count) {
        c1 = *cs++;
        c2 = *ct++;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            break;
        count--;
    }
    return 0;
}

int strcasecmp(const char *s1, const char *s2)
{
    int c1, c2;
    do {
        c1 = tolower(*s1++);
        c2 = tolower(*s2++);
    } while (c1 == c2 && c1 != 0);
    return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
    unsigned char c1, c2;
    if (!len)
        return 0;
    do {
        c1 = *s1++;
        c2 = *s2++;
        if (!c1 || !c2)
            break;
        if (c1 == c2)
            continue;
        c1 = tolower(c1);
        c2 = tolower(c2);
        if (c1 != c2)
            break;
    } while (--len);
    return (int)c1 - (int)c2;
}

char *strchrnul(const char *s, int c)
{
    while (*s && *s != (char)c)
        s++;
    return const_cast<char *>(s);
}

char *strnchr(const char *s, size_t count, int c)
{
    while (count--) {
        if (*s == (char)c)
            return const_cast<char *>(s);
        if (*s++ == '\0')
            break;
    }
    return nullptr;
}

char *strnchrnul(const char *s, size_t count, int c)
{
    while (count-- && *s && *s != (char)c)
        s++;
    return const_cast<char *>(s);
}

size_t strspn(const char *s, const char *accept)
{
    const char *p;
    for (p = s; *p != '\0'; ++p)
        if (!strchr(accept, *p))
            break;
    return p - s;
}

size_t strcspn(const char *s, const char *reject)
{
    const char *p;
    for (p = s; *p != '\0'; ++p)
        if (strchr(reject, *p))
            break;
    return p - s;
}

char *strpbrk(const char *cs, const char *ct)
{
    for (const char *sc1 = cs; *sc1 != '\0'; ++sc1)
        for (const char *sc2 = ct; *sc2 != '\0'; ++sc2)
            if (*sc1 == *sc2)
                return const_cast<char *>(sc1);
    return nullptr;
}

char *strstr(const char *s1, const char *s2)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char *>(s1);
    size_t l1 = strlen(s1);
    while (l1 >= l2) {
        l1--;
        if (!memcmp(s1, s2, l2))
            return const_cast<char *>(s1);
        s1++;
    }
    return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char *>(s1);
    while (len >= l2) {
        len--;
        if (!memcmp(s1, s2, l2))
            return const_cast<char *>(s1);
        s1++;
    }
    return nullptr;
}

void *memscan(void *addr, int c, size_t size)
{
    unsigned char *p = static_cast<unsigned char *>(addr);
    while (size) {
        if (*p == (unsigned char)c)
            return p;
        p++;
        size--;
    }
    return p;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
    while (bytes) {
        if (*start != value)
            return const_cast<u8 *>(start);
        start++;
        bytes--;
    }
    return nullptr;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
    u8 value = c;
    const u8 *p = static_cast<const u8 *>(start);

    if (bytes <= 16)
        return check_bytes8(p, value, bytes);

    u64 pattern = value * 0x0101010101010101ULL;
    unsigned int prefix = (uintptr_t)p % 8;
    if (prefix) {
        prefix = 8 - prefix;
        if (void *r = check_bytes8(p, value, prefix))
            return r;
        p += prefix;
        bytes -= prefix;
    }

    for (size_t words = bytes / 8; words; words--) {
        if (load_u64(p) != pattern)
            return check_bytes8(p, value, 8);
        p += 8;
    }
    return check_bytes8(p, value, bytes % 8);
}

char *strcpy(char *dest, const char *src)
{
    char *tmp = dest;
    while ((*dest++ = *src++) != '\0')
        ;
    return tmp;
}

char *stpcpy(char *dest, const char *src)
{
    while ((*dest++ = *src++) != '\0')
        ;
    return dest - 1;
}

char *strncpy(char *dest, const char *src, size_t count)
{
    char *tmp = dest;
    while (count) {
        if ((*tmp = *src) != 0)
            src++;
        tmp++;
        count--;
    }
    return dest;
}

char *strcat(char *dest, const char *src)
{
    char *tmp = dest;
    while (*dest)
        dest++;
    while ((*dest++ = *src++) != '\0')
        ;
    return tmp;
}

char *strncat(char *dest, const char *src, size_t count)
{
    char *tmp = dest;
    if (count) {
        while (*dest)
            dest++;
        while ((*dest++ = *src++) != 0) {
            if (--count == 0) {
                *dest = '\0';
                break;
            }
        }
    }
    return tmp;
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
    size_t ret = strlen(src);
    if (size) {
        size_t len = (ret >= size) ? size - 1 : ret;
        memcpy(dest, src, len);
        dest[len] = '\0';
    }
    return ret;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
    size_t dsize = strlen(dest);
    size_t len = strlen(src);
    size_t res = dsize + len;

    // The destination must already be a terminated string inside count.
    BUG_ON(dsize >= count);

    dest += dsize;
    count -= dsize;
    if (len >= count)
        len = count - 1;
    memcpy(dest, src, len);
    dest[len] = 0;
    return res;
}

char *strsep(char **s, const char *ct)
{
    char *sbegin = *s;
    if (!sbegin)
        return nullptr;
    char *end = strpbrk(sbegin, ct);
    if (end)
        *end++ = '\0';
    *s = end;
    return sbegin;
}

char *strreplace(char *str, char old, char new_)
{
    char *s = str;
    for (; *s; ++s)
        if (*s == old)
            *s = new_;
    return str;
}

char *skip_spaces(const char *str)
{
    while (isspace(*str))
        ++str;
    return const_cast<char *>(str);
}

char *strim(char *s)
{
    size_t size = strlen(s);
    if (!size)
        return s;

    char *end = s + size;
    while (end > s && isspace(end[-1]))
        end--;
    *end = '\0';
    return skip_spaces(s);
}

bool sysfs_streq(const char *s1, const char *s2)
{
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    if (*s1 == *s2)
        return true;
    if (!*s1 && *s2 == '\n' && !s2[1])
        return true;
    if (*s1 == '\n' && !s1[1] && !*s2)
        return true;
    return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
    for (size_t index = 0; index < n; index++) {
        const char *item = array[index];
        if (!item)
            break;
        if (!strcmp(item, string))
            return index;
    }
    return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
    for (size_t index = 0; index < n; index++) {
        const char *item = array[index];
        if (!item)
            break;
        if (sysfs_streq(item, str))
            return index;
    }
    return -EINVAL;
}
