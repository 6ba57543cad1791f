/*
 * The ARM ptrace requests on a stopped child: the general registers (get,
 * set, and the check that refuses a privileged CPSR), the user area with
 * its special words and bounds, the VFP set read and written, the thread
 * area, the register sets by core-note type, system-call stops (the number changed at the entry stop, a call
 * skipped with -1), and what the child sees after it is continued.
 */
#include "check.h"
#include "sig.h"
#include "vfp.h"

#define PTRACE_TRACEME 0
#define PTRACE_PEEKUSR 3
#define PTRACE_POKEUSR 6
#define PTRACE_CONT 7
#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GET_THREAD_AREA 22
#define PTRACE_GETVFPREGS 27
#define PTRACE_SETVFPREGS 28
#define PTRACE_GETHBPREGS 29
#define PTRACE_SET_SYSCALL 23
#define PTRACE_SYSCALL 24
#define PTRACE_GETREGSET 0x4204
#define PTRACE_SETREGSET 0x4205
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_ARM_VFP 0x400

struct iov {
    void *base;
    unsigned long len;
};

struct user_vfp_set {
    u64 fpregs[32];
    u32 fpscr;
};

static long ptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
    return syscall4(__NR_ptrace, req, pid, addr, data);
}

static u64 pattern[32];

static void child(void)
{
    if (ptrace(PTRACE_TRACEME, 0, 0, 0))
        sys_exit_group(50);
    pid_t me = sys_getpid();
    sys_set_tls(0x7150);
    vfp_pattern(pattern, 0x13572468);
    vfp_load_all(pattern);
    fpscr_write(0x00c00000);
    /* The debugger makes the stop's kill return 77 and changes d5. */
    long r = raise_self(SIGSTOP);
    u64 now[32];
    vfp_store_all(now);
    if (r != 77)
        sys_exit_group(51);
    if (now[5] != 0x0123456789abcdefull || now[4] != pattern[4] || fpscr_read() != 0x00c00000)
        sys_exit_group(52);
    /* The tracer turns this getppid into getpid ... */
    if (syscall0(__NR_getppid) != me)
        sys_exit_group(53);
    /* ... and skips this one, leaving 4242 as its result. */
    if (syscall1(__NR_getppid, 1) != 4242)
        sys_exit_group(54);
    sys_exit_group(0);
}

int main(void)
{
    pid_t pid = syscall0(__NR_fork);
    CHECK(1, pid >= 0);
    if (pid == 0)
        child();

    int status = 0;
    CHECK(2, sys_wait4(pid, &status, WUNTRACED, NULL) == pid);
    CHECK(3, (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == SIGSTOP);

    unsigned long regs[18];
    CHECK(10, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == 0);
    CHECK(11, (regs[16] & 0x1f) == 0x10 && regs[0] == 0);
    unsigned long word = 0;
    CHECK(12, ptrace(PTRACE_PEEKUSR, pid, 0x3c, (unsigned long)&word) == 0 && word == regs[15]);
    CHECK(13, ptrace(PTRACE_PEEKUSR, pid, 0x10000, (unsigned long)&word) == 0 && word == 0x10000);
    word = 1;
    CHECK(14, ptrace(PTRACE_PEEKUSR, pid, 0x100, (unsigned long)&word) == 0 && word == 0);
    CHECK(15, ptrace(PTRACE_PEEKUSR, pid, 0x128, (unsigned long)&word) == -EIO);
    CHECK(16, ptrace(PTRACE_PEEKUSR, pid, 2, (unsigned long)&word) == -EIO);

    /* A privileged mode or masked IRQs are refused, and change nothing. */
    CHECK(20, ptrace(PTRACE_POKEUSR, pid, 0x40, (regs[16] & ~0x1ful) | 0x13) == -EINVAL);
    CHECK(21, ptrace(PTRACE_POKEUSR, pid, 0x40, regs[16] | 0x80) == -EINVAL);
    unsigned long bad[18];
    memcpy(bad, regs, sizeof(bad));
    bad[16] = (bad[16] & ~0x1ful) | 0x13;
    bad[0] = 99;
    CHECK(22, ptrace(PTRACE_SETREGS, pid, 0, (unsigned long)bad) == -EINVAL);
    unsigned long again[18];
    CHECK(23, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)again) == 0 && memcmp(again, regs, sizeof(regs)) == 0);
    /* A good change goes in: the child's kill returns 77. */
    regs[0] = 77;
    CHECK(24, ptrace(PTRACE_SETREGS, pid, 0, (unsigned long)regs) == 0);
    CHECK(25, ptrace(PTRACE_SETREGS, pid, 0, 0xbfffff00) == -EFAULT);

    unsigned long tls = 0;
    CHECK(30, ptrace(PTRACE_GET_THREAD_AREA, pid, 0, (unsigned long)&tls) == 0 && tls == 0x7150);

    struct user_vfp_set vfp;
    vfp_pattern(pattern, 0x13572468);
    CHECK(40, ptrace(PTRACE_GETVFPREGS, pid, 0, (unsigned long)&vfp) == 0);
    CHECK(41, memcmp(vfp.fpregs, pattern, sizeof(pattern)) == 0 && vfp.fpscr == 0x00c00000);
    vfp.fpregs[5] = 0x0123456789abcdefull;
    CHECK(42, ptrace(PTRACE_SETVFPREGS, pid, 0, (unsigned long)&vfp) == 0);

    /* The register sets: the same bytes as the older requests; a longer
     * vector is cut to the set's size, a shorter one gets a prefix. */
    {
        static unsigned long set[80];
        struct iov iov = {set, sizeof(set)};
        CHECK(90, ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov) == 0 && iov.len == 72);
        CHECK(91, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)again) == 0 && !memcmp(set, again, 72));
        iov.len = 8;
        set[2] = 0x5a5a;
        CHECK(92, ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov) == 0 && iov.len == 8 &&
                      set[2] == 0x5a5a);
        iov.len = sizeof(set);
        CHECK(93, ptrace(PTRACE_GETREGSET, pid, NT_ARM_VFP, (unsigned long)&iov) == 0 && iov.len == 260 &&
                      !memcmp(set, &vfp, 260));
        iov.len = 6;
        CHECK(94, ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov) == -EINVAL);
        iov.len = 8;
        CHECK(95, ptrace(PTRACE_GETREGSET, pid, 0x401, (unsigned long)&iov) == -EINVAL);
        iov.len = sizeof(set);
        CHECK(96, ptrace(PTRACE_GETREGSET, pid, NT_PRFPREG, (unsigned long)&iov) == 0 && iov.len == 116);
        /* Writes: a privileged CPSR is refused; fpscr alone changes. */
        memcpy(set, again, 72);
        set[16] = (set[16] & ~0x1ful) | 0x13;
        iov.len = 72;
        CHECK(97, ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov) == -EINVAL);
        memcpy(set, again, 72);
        CHECK(98, ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov) == 0 && iov.len == 72);
        memcpy(set, &vfp, 260);
        iov.len = 260;
        CHECK(99, ptrace(PTRACE_SETREGSET, pid, NT_ARM_VFP, (unsigned long)&iov) == 0);
        iov.base = (void *)0xbffff000;
        CHECK(100, ptrace(PTRACE_SETREGSET, pid, NT_ARM_VFP, (unsigned long)&iov) == -EFAULT);
        CHECK(101, ptrace(PTRACE_GETREGSET, pid, NT_ARM_VFP, 0xc0000000) == -EFAULT);
    }

    /* No breakpoint engine: the hardware-breakpoint requests fail. */
    CHECK(50, ptrace(PTRACE_GETHBPREGS, pid, 0, (unsigned long)&word) == -EIO);

    /* System-call stops: the number changed at the entry stop, the
     * frame's ip slot telling entry (0) from exit (1). */
    CHECK(60, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(61, sys_wait4(pid, &status, 0, NULL) == pid && (status & 0xff) == 0x7f && ((status >> 8) & 0x7f) == SIGTRAP);
    CHECK(62, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == 0 && regs[7] == __NR_getppid && regs[12] == 0);
    CHECK(63, ptrace(PTRACE_SET_SYSCALL, pid, 0, __NR_getpid) == 0);
    CHECK(64, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(65, sys_wait4(pid, &status, 0, NULL) == pid && ((status >> 8) & 0x7f) == SIGTRAP);
    CHECK(66, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == 0 && regs[12] == 1 && regs[0] == (unsigned long)pid);
    /* Number -1 skips the call; the r0 left at the entry stop is its result. */
    CHECK(67, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(68, sys_wait4(pid, &status, 0, NULL) == pid && ((status >> 8) & 0x7f) == SIGTRAP);
    CHECK(69, ptrace(PTRACE_SET_SYSCALL, pid, 0, (unsigned long)-1) == 0);
    CHECK(70, ptrace(PTRACE_POKEUSR, pid, 0, 4242) == 0);
    CHECK(71, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(72, sys_wait4(pid, &status, 0, NULL) == pid && ((status >> 8) & 0x7f) == SIGTRAP);
    CHECK(73, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == 0 && regs[12] == 1 && regs[0] == 4242);

    CHECK(80, ptrace(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(81, sys_wait4(pid, &status, 0, NULL) == pid);
    CHECK(82 + ((status >> 8) & 0xff), status == 0);
    return 0;
}
