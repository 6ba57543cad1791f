/* The few library routines the test programs and the compiler need. */
#include "usys.h"

/* The stack pointer the program started with (lib/start.S). */
unsigned long __initial_sp;

void sys_exit_group(int code)
{
    for (;;)
        syscall1(__NR_exit_group, code);
}

void sys_exit(int code)
{
    for (;;)
        syscall1(__NR_exit, code);
}

void *memset(void *s, int c, size_t n)
{
    volatile u8 *p = s;
    while (n--)
        *p++ = (u8)c;
    return s;
}

void *memcpy(void *d, const void *s, size_t n)
{
    volatile u8 *dp = d;
    const u8 *sp = s;
    while (n--)
        *dp++ = *sp++;
    return d;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *pa = a, *pb = b;
    for (; n; n--, pa++, pb++)
        if (*pa != *pb)
            return *pa - *pb;
    return 0;
}

size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}
