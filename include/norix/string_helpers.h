#pragma once
// Sizes as text, escaping and unescaping, quotable copies and numbered
// string arrays (lib/string_helpers.cpp).
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/gfp_types.h>

enum string_size_units {
    STRING_UNITS_10 = 0,   // 1000: "kB", "MB", ...
    STRING_UNITS_2 = 1,    // 1024: "KiB", "MiB", ...
};

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

// Classes of string_escape_mem.
#define ESCAPE_SPACE 0x01
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL 0x04
#define ESCAPE_OCTAL 0x08
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10     // only non-printable characters
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20
#define ESCAPE_NA 0x40     // only non-ASCII characters
#define ESCAPE_NAP 0x80    // only non-printable or non-ASCII characters
#define ESCAPE_APPEND 0x100 // `only` adds to the restricted set

// Returns the length of the whole escaped text; writes what fits in `osz`
// bytes and no NUL.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);

// Classes of string_unescape.
#define UNESCAPE_SPACE 0x01
#define UNESCAPE_OCTAL 0x02
#define UNESCAPE_HEX 0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

// Size 0 means unlimited; the result excludes the NUL always written.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

char *kstrdup_quotable(const char *src, gfp_t gfp) __malloc;
char *kstrdup_and_replace(const char *src, char old, char nnew, gfp_t gfp) __malloc;

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
void kfree_strarray(char **array, size_t n);
