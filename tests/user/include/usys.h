/*
 * System calls of the ARM EABI numbering and their `svc 0` wrappers: the
 * number in r7, arguments in r0-r6, the result (or -errno) in r0.
 */
#ifndef USER_USYS_H
#define USER_USYS_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef int s32;
typedef long long s64;
typedef unsigned int size_t;
typedef int ssize_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;

#define NULL ((void *)0)

#define __NR_restart_syscall 0
#define __NR_exit 1
#define __NR_fork 2
#define __NR_read 3
#define __NR_write 4
#define __NR_close 6
#define __NR_getpid 20
#define __NR_getuid 24
#define __NR_pause 29
#define __NR_kill 37
#define __NR_brk 45
#define __NR_getppid 64
#define __NR_sigaction 67
#define __NR_sigsuspend 72
#define __NR_munmap 91
#define __NR_wait4 114
#define __NR_sigreturn 119
#define __NR_clone 120
#define __NR_uname 122
#define __NR_mprotect 125
#define __NR_sigprocmask 126
#define __NR_nanosleep 162
#define __NR_mremap 163
#define __NR_prctl 172
#define __NR_rt_sigreturn 173
#define __NR_rt_sigaction 174
#define __NR_rt_sigprocmask 175
#define __NR_rt_sigpending 176
#define __NR_rt_sigsuspend 179
#define __NR_sigaltstack 186
#define __NR_vfork 190
#define __NR_mmap2 192
#define __NR_gettid 224
#define __NR_tkill 238
#define __NR_sched_yield 158
#define __NR_sched_setaffinity 241
#define __NR_sched_getaffinity 242
#define __NR_exit_group 248
#define __NR_tgkill 268
#define __NR_ptrace 26
#define __NR_getcpu 345
#define __NR_syscalls 456

/* The ARM-private calls. */
#define __ARM_NR_BASE 0xf0000
#define __ARM_NR_breakpoint (__ARM_NR_BASE + 1)
#define __ARM_NR_cacheflush (__ARM_NR_BASE + 2)
#define __ARM_NR_usr26 (__ARM_NR_BASE + 3)
#define __ARM_NR_usr32 (__ARM_NR_BASE + 4)
#define __ARM_NR_set_tls (__ARM_NR_BASE + 5)
#define __ARM_NR_get_tls (__ARM_NR_BASE + 6)

/* The kuser helpers in the vector page. */
#define KUSER_HELPER_VERSION 0xffff0ffc
#define KUSER_GET_TLS 0xffff0fe0
#define KUSER_CMPXCHG 0xffff0fc0
#define KUSER_MEMORY_BARRIER 0xffff0fa0
#define KUSER_CMPXCHG64 0xffff0f60

static inline long syscall6(long n, long a, long b, long c, long d, long e, long f)
{
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    register long r3 __asm__("r3") = d;
    register long r4 __asm__("r4") = e;
    register long r5 __asm__("r5") = f;
    register long r7 __asm__("r7") = n;
    __asm__ __volatile__("svc 0"
                         : "+r"(r0)
                         : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7)
                         : "memory");
    return r0;
}

static inline long syscall0(long n)
{
    register long r0 __asm__("r0");
    register long r7 __asm__("r7") = n;
    __asm__ __volatile__("svc 0" : "=r"(r0) : "r"(r7) : "memory");
    return r0;
}

static inline long syscall1(long n, long a)
{
    register long r0 __asm__("r0") = a;
    register long r7 __asm__("r7") = n;
    __asm__ __volatile__("svc 0" : "+r"(r0) : "r"(r7) : "memory");
    return r0;
}

static inline long syscall2(long n, long a, long b)
{
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r7 __asm__("r7") = n;
    __asm__ __volatile__("svc 0" : "+r"(r0) : "r"(r1), "r"(r7) : "memory");
    return r0;
}

static inline long syscall3(long n, long a, long b, long c)
{
    register long r0 __asm__("r0") = a;
    register long r1 __asm__("r1") = b;
    register long r2 __asm__("r2") = c;
    register long r7 __asm__("r7") = n;
    __asm__ __volatile__("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
    return r0;
}

static inline long syscall4(long n, long a, long b, long c, long d)
{
    return syscall6(n, a, b, c, d, 0, 0);
}

static inline long syscall5(long n, long a, long b, long c, long d, long e)
{
    return syscall6(n, a, b, c, d, e, 0);
}

/* Thin wrappers: each returns the raw result (-errno on failure). */
__attribute__((noreturn)) void sys_exit_group(int code);
__attribute__((noreturn)) void sys_exit(int code);
static inline pid_t sys_getpid(void) { return syscall0(__NR_getpid); }
static inline pid_t sys_getppid(void) { return syscall0(__NR_getppid); }
static inline pid_t sys_gettid(void) { return syscall0(__NR_gettid); }
static inline long sys_write(int fd, const void *buf, size_t n) { return syscall3(__NR_write, fd, (long)buf, n); }
static inline long sys_kill(pid_t pid, int sig) { return syscall2(__NR_kill, pid, sig); }
static inline long sys_tkill(pid_t tid, int sig) { return syscall2(__NR_tkill, tid, sig); }
static inline long sys_wait4(pid_t pid, int *status, int options, void *rusage)
{
    return syscall4(__NR_wait4, pid, (long)status, options, (long)rusage);
}
static inline long sys_set_tls(unsigned long v) { return syscall1(__ARM_NR_set_tls, v); }
static inline long sys_get_tls(void) { return syscall0(__ARM_NR_get_tls); }

#endif
