#pragma once
// Character classes of the Latin-1 set, from one read-only table
// (lib/ctype.cpp). Every classification and case fold in the text library
// goes through it, so a byte's class is the same everywhere.
//
// The classifiers are macros over an unsigned byte so that they also work
// in host builds, where the C library declares functions of the same names.
#include <norix/types.h>

#define CT_UPPER 0x01     // upper case
#define CT_LOWER 0x02     // lower case
#define CT_DIGIT 0x04     // digit
#define CT_CNTRL 0x08     // control
#define CT_PUNCT 0x10     // punctuation
#define CT_SPACE 0x20     // white space: 0x09 to 0x0d, 0x20 and 0xa0
#define CT_HEX 0x40       // hexadecimal digit
#define CT_HARDSPACE 0x80 // hard space: 0x20 and 0xa0

extern const unsigned char _ctype[256];

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

#undef isalnum
#undef isalpha
#undef iscntrl
#undef isdigit
#undef isgraph
#undef islower
#undef isprint
#undef ispunct
#undef isspace
#undef isupper
#undef isxdigit
#undef isascii
#undef toascii
#undef tolower
#undef toupper

#define isalnum(c) ((__ismask(c) & (CT_UPPER | CT_LOWER | CT_DIGIT)) != 0)
#define isalpha(c) ((__ismask(c) & (CT_UPPER | CT_LOWER)) != 0)
#define iscntrl(c) ((__ismask(c) & (CT_CNTRL)) != 0)
#define isdigit(c) __isdigit(c)
#define isgraph(c) ((__ismask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT)) != 0)
#define islower(c) ((__ismask(c) & (CT_LOWER)) != 0)
#define isprint(c) ((__ismask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARDSPACE)) != 0)
#define ispunct(c) ((__ismask(c) & (CT_PUNCT)) != 0)
#define isspace(c) ((__ismask(c) & (CT_SPACE)) != 0)
#define isupper(c) ((__ismask(c) & (CT_UPPER)) != 0)
#define isxdigit(c) ((__ismask(c) & (CT_DIGIT | CT_HEX)) != 0)
#define isascii(c) (((unsigned char)(c)) <= 0x7f)
#define toascii(c) (((unsigned char)(c)) & 0x7f)

static inline int __isdigit(int c)
{
    return '0' <= c && c <= '9';
}

static inline unsigned char __tolower(unsigned char c)
{
    if (isupper(c))
        c -= 'A' - 'a';
    return c;
}

static inline unsigned char __toupper(unsigned char c)
{
    if (islower(c))
        c -= 'a' - 'A';
    return c;
}

#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)

// Fast lower-casing of an ASCII letter for callers that know their input
// is a letter (or do not care what non-letters become).
static inline char _tolower(const char c)
{
    return c | 0x20;
}

static inline int isodigit(const char c)
{
    return c >= '0' && c <= '7';
}
