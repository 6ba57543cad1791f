/*
 * prctl's remaining options: the machine-check kill policy, THP disable,
 * the I/O-flusher flags, memory-deny-write-execute (set once, then fixed),
 * the saved auxiliary vector, and the address-space descriptors of
 * PR_SET_MM one at a time, with the bad input each refuses.
 */
#include "check.h"
#include "uapi.h"

#define NR_open 5
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define EPERM 1
#define EBADF 9
#define EACCES 13

#define PR_MCE_KILL 33
#define PR_MCE_KILL_GET 34
#define PR_SET_MM 35
#define PR_SET_THP_DISABLE 41
#define PR_GET_THP_DISABLE 42
#define PR_SET_IO_FLUSHER 57
#define PR_GET_IO_FLUSHER 58
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#define PR_GET_AUXV 0x41555856

#define PR_SET_MM_BRK 7
#define PR_SET_MM_EXE_FILE 13
#define PR_SET_MM_MAP 14
#define PR_SET_MM_MAP_SIZE 15

static long prctl(long opt, long a2, long a3, long a4, long a5) { return syscall5(__NR_prctl, opt, a2, a3, a4, a5); }

static unsigned char auxv[200], part[200];
static unsigned long map[26];

int main(void)
{
    /* Each row: the call, then what PR_MCE_KILL_GET reads after it. */
    static const struct {
        long a2, a3, a4, result, get;
    } mce[] = {
        {1, 1, 0, 0, 1},       /* set, early */
        {1, 0, 0, 0, 0},       /* set, late */
        {1, 7, 0, -EINVAL, 0}, /* bad mode: the policy flag stays set */
        {1, 2, 0, 0, 2},       /* back to the default */
        {0, 1, 0, -EINVAL, 2}, /* clear takes no mode */
        {2, 0, 0, -EINVAL, 2},
        {1, 1, 1, -EINVAL, 2}, /* arg4 must be 0 */
        {1, 1, 0, 0, 1},
        {0, 0, 0, 0, 2},
    };
    for (unsigned i = 0; i < sizeof(mce) / sizeof(mce[0]); i++) {
        CHECK(1 + i, prctl(PR_MCE_KILL, mce[i].a2, mce[i].a3, mce[i].a4, 0) == mce[i].result);
        CHECK(20 + i, prctl(PR_MCE_KILL_GET, 0, 0, 0, 0) == mce[i].get);
    }
    CHECK(30, prctl(PR_MCE_KILL_GET, 1, 0, 0, 0) == -EINVAL);

    CHECK(31, prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0);
    CHECK(32, prctl(PR_SET_THP_DISABLE, 5, 0, 0, 0) == 0 && prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 1);
    CHECK(33, prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0) == 0 && prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0);
    CHECK(34, prctl(PR_SET_THP_DISABLE, 1, 1, 0, 0) == -EINVAL);

    CHECK(40, prctl(PR_GET_IO_FLUSHER, 0, 0, 0, 0) == 0);
    CHECK(41, prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) == 0 && prctl(PR_GET_IO_FLUSHER, 0, 0, 0, 0) == 1);
    CHECK(42, prctl(PR_SET_IO_FLUSHER, 2, 0, 0, 0) == -EINVAL);
    CHECK(43, prctl(PR_SET_IO_FLUSHER, 0, 0, 0, 0) == 0 && prctl(PR_GET_IO_FLUSHER, 0, 0, 0, 0) == 0);

    /* The saved vector: a short copy is a prefix of the whole. */
    memset(part, 0xee, sizeof(part));
    CHECK(50, prctl(PR_GET_AUXV, (long)auxv, sizeof(auxv), 0, 0) == 184);
    CHECK(51, prctl(PR_GET_AUXV, (long)part, 10, 0, 0) == 184);
    CHECK(52, !memcmp(part, auxv, 10) && part[10] == 0xee && ((unsigned long *)auxv)[0] != 0);
    CHECK(53, prctl(PR_GET_AUXV, 0, 0, 0, 0) == 184);
    CHECK(54, prctl(PR_GET_AUXV, 0xc0000000, 8, 0, 0) == -EFAULT);
    CHECK(55, prctl(PR_GET_AUXV, (long)auxv, 8, 1, 0) == -EINVAL);

    /* Descriptors: the break is where sys_brk(0) reports it. */
    unsigned long brk = syscall1(__NR_brk, 0);
    CHECK(60, prctl(PR_SET_MM, PR_SET_MM_BRK, brk + 4096, 0, 0) == 0);
    CHECK(61, syscall1(__NR_brk, 0) == (long)(brk + 4096));
    CHECK(62, prctl(PR_SET_MM, PR_SET_MM_BRK, brk, 0, 0) == 0 && syscall1(__NR_brk, 0) == (long)brk);
    unsigned int size = 0;
    CHECK(63, prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (long)&size, 0, 0) == 0 && size == 104);
    CHECK(64, prctl(PR_SET_MM, PR_SET_MM_MAP, (long)map, 100, 0) == -EINVAL);
    CHECK(65, prctl(PR_SET_MM, PR_SET_MM_MAP, (long)map, 104, 0) == -EINVAL); /* all zero */
    CHECK(66, prctl(PR_SET_MM, PR_SET_MM_BRK, brk, 0, 1) == -EINVAL);
    CHECK(67, prctl(PR_SET_MM, PR_SET_MM_BRK, 0x100, 0, 0) == -EINVAL);
    CHECK(68, prctl(PR_SET_MM, PR_SET_MM_BRK, 0xbf000000, 0, 0) == -EINVAL);
    CHECK(69, prctl(PR_SET_MM, 16, brk, 0, 0) == -EINVAL);
    CHECK(70, prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, 99, 0, 0) == -EBADF);
    long dir = syscall3(NR_open, (long)"/", O_RDONLY | O_DIRECTORY, 0);
    CHECK(71, dir >= 0 && prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, dir, 0, 0) == -EACCES);

    /* Memory-deny-write-execute cannot change once set. */
    CHECK(80, prctl(PR_GET_MDWE, 0, 0, 0, 0) == 0);
    CHECK(81, prctl(PR_SET_MDWE, 2, 0, 0, 0) == -EINVAL);
    CHECK(82, prctl(PR_SET_MDWE, 1, 0, 0, 0) == 0 && prctl(PR_GET_MDWE, 0, 0, 0, 0) == 1);
    CHECK(83, prctl(PR_SET_MDWE, 1, 0, 0, 0) == 0);
    CHECK(84, prctl(PR_SET_MDWE, 3, 0, 0, 0) == -EPERM);
    CHECK(85, prctl(PR_SET_MDWE, 0, 0, 0, 0) == -EPERM);
    CHECK(86, prctl(PR_GET_MDWE, 1, 0, 0, 0) == -EINVAL);
    return 0;
}
