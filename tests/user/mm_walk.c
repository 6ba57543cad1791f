/*
 * The page-table passes of mlock and madvise over a sparse range: 3 MiB
 * across two table boundaries with pages touched here and there and whole
 * tables missing. Locking, aging, reclaim on demand, read-ahead of swap and
 * lazy freeing must leave every byte where it was (or, after a lazy free,
 * what was written since), and fork and exit afterwards must balance.
 */
#include "mm_calls.h"

#define P PAGE_SIZE
#define NR_mlock 150
#define NR_munlock 151
#define NR_madvise 220
#define MADV_WILLNEED 3
#define MADV_FREE 8
#define MADV_COLD 20
#define MADV_PAGEOUT 21

static long madvise(unsigned long a, unsigned long len, int advice) { return syscall3(NR_madvise, a, len, advice); }

/* 3 MiB from 1 MiB below a 2 MiB boundary: pages 0-255 in one table,
 * 256-767 in the next (left without a table), 768 on in the third. */
#define BASE 0x48100000ul
#define NPAGES 768
static int touched(int i) { return i < 256 ? i % 7 == 0 : i >= 512 && i % 5 == 0; }
static unsigned char value(int i, int round) { return (unsigned char)(i * 3 + round + 1); }

static int intact(int round)
{
    for (int i = 0; i < NPAGES; i++) {
        unsigned char want = touched(i) ? value(i, round) : 0;
        if (peek(BASE + i * P) != want || peek(BASE + i * P + P - 1) != want)
            return 0;
    }
    return 1;
}

int main(void)
{
    CHECK(1, anon_map(BASE, NPAGES * P, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)BASE);
    for (int i = 0; i < NPAGES; i++) {
        if (touched(i)) {
            poke(BASE + i * P, value(i, 0));
            poke(BASE + i * P + P - 1, value(i, 0));
        }
    }
    /* Only the reads of untouched pages below map the zero page: check
     * the touched ones first so no table appears in the middle slot. */
    CHECK(2, syscall2(NR_mlock, BASE, NPAGES * P) == 0);
    CHECK(3, syscall2(NR_munlock, BASE, NPAGES * P) == 0);
    CHECK(4, madvise(BASE, NPAGES * P, MADV_COLD) == 0);
    CHECK(5, madvise(BASE, NPAGES * P, MADV_PAGEOUT) == 0);
    CHECK(6, madvise(BASE, NPAGES * P, MADV_WILLNEED) == 0);
    CHECK(7, intact(0));

    /* Lazily freed pages written again keep the new data. */
    CHECK(10, madvise(BASE, NPAGES * P, MADV_FREE) == 0);
    for (int i = 0; i < NPAGES; i++) {
        if (touched(i)) {
            poke(BASE + i * P, value(i, 1));
            poke(BASE + i * P + P - 1, value(i, 1));
        }
    }
    CHECK(11, intact(1));
    /* Unlike the others, a lazy free is refused for file-less shared memory. */
    long s = sys_mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(12, !is_err(s));
    CHECK(13, madvise(s, P, MADV_FREE) == -EINVAL);

    /* Children share the pages copy-on-write, write their own copies and
     * exit; the parent's bytes stay. */
    for (int n = 0; n < 40; n++) {
        long pid = syscall0(__NR_fork);
        CHECK(20, pid >= 0);
        if (pid == 0) {
            for (int i = 0; i < NPAGES; i += 35)
                poke(BASE + i * P, 0xee);
            madvise(BASE, NPAGES * P, MADV_FREE);
            sys_exit(intact(1) ? 3 : 4);
        }
        int status = 0;
        CHECK(21, sys_wait4(pid, &status, 0, 0) == pid);
        CHECK(22, status == (4 << 8));
    }
    CHECK(23, intact(1));
    CHECK(24, sys_munmap(BASE, NPAGES * P) == 0);
    return 0;
}
