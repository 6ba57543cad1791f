#pragma once
// Text to integer (lib/kstrtox.cpp). The strict kstrto* parsers accept
// exactly one number with at most one trailing newline and return 0,
// -EINVAL (no digits or trailing text) or -ERANGE (does not fit); the
// destination is written only on success. The lenient simple_strto*
// parsers take what they can and report where they stopped.
#include <norix/types.h>
#include <norix/compiler.h>

// Set in the result of _parse_integer_limit when the value overflowed.
#define KSTRTOX_OVERFLOW (1U << 31)

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res, size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
[[nodiscard]] int kstrtobool(const char *s, bool *res);

[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
    return _kstrtoul(s, base, res);
}

[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res)
{
    return _kstrtol(s, base, res);
}

[[nodiscard]] static inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
    return kstrtoull(s, base, res);
}

[[nodiscard]] static inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
    return kstrtoll(s, base, res);
}

[[nodiscard]] static inline int kstrtou32(const char *s, unsigned int base, u32 *res)
{
    return kstrtouint(s, base, res);
}

[[nodiscard]] static inline int kstrtos32(const char *s, unsigned int base, s32 *res)
{
    return kstrtoint(s, base, res);
}

unsigned long long simple_strntoull(const char *startp, size_t max_chars, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
