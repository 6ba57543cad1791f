#pragma once
// String and memory routines (lib/string.cpp).
#include <norix/types.h>
#include <norix/compiler.h>

// Host tests normally use the C library's routines of the C names. A test
// that exercises the kernel's own versions force-includes
// host/kernel_libc_names.h, which renames them (NORIX_HOST_KERNEL_LIBC).
#if defined(__NORIX_HOST__) && !defined(NORIX_HOST_KERNEL_LIBC)
#include <string.h>
#include <strings.h>
#else
extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
int bcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t len);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strstr(const char *haystack, const char *needle);
char *strcpy(char *dest, const char *src);
char *stpcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t n);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t n);
size_t strlcpy(char *dest, const char *src, size_t size);
size_t strlcat(char *dest, const char *src, size_t count);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **s, const char *ct);
}
#endif

// Bounded copy that always terminates: the number of bytes copied (without
// the NUL), or -E2BIG when src did not fit (dest then holds a truncated,
// terminated copy; count 0 writes nothing).
ssize_t strscpy(char *dest, const char *src, size_t count);
ssize_t strscpy_pad(char *dest, const char *src, size_t count);

char *strnchr(const char *s, size_t count, int c);
char *strnchrnul(const char *s, size_t count, int c);
char *strnstr(const char *s1, const char *s2, size_t len);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
u16 *memset16(u16 *s, u16 v, size_t count);
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

char *strreplace(char *s, char old, char new_);
char *skip_spaces(const char *str);
char *strim(char *s);

bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
int __sysfs_match_string(const char *const *array, size_t n, const char *s);

// Copies in allocated memory (mm/util.cpp). The _const forms keep a string
// of the kernel's read-only data as it is; release those with kfree_const.
char *kstrdup(const char *s, gfp_t gfp) __malloc;
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);

// Clears secrets: the empty asm that reads the buffer keeps the compiler
// from dropping the stores as dead.
static inline void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    __asm__ __volatile__("" : : "r"(s) : "memory");
}
