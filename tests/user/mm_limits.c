/*
 * The area-count limit: splitting areas until the address space holds
 * 65530 of them, after which a further split fails with -ENOMEM and
 * leaves everything as it was.
 */
#include "mm_calls.h"

#define P PAGE_SIZE
#define MAX_MAP_COUNT 65530
#define SPAN (2 * MAX_MAP_COUNT + 64) /* pages: room for every split */

int main(void)
{
    long base = anon_map(0, SPAN * P, PROT_READ, 0);
    CHECK(1, !is_err(base));

    /* Every other page made writable: each call splits one more area in
     * three, until the limit refuses. */
    int splits = 0;
    long err = 0;
    for (int i = 1; i + 1 < SPAN; i += 2) {
        err = sys_mprotect(base + i * P, P, PROT_READ | PROT_WRITE);
        if (err)
            break;
        splits++;
    }
    CHECK(2, err == -ENOMEM);
    /* The program, its stack, the signal page and this area were there
     * first: the splits stop within a few areas of the limit. */
    CHECK(3, splits > MAX_MAP_COUNT / 2 - 8 && splits < MAX_MAP_COUNT / 2);

    /* Nothing of the refused call happened: its page is still read-only
     * (a write would fault), its neighbour still writable. */
    unsigned long refused = base + (2 * splits + 1) * P;
    poke(refused - 2 * P, 7);
    CHECK(4, peek(refused - 2 * P) == 7);
    CHECK(5, sys_mprotect(refused, P, PROT_READ | PROT_WRITE) == -ENOMEM);
    /* Unmapping areas makes room again. */
    CHECK(7, sys_munmap(refused - 6 * P, 4 * P) == 0);
    CHECK(8, sys_mprotect(refused, P, PROT_READ | PROT_WRITE) == 0);

    CHECK(9, sys_munmap(base, SPAN * P) == 0);
    /* Everything is back: an area can be split again. */
    base = anon_map(0, 3 * P, PROT_READ, 0);
    CHECK(11, !is_err(base) && sys_mprotect(base + P, P, PROT_READ | PROT_WRITE) == 0);
    return 0;
}
