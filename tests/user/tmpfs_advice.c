/*
 * madvise and the mlock family from user mode: dropped anonymous pages
 * read back as zeros, reclaim on demand keeps anonymous and tmpfs data
 * (there is no swap), locking and unlocking ranges, and the input both
 * refuse.
 */
#include "mm_calls.h"

#define P PAGE_SIZE
#define NR_mlock 150
#define NR_munlock 151
#define NR_mlockall 152
#define NR_munlockall 153
#define NR_madvise 220
#define NR_mlock2 390
#define MADV_DONTNEED 4
#define MADV_WIPEONFORK 18
#define MADV_COLD 20
#define MADV_PAGEOUT 21
#define MADV_POPULATE_WRITE 23
#define MCL_CURRENT 1
#define MCL_FUTURE 2
#define MCL_ONFAULT 4
#define ENOMEM 12

static long madvise(unsigned long a, unsigned long len, int advice) { return syscall3(NR_madvise, a, len, advice); }

int main(void)
{
    long a = anon_map(0, 4 * P, PROT_READ | PROT_WRITE, 0);
    CHECK(1, !is_err(a));
    poke(a, 7);
    poke(a + P, 8);

    /* Bad lengths, addresses and advice. */
    CHECK(2, madvise(a, 0xfffff001ul, MADV_DONTNEED) == -EINVAL);
    CHECK(3, madvise(0xfffff000ul, 2 * P, MADV_DONTNEED) == -EINVAL);
    CHECK(4, madvise(a + 1, P, MADV_DONTNEED) == -EINVAL);
    CHECK(5, madvise(a, P, 5) == -EINVAL);
    CHECK(6, madvise(a, P, 25) == -EINVAL);
    CHECK(7, madvise(a, 0, 100) == -EINVAL);
    CHECK(8, madvise(a, 0, MADV_DONTNEED) == 0);

    /* Reclaim on demand: without swap anonymous pages stay. */
    CHECK(10, madvise(a, 2 * P, MADV_PAGEOUT) == 0);
    CHECK(11, madvise(a, 2 * P, MADV_COLD) == 0);
    CHECK(12, peek(a) == 7 && peek(a + P) == 8);
    /* Dropped pages come back as zeros. */
    CHECK(13, madvise(a, P, MADV_DONTNEED) == 0);
    CHECK(14, peek(a) == 0 && peek(a + P) == 8);
    CHECK(15, madvise(a + 2 * P, 2 * P, MADV_POPULATE_WRITE) == 0);

    /* A gap in the range: what is mapped is advised, ENOMEM reported. */
    CHECK(16, sys_munmap(a + 3 * P, P) == 0);
    CHECK(17, madvise(a, 5 * P, MADV_COLD) == -ENOMEM);

    /* Shared memory, anonymous or of a file, cannot be wiped on fork. */
    long s = sys_mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(20, !is_err(s));
    poke(s, 9);
    CHECK(21, madvise(s, P, MADV_WIPEONFORK) == -EINVAL);
    CHECK(22, madvise(s, P, MADV_PAGEOUT) == 0);
    CHECK(23, peek(s) == 9);

    /* Locking. */
    CHECK(30, syscall2(NR_mlock, a, 2 * P) == 0);
    CHECK(31, peek(a + P) == 8);
    CHECK(32, madvise(a, P, MADV_DONTNEED) == -EINVAL);
    CHECK(33, madvise(a, P, MADV_PAGEOUT) == -EINVAL);
    CHECK(34, syscall2(NR_munlock, a, 2 * P) == 0);
    CHECK(35, madvise(a, P, MADV_DONTNEED) == 0);
    CHECK(36, syscall3(NR_mlock2, a, P, 2) == -EINVAL);
    CHECK(37, syscall3(NR_mlock2, a, P, 1) == 0);
    CHECK(38, syscall2(NR_munlock, a, P) == 0);
    CHECK(39, syscall1(NR_mlockall, 0) == -EINVAL);
    CHECK(40, syscall1(NR_mlockall, MCL_ONFAULT) == -EINVAL);
    CHECK(41, syscall1(NR_mlockall, 8) == -EINVAL);
    CHECK(42, syscall1(NR_mlockall, MCL_CURRENT) == 0);
    CHECK(43, syscall0(NR_munlockall) == 0);
    long g = anon_map(0, P, PROT_READ, 0);
    CHECK(44, !is_err(g) && sys_munmap(g, P) == 0);
    CHECK(45, syscall2(NR_mlock, g, P) == -ENOMEM);
    return 0;
}
