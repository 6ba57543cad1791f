#pragma once
// Matching option tokens such as "uid=%u" against a table of patterns and
// converting the matched pieces (lib/parser.cpp).
#include <norix/types.h>
#include <norix/compiler.h>

struct match_token {
    int token;
    const char *pattern;
};

// A table ends with a row whose pattern is null; its token is the result
// for a token that matches nothing.
typedef struct match_token match_table_t[];

#define MAX_OPT_ARGS 3

// A piece of a matched token: [from, to).
typedef struct {
    char *from;
    char *to;
} substring_t;

int match_token(char *s, const match_table_t table, substring_t args[]);
[[nodiscard]] int match_int(substring_t *s, int *result);
[[nodiscard]] int match_uint(substring_t *s, unsigned int *result);
[[nodiscard]] int match_u64(substring_t *s, u64 *result);
[[nodiscard]] int match_octal(substring_t *s, int *result);
[[nodiscard]] int match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s) __malloc;
