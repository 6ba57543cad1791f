/*
 * The system-call door from user mode: a generic call, the thread-pointer
 * calls with the kuser helper and TPIDRURO agreeing, the numbers that
 * answer -ENOSYS, and the cache-flush call's argument checks.
 */
#include "check.h"
#include "uapi.h"

static unsigned long read_tpidruro(void)
{
    unsigned long v;
    __asm__ __volatile__("mrc p15, 0, %0, c13, c0, 3" : "=r"(v));
    return v;
}

static unsigned long read_tpidrurw(void)
{
    unsigned long v;
    __asm__ __volatile__("mrc p15, 0, %0, c13, c0, 2" : "=r"(v));
    return v;
}

static void write_tpidrurw(unsigned long v) { __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 2" : : "r"(v)); }

static void flush_target(void) {}

int main(void)
{
    /* The launcher is the parent. */
    CHECK(1, sys_getppid() > 0);
    CHECK(2, sys_getpid() != sys_getppid());

    /* A new program starts with both thread registers 0. */
    CHECK(8, sys_get_tls() == 0 && kuser_get_tls() == 0 && read_tpidrurw() == 0);
    /* The user-writable one survives calls and switches. */
    write_tpidrurw(0xabcd0123);
    for (int i = 0; i < 10; i++)
        syscall0(__NR_sched_yield);
    CHECK(9, read_tpidrurw() == 0xabcd0123);

    /* The thread pointer reaches TPIDRURO on the way out. */
    CHECK(3, sys_set_tls(0x5eed1234) == 0);
    CHECK(4, sys_get_tls() == 0x5eed1234);
    CHECK(5, kuser_get_tls() == 0x5eed1234);
    CHECK(6, read_tpidruro() == 0x5eed1234);
    /* ... and survives further calls. */
    sys_getppid();
    CHECK(7, read_tpidruro() == 0x5eed1234);

    /* Numbers with no handler. */
    CHECK(10, syscall0(__NR_syscalls) == -ENOSYS);
    CHECK(11, syscall0(0xeffff) == -ENOSYS);
    CHECK(12, syscall0(0xf0007) == -ENOSYS);
    CHECK(13, syscall0(0xf07ff) == -ENOSYS);
    /* An unbuilt slot of the table (remap_file_pages is not built). */
    CHECK(14, syscall0(7) == -ENOSYS);

    /* The cache flush. */
    unsigned long code = (unsigned long)flush_target & ~1ul;
    CHECK(20, syscall3(__ARM_NR_cacheflush, code + 64, code, 0) == -EINVAL);
    CHECK(21, syscall3(__ARM_NR_cacheflush, code, code + 64, 1) == -EINVAL);
    CHECK(22, syscall3(__ARM_NR_cacheflush, 0xbeffff00, 0xbf000100, 0) == -EFAULT);
    CHECK(23, syscall3(__ARM_NR_cacheflush, code, code, 0) == 0);
    CHECK(24, syscall3(__ARM_NR_cacheflush, code, code + 64, 0) == 0);

    /* Seven arguments reach the handler: the fifth and sixth from r4 and
     * r5 are not lost by a call that ignores them. */
    CHECK(30, syscall6(__NR_getppid, 1, 2, 3, 4, 5, 6) == sys_getppid());
    return 0;
}
