/*
 * Tracing without stopping: a seized child runs on until interrupted; the
 * stop trap, listening (not stopped for requests, woken by an interrupt),
 * the queued signals peeked without dequeuing them, the system-call info
 * at a trap, a system-call entry and its exit; and attach refused by an
 * undumpable target to a tracer without privilege.
 */
#include "check.h"
#include "sig.h"

#define PTRACE_ATTACH 16
#define PTRACE_DETACH 17
#define PTRACE_GETREGS 12
#define PTRACE_SYSCALL 24
#define PTRACE_SEIZE 0x4206
#define PTRACE_INTERRUPT 0x4207
#define PTRACE_LISTEN 0x4208
#define PTRACE_PEEKSIGINFO 0x4209
#define PTRACE_GET_SYSCALL_INFO 0x420e
#define PTRACE_O_TRACESYSGOOD 1
#define PTRACE_EVENT_STOP 128
#define PR_SET_DUMPABLE 4
#define NR_pipe2 359
#define NR_setresuid 208
#define NR_setresgid 210
#define WALL 0x40000000
#define ESRCH 3
#define EPERM 1

struct peek_args {
    unsigned long long off;
    unsigned int flags;
    int nr;
};

struct syscall_info {
    unsigned char op, pad[3];
    unsigned int arch;
    unsigned long long ip, sp;
    unsigned long long nr_or_rval;
    unsigned long long args[6];
};

static long ptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
    return syscall4(__NR_ptrace, req, pid, addr, data);
}

static int pfd[2];

/* Signals left queued (one for the thread, one for the process), then
 * system calls forever. */
static void busy_child(void)
{
    sigset_t block = {{(1ul << (SIGUSR1 - 1)) | (1ul << (SIGUSR2 - 1)), 0}};
    sys_rt_sigprocmask(SIG_BLOCK, &block, NULL);
    syscall3(__NR_tgkill, sys_getpid(), syscall0(__NR_gettid), SIGUSR1);
    sys_kill(sys_getpid(), SIGUSR2);
    syscall3(__NR_write, pfd[1], (long)"r", 1);
    for (;;)
        syscall0(__NR_getppid);
}

static int stopped_with(int status, int sig, int event)
{
    return (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig && (status >> 16) == event;
}

/* A tracer without privilege: an undumpable target refuses it. */
static void unprivileged_tracer(void)
{
    if (syscall3(NR_setresgid, 1000, 1000, 1000) || syscall3(NR_setresuid, 1000, 1000, 1000))
        sys_exit_group(60);
    int status;
    for (int dumpable = 0; dumpable <= 1; dumpable++) {
        char c;
        pid_t t = syscall0(__NR_fork);
        if (t == 0) {
            syscall5(__NR_prctl, PR_SET_DUMPABLE, dumpable, 0, 0, 0);
            syscall3(__NR_write, pfd[1], (long)"d", 1);
            for (;;)
                syscall0(__NR_pause);
        }
        if (syscall3(__NR_read, pfd[0], (long)&c, 1) != 1)
            sys_exit_group(61);
        long r = ptrace(PTRACE_ATTACH, t, 0, 0);
        if (r != (dumpable ? 0 : -EPERM))
            sys_exit_group(62 + dumpable);
        sys_kill(t, SIGKILL);
        sys_wait4(t, &status, WALL, NULL);
    }
    sys_exit_group(0);
}

int main(void)
{
    CHECK(1, syscall2(NR_pipe2, (long)pfd, 0) == 0);
    pid_t pid = syscall0(__NR_fork);
    CHECK(2, pid >= 0);
    if (pid == 0)
        busy_child();
    char c;
    CHECK(3, syscall3(__NR_read, pfd[0], (long)&c, 1) == 1);

    int status = 0;
    CHECK(10, ptrace(PTRACE_SEIZE, pid, 1, 0) == -EIO);
    CHECK(11, ptrace(PTRACE_SEIZE, pid, 0, 0x400) == -EIO);
    CHECK(12, ptrace(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACESYSGOOD) == 0);
    /* Seized, not stopped: it runs on and refuses register requests. */
    CHECK(13, sys_wait4(pid, &status, WNOHANG | WALL, NULL) == 0);
    unsigned long regs[18];
    CHECK(14, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == -ESRCH);
    CHECK(15, ptrace(PTRACE_INTERRUPT, pid, 0, 0) == 0);
    CHECK(16, sys_wait4(pid, &status, WALL, NULL) == pid && stopped_with(status, SIGTRAP, PTRACE_EVENT_STOP));

    /* The queued signals, each list on its own, none dequeued. */
    static siginfo_t si[4];
    struct peek_args pa = {0, 0, 4};
    CHECK(20, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, (unsigned long)si) == 1 && si[0].si_signo == SIGUSR1);
    pa.flags = 1;
    CHECK(21, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, (unsigned long)si) == 1 && si[0].si_signo == SIGUSR2);
    pa.flags = 2;
    CHECK(22, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, (unsigned long)si) == -EINVAL);
    pa.flags = 0;
    pa.nr = -1;
    CHECK(23, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, (unsigned long)si) == -EINVAL);
    pa.nr = 1;
    pa.off = 1;
    CHECK(24, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, (unsigned long)si) == 0);
    pa.off = 0x100000000ull;
    CHECK(25, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, (unsigned long)si) == 0);
    pa.off = 0;
    CHECK(26, ptrace(PTRACE_PEEKSIGINFO, pid, (unsigned long)&pa, 0xc0000000) == -EFAULT);

    /* At a trap there is no system call to describe. */
    struct syscall_info info;
    memset(&info, 0xff, sizeof(info));
    CHECK(30, ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info) == 24);
    CHECK(31, info.op == 0 && info.arch == 0x40000028 && info.sp != 0 && info.nr_or_rval == ~0ull);

    /* Listening: asleep, not stopped for requests, until interrupted. */
    CHECK(40, ptrace(PTRACE_LISTEN, pid, 0, 0) == 0);
    CHECK(41, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == -ESRCH);
    CHECK(42, ptrace(PTRACE_INTERRUPT, pid, 0, 0) == 0);
    CHECK(43, sys_wait4(pid, &status, WALL, NULL) == pid && stopped_with(status, SIGTRAP, PTRACE_EVENT_STOP));
    CHECK(44, ptrace(PTRACE_GETREGS, pid, 0, (unsigned long)regs) == 0);

    /* A system call's entry, then its exit. */
    CHECK(50, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(51, sys_wait4(pid, &status, WALL, NULL) == pid && stopped_with(status, SIGTRAP | 0x80, 0));
    CHECK(52, ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info) == 80);
    CHECK(53, info.op == 1 && info.nr_or_rval == __NR_getppid);
    memset(&info, 0xff, sizeof(info));
    CHECK(54, ptrace(PTRACE_GET_SYSCALL_INFO, pid, 8, (unsigned long)&info) == 80 && info.op == 1 && info.sp == ~0ull);
    CHECK(55, ptrace(PTRACE_SYSCALL, pid, 0, 0) == 0);
    CHECK(56, sys_wait4(pid, &status, WALL, NULL) == pid && stopped_with(status, SIGTRAP | 0x80, 0));
    CHECK(57, ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info) == 33);
    CHECK(58, info.op == 2 && (long long)info.nr_or_rval == sys_getpid() && (info.args[0] & 0xff) == 0);

    sys_kill(pid, SIGKILL);
    CHECK(59, sys_wait4(pid, &status, WALL, NULL) == pid && (status & 0x7f) == SIGKILL);

    pid_t tracer = syscall0(__NR_fork);
    if (tracer == 0)
        unprivileged_tracer();
    CHECK(70, sys_wait4(tracer, &status, 0, NULL) == tracer);
    CHECK(71 + ((status >> 8) & 0xff) + (status & 0x7f), status == 0);
    return 0;
}
