/*
 * Checks of the test programs. Until the program has a console it
 * reports through its exit code: 0 when every check passed, otherwise the
 * number of the first check that failed.
 */
#ifndef USER_CHECK_H
#define USER_CHECK_H

#include "usys.h"

#define CHECK(n, cond)                                                                                       \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            sys_exit_group(n);                                                                               \
    } while (0)

void *memset(void *s, int c, size_t n);
void *memcpy(void *d, const void *s, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

/* The stack pointer the program started with (lib/start.S). */
extern unsigned long __initial_sp;

/* The kuser helper that reads the TLS value. */
static inline unsigned long kuser_get_tls(void)
{
    return ((unsigned long (*)(void))KUSER_GET_TLS)();
}

#endif
