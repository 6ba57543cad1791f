/* Process calls of the proc_* test programs: creation, waiting, job
 * control, sending, groups and sessions, usage and prctl. */
#ifndef USER_PROC_H
#define USER_PROC_H

#include "check.h"
#include "sig.h"

#define __NR_times 43
#define __NR_setpgid 57
#define __NR_getpgrp 65
#define __NR_setsid 66
#define __NR_getrusage 77
#define __NR_getpriority 96
#define __NR_setpriority 97
#define __NR_sysinfo 116
#define __NR_getpgid 132
#define __NR_getsid 147
#define __NR_rt_sigqueueinfo 178
#define __NR_waitid 280
#define __NR_clone3 435
#define __NR_clock_gettime64 403
#define __NR_clock_settime64 404
#define __NR_clock_getres64 406
#define __NR_clock_nanosleep64 407
#define __NR_rt_sigtimedwait64 421
#define EOPNOTSUPP 95

#define WEXITED 4
#define WCONTINUED 8
#define WNOWAIT 0x01000000
#define __WCLONE 0x80000000
#define __WALL 0x40000000
#define P_ALL 0
#define P_PID 1
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#define SIGUSR1 10
#define SIGUSR2 12
#define SIGTTIN 21
#define E2BIG 7
#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_SET_CHILD_SUBREAPER 36
#define PR_GET_CHILD_SUBREAPER 37

struct rusage_t {
    long utime_sec, utime_usec, stime_sec, stime_usec;
    long maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals, nvcsw,
        nivcsw;
};

struct sysinfo_t {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned int mem_unit;
    char _f[8];
};

struct clone_args_t {
    unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size, cgroup;
};

static inline pid_t sys_fork(void) { return syscall0(__NR_fork); }
static inline pid_t sys_clone(unsigned long flags, void *sp) { return syscall5(__NR_clone, flags, (long)sp, 0, 0, 0); }
static inline long sys_waitid(int which, pid_t pid, siginfo_t *info, int options)
{
    return syscall5(__NR_waitid, which, pid, (long)info, options, 0);
}
static inline long sys_prctl(int option, unsigned long a2)
{
    return syscall5(__NR_prctl, option, a2, 0, 0, 0);
}

/* Exit status words. */
#define EXITED(n) (((n) & 0xff) << 8)
#define STOPPED(s) (((s) << 8) | 0x7f)
#define CONTINUED 0xffff

/* Spins a little, yielding, so another task gets to run. */
static inline void yield_some(int n)
{
    for (int i = 0; i < n; i++)
        syscall0(__NR_sched_yield);
}

#endif
