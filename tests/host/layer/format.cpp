// Stand-ins for the kernel-only formatting helpers, over the C library's
// vsnprintf, for host tests that do not link the kernel's own formatter.
// Weak, so a test that links lib/vsprintf.cpp uses the real ones.
#include <norix/sprintf.h>

__attribute__((weak)) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (!size)
        return 0;
    int i = std::vsnprintf(buf, size, fmt, args);
    if (i < 0)
        return 0;
    return (size_t)i < size ? i : (int)size - 1;
}

__attribute__((weak)) int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vscnprintf(buf, size, fmt, args);
    va_end(args);
    return i;
}
