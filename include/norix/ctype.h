#pragma once
// Character classes of the Latin-1 set, from one read-only table
// (lib/ctype.cpp). Every classification and case fold in the text library
// goes through it, so a byte's class is the same everywhere.
//
// The classifiers are macros over an unsigned byte so that they also work
// in host builds, where the C library declares functions of the same names.
#include <norix/types.h>

#define _U 0x01  // upper case
#define _L 0x02  // lower case
#define _D 0x04  // digit
#define _C 0x08  // control
#define _P 0x10  // punctuation
#define _S 0x20  // white space: 0x09 to 0x0d, 0x20 and 0xa0
#define _X 0x40  // hexadecimal digit
#define _SP 0x80 // hard space: 0x20 and 0xa0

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

#define isalnum(c) ((__ismask(c) & (_U | _L | _D)) != 0)
#define isalpha(c) ((__ismask(c) & (_U | _L)) != 0)
#define iscntrl(c) ((__ismask(c) & (_C)) != 0)
#define isdigit(c) __isdigit(c)
#define isgraph(c) ((__ismask(c) & (_P | _U | _L | _D)) != 0)
#define islower(c) ((__ismask(c) & (_L)) != 0)
#define isprint(c) ((__ismask(c) & (_P | _U | _L | _D | _SP)) != 0)
#define ispunct(c) ((__ismask(c) & (_P)) != 0)
#define isspace(c) ((__ismask(c) & (_S)) != 0)
#define isupper(c) ((__ismask(c) & (_U)) != 0)
#define isxdigit(c) ((__ismask(c) & (_D | _X)) != 0)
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
