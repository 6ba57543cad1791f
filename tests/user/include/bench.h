/*
 * Rows of `make bench` from user mode: the cycle counter (an instruction
 * count under tools/bench) and the row line, printed on descriptor 1 as
 * the kernel prints its rows: "bench: NAME: COUNT instructions (budget
 * BUDGET)".
 */
#ifndef USER_BENCH_H
#define USER_BENCH_H

#include "check.h"

static inline u32 ccnt(void)
{
    u32 v;
    __asm__ __volatile__("isb\n\tmrc p15, 0, %0, c9, c13, 0" : "=r"(v) : : "memory");
    return v;
}

static inline void put_row(const char *name, u32 count, u32 budget)
{
    char line[160];
    size_t n = 0;
    const char *parts[] = { "bench: ", name, ": " };
    for (int i = 0; i < 3; i++)
        for (const char *s = parts[i]; *s; s++)
            line[n++] = *s;
    u32 values[2] = { count, budget };
    const char *after[2] = { " instructions (budget ", ")\n" };
    for (int v = 0; v < 2; v++) {
        char digits[12];
        int d = 0;
        u32 x = values[v];
        do {
            digits[d++] = (char)('0' + x % 10);
            x /= 10;
        } while (x);
        while (d)
            line[n++] = digits[--d];
        for (const char *s = after[v]; *s; s++)
            line[n++] = *s;
    }
    sys_write(1, line, n);
}

#endif
