// Formatted text in a freshly allocated string of exactly the right size.
#include <norix/sprintf.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <norix/string.h>

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;

    va_copy(aq, ap);
    unsigned int first = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);

    char *p = static_cast<char *>(kmalloc(first + 1, gfp));
    if (!p)
        return nullptr;

    // An argument that formats differently the second time (a nested %pV,
    // say) leaves a shorter or truncated text, but always a terminated one.
    unsigned int second = vsnprintf(p, first + 1, fmt, ap);
    WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)", first, second,
         fmt);
    return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = kvasprintf(gfp, fmt, ap);
    va_end(ap);
    return p;
}

// Constant texts are handed back as they are (kstrdup_const keeps strings
// of the kernel's read-only data); the result is released with kfree_const.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
    if (!strchr(fmt, '%'))
        return kstrdup_const(fmt, gfp);
    if (!strcmp(fmt, "%s")) {
        va_list aq;
        va_copy(aq, ap);
        const char *arg = va_arg(aq, const char *);
        va_end(aq);
        return kstrdup_const(arg, gfp);
    }
    return kvasprintf(gfp, fmt, ap);
}
