// Host stand-ins for the kernel's number parsers, over the C library. Weak,
// so that a test linking the kernel's own parsers uses those.
#include <norix/kernel.h>
#include <norix/errno.h>
#include <norix/sprintf.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

__attribute__((weak)) unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    return std::strtoull(cp, endp, (int)base);
}

__attribute__((weak)) unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return (unsigned long)std::strtoull(cp, endp, (int)base);
}

__attribute__((weak)) int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    char *end;
    if (!*s || *s == '-' || *s == '+' || *s == ' ')
        return -EINVAL;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, (int)base);
    if (end == s)
        return -EINVAL;
    if (*end == '\n')
        end++;
    if (*end)
        return -EINVAL;
    if (errno == ERANGE || v > UINT_MAX)
        return -ERANGE;
    *res = (unsigned int)v;
    return 0;
}
