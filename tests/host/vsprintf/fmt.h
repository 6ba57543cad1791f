#pragma once
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/err.h>
#include <array>
#include <string>
#include <vector>

// The formatted text with every byte it stored (a %c of 0 included).
__printf(1, 2) static inline std::string fmt(const char *f, ...)
{
    va_list ap, ap2;
    va_start(ap, f);
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, f, ap);
    std::vector<char> buf(n + 1, 'Z');
    int m = vsnprintf(buf.data(), buf.size(), f, ap2);
    va_end(ap2);
    va_end(ap);
    EXPECT_EQ(n, m);
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf.data(), n);
}

// Digits of a full pointer on this machine, for the zero-padded forms.
static inline std::string ptr_digits(const std::string &tail)
{
    return std::string(2 * sizeof(void *) - tail.size(), '0') + tail;
}

// "(ptrval)" is padded to the width of a full pointer.
static inline std::string ptrval()
{
    return std::string(2 * sizeof(void *) - 8, ' ') + "(ptrval)";
}
