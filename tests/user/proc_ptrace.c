/*
 * Tracing a running child: attach stops it, its memory is read and written
 * through PEEKDATA/POKEDATA, a system-call stop is reported as SIGTRAP
 * (with bit 7 once TRACESYSGOOD is set), and continuing lets it finish
 * with what the tracer wrote; requests on a task that is not ours fail.
 */
#include "proc.h"

#define PTRACE_PEEKDATA 2
#define PTRACE_POKEDATA 5
#define PTRACE_CONT 7
#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_SYSCALL 24
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_O_TRACESYSGOOD 1

static volatile long flag;

static long ptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
    return syscall4(__NR_ptrace, req, pid, addr, data);
}

int main(void)
{
    int status;
    long word = 0;

    CHECK(1, ptrace(PTRACE_ATTACH, sys_getpid(), 0, 0) == -EPERM);
    CHECK(2, ptrace(PTRACE_ATTACH, 30000, 0, 0) == -ESRCH);

    flag = 0;
    pid_t pid = sys_fork();
    if (pid == 0) {
        while (flag == 0)
            syscall0(__NR_sched_yield);
        sys_exit_group(flag);
    }
    /* Not traced yet: requests other than attach are refused. */
    CHECK(3, ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&flag, (unsigned long)&word) == -ESRCH);

    CHECK(10, ptrace(PTRACE_ATTACH, pid, 0, 0) == 0);
    CHECK(11, ptrace(PTRACE_ATTACH, pid, 0, 0) == -EPERM);
    CHECK(12, sys_wait4(pid, &status, 0, NULL) == pid && status == STOPPED(SIGSTOP));
    CHECK(13, ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&flag, (unsigned long)&word) == 0 && word == 0);
    CHECK(14, ptrace(PTRACE_PEEKDATA, pid, 0, (unsigned long)&word) == -EIO);
    CHECK(15, ptrace(PTRACE_POKEDATA, pid, (unsigned long)&flag, 42) == 0);
    CHECK(16, ptrace(PTRACE_PEEKDATA, pid, (unsigned long)&flag, (unsigned long)&word) == 0 && word == 42);
    CHECK(17, flag == 0);
    CHECK(18, ptrace(PTRACE_SETOPTIONS, pid, 0, 0x400) == -EINVAL);
    CHECK(19, ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);

    /* The next system call of the child stops at its entry. */
    CHECK(20, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(21, sys_wait4(pid, &status, 0, NULL) == pid && status == STOPPED(SIGTRAP | 0x80));
    CHECK(22, ptrace(PTRACE_CONT, pid, 0, 65) == -EIO);
    CHECK(23, ptrace(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(24, sys_wait4(pid, &status, 0, NULL) == pid && status == EXITED(42));
    CHECK(25, ptrace(PTRACE_CONT, pid, 0, 0) == -ESRCH);

    /* Detach lets a stopped tracee run on. */
    flag = 0;
    pid = sys_fork();
    if (pid == 0) {
        while (flag == 0)
            syscall0(__NR_sched_yield);
        sys_exit_group(flag);
    }
    CHECK(30, ptrace(PTRACE_ATTACH, pid, 0, 0) == 0);
    CHECK(31, sys_wait4(pid, &status, 0, NULL) == pid && status == STOPPED(SIGSTOP));
    CHECK(32, ptrace(PTRACE_POKEDATA, pid, (unsigned long)&flag, 7) == 0);
    CHECK(33, ptrace(PTRACE_DETACH, pid, 0, 0) == 0);
    CHECK(34, sys_wait4(pid, &status, 0, NULL) == pid && status == EXITED(7));
    return 0;
}
