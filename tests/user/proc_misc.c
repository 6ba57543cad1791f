/*
 * Sending, identities and accounting: kill's and tgkill's errors, forged
 * siginfo refused, a parent-death signal, process groups and sessions,
 * nice values, getrusage, times, sysinfo, and the command name.
 */
#include "proc.h"

static volatile int got_usr1;
static void on_usr1(int sig) { got_usr1++; }

int main(void)
{
    int status;
    pid_t me = sys_getpid();

    /* kill and friends: bad numbers and missing processes. */
    CHECK(1, sys_kill(me, 65) == -EINVAL);
    CHECK(2, sys_kill(-2147483647 - 1, SIGTERM) == -ESRCH);
    CHECK(3, sys_kill(30000, 0) == -ESRCH);
    CHECK(4, sys_kill(me, 0) == 0);
    CHECK(5, syscall3(__NR_tgkill, me, me, 0) == 0);
    CHECK(6, syscall3(__NR_tgkill, 0, me, 0) == -EINVAL);
    CHECK(7, sys_tkill(0, SIGTERM) == -EINVAL);

    /* Signals to oneself are delivered before kill returns. */
    CHECK(10, set_handler(SIGUSR1, (void *)on_usr1, 0) == 0);
    CHECK(11, raise_self(SIGUSR1) == 0 && got_usr1 == 1);
    CHECK(12, syscall3(__NR_tgkill, me, sys_gettid(), SIGUSR1) == 0 && got_usr1 == 2);

    /* rt_sigqueueinfo: a kernel-style code may not be forged to another
     * process; SI_QUEUE (-1) may; to oneself anything goes. */
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    si.si_code = -1;
    CHECK(13, syscall3(__NR_rt_sigqueueinfo, me, SIGUSR1, (long)&si) == 0 && got_usr1 == 3);
    pid_t pid = sys_fork();
    if (pid == 0)
        for (;;)
            syscall0(__NR_pause);
    si.si_code = 0;
    CHECK(14, syscall3(__NR_rt_sigqueueinfo, pid, SIGUSR1, (long)&si) == -EPERM);
    si.si_code = -6;
    CHECK(15, syscall3(__NR_rt_sigqueueinfo, pid, SIGUSR1, (long)&si) == -EPERM);
    CHECK(16, syscall3(__NR_rt_sigqueueinfo, pid, SIGUSR1, 0xc0000000) == -EFAULT);
    CHECK(17, syscall3(__NR_tgkill, me, pid, SIGTERM) == -ESRCH);
    CHECK(18, sys_kill(pid, SIGKILL) == 0 && sys_wait4(pid, &status, 0, NULL) == pid);

    /* An unreadable action leaves the old one in force. */
    struct k_sigaction old;
    CHECK(20, syscall4(__NR_rt_sigaction, SIGUSR1, 0xc0000000, 0, 8) == -EFAULT);
    CHECK(21, sys_rt_sigaction(SIGUSR1, NULL, &old) == 0 && old.handler == (void *)on_usr1);

    /* Process groups and sessions, in a child (not a group leader). */
    pid = sys_fork();
    if (pid == 0) {
        pid_t self = sys_getpid();
        if (syscall0(__NR_getpgrp) == self)
            sys_exit_group(30);
        if (syscall0(__NR_setsid) != self)
            sys_exit_group(31);
        if (syscall1(__NR_getsid, 0) != self || syscall1(__NR_getpgid, 0) != self)
            sys_exit_group(32);
        /* A session leader cannot start another session or move. */
        if (syscall0(__NR_setsid) != -EPERM || syscall2(__NR_setpgid, 0, 0) != -EPERM)
            sys_exit_group(33);
        sys_exit_group(0);
    }
    CHECK(30, sys_wait4(pid, &status, 0, NULL) == pid && status == 0);
    CHECK(31, syscall2(__NR_setpgid, 0, -1) == -EINVAL);
    CHECK(32, syscall1(__NR_getpgid, 30000) == -ESRCH);

    /* Nice values: clamped, and read back as 20 - nice. */
    CHECK(40, syscall3(__NR_setpriority, 0, 0, 100) == 0);
    CHECK(41, syscall2(__NR_getpriority, 0, 0) == 1);
    CHECK(42, syscall2(__NR_getpriority, 3, 0) == -EINVAL);
    CHECK(43, syscall2(__NR_getpriority, 0, 30000) == -ESRCH);

    /* Usage: a reaped child's time joins the children's figures. */
    struct rusage_t ru;
    CHECK(50, syscall2(__NR_getrusage, 2, (long)&ru) == -EINVAL);
    CHECK(51, syscall2(__NR_getrusage, 0, (long)&ru) == 0);
    CHECK(52, syscall2(__NR_getrusage, -1, 0xc0000000) == -EFAULT);
    long tms[4];
    /* Ticks since boot may look negative early on (the tick count starts
     * just below its wrap); only the error range is out of bounds. */
    long ticks = syscall1(__NR_times, (long)tms);
    CHECK(53, (unsigned long)ticks < (unsigned long)-4095 && tms[0] >= 0 && tms[2] >= 0);
    CHECK(54, syscall1(__NR_times, 0xc0000000) == -EFAULT);

    struct sysinfo_t info;
    CHECK(60, syscall1(__NR_sysinfo, (long)&info) == 0);
    CHECK(61, info.procs > 0 && info.mem_unit >= 1 && info.totalram > 0 && info.freeram <= info.totalram);

    /* The parent-death signal arrives when the parent goes; the orphan
     * comes to us, the subreaper. */
    CHECK(70, sys_prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    pid = sys_fork();
    if (pid == 0) {
        pid_t parent = sys_getpid();
        pid_t child = sys_fork();
        if (child == 0) {
            got_usr1 = 0;
            if (sys_prctl(PR_SET_PDEATHSIG, SIGUSR1) != 0)
                sys_exit_group(40);
            int sig = 0;
            syscall5(__NR_prctl, PR_GET_PDEATHSIG, (long)&sig, 0, 0, 0);
            if (sig != SIGUSR1)
                sys_exit_group(41);
            /* Tell the parent to go, then wait for the signal. */
            sys_kill(parent, SIGUSR2);
            for (int i = 0; i < 200000 && !got_usr1; i++)
                syscall0(__NR_sched_yield);
            sys_exit_group(got_usr1 ? 42 : 43);
        }
        /* Exits on SIGUSR2 (default action: terminate). */
        for (;;)
            syscall0(__NR_pause);
    }
    CHECK(71, sys_wait4(pid, &status, 0, NULL) == pid && status == SIGUSR2);
    pid_t orphan = sys_wait4(-1, &status, 0, NULL);
    CHECK(72, orphan > 0 && status == EXITED(42));

    /* Clocks: reads, resolutions, bad ids and sleeps. */
    long long ts64[2] = { 0, 0 };
    CHECK(90, syscall2(__NR_clock_gettime64, 1, (long)ts64) == 0 && (ts64[0] > 0 || ts64[1] > 0));
    CHECK(91, syscall2(__NR_clock_gettime64, 10, (long)ts64) == -EINVAL);
    CHECK(92, syscall2(__NR_clock_gettime64, 1, 0xc0000000) == -EFAULT);
    CHECK(93, syscall2(__NR_clock_getres64, 1, 0) == 0);
    long long bad[2] = { 0, 1000000000 };
    CHECK(94, syscall4(__NR_clock_nanosleep64, 1, 0, (long)bad, 0) == -EINVAL);
    long long zero[2] = { 0, 0 };
    CHECK(95, syscall4(__NR_clock_nanosleep64, 1, 0, (long)zero, 0) == 0);
    CHECK(96, syscall4(__NR_clock_nanosleep64, 3, 0, (long)zero, 0) == -EOPNOTSUPP);
    long long cpu[2];
    CHECK(97, syscall2(__NR_clock_gettime64, 2, (long)cpu) == 0);
    CHECK(98, syscall2(__NR_clock_settime64, 1, (long)ts64) == -EINVAL);

    /* sigtimedwait: nothing pending with a zero timeout, a bad timeout,
     * and a pending blocked signal taken with its information. */
    sigset_t w = { { 1ul << (SIGUSR2 - 1), 0 } }, oldm;
    CHECK(100, syscall4(__NR_rt_sigtimedwait64, (long)&w, 0, (long)zero, 8) == -EAGAIN);
    CHECK(101, syscall4(__NR_rt_sigtimedwait64, (long)&w, 0, (long)bad, 8) == -EINVAL);
    CHECK(102, syscall4(__NR_rt_sigtimedwait64, (long)&w, 0, (long)zero, 16) == -EINVAL);
    CHECK(103, sys_rt_sigprocmask(SIG_BLOCK, &w, &oldm) == 0);
    CHECK(104, raise_self(SIGUSR2) == 0);
    memset(&si, 0, sizeof(si));
    CHECK(105, syscall4(__NR_rt_sigtimedwait64, (long)&w, (long)&si, 0, 8) == SIGUSR2);
    CHECK(106, si.si_signo == SIGUSR2 && si.si_code == 0 && si.u.rt.pid == me);
    CHECK(107, sys_rt_sigprocmask(SIG_SETMASK, &oldm, NULL) == 0);

    /* The command name. */
    char name[16];
    CHECK(80, sys_prctl(PR_SET_NAME, (unsigned long)"proc-misc-name-too-long") == 0);
    CHECK(81, sys_prctl(PR_GET_NAME, (unsigned long)name) == 0 && memcmp(name, "proc-misc-name-", 16) == 0);
    CHECK(82, sys_prctl(PR_SET_PDEATHSIG, 65) == -EINVAL);
    return 0;
}
