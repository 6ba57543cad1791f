/*
 * User-side rows of `make bench` (tools/bench runs this program's ARM
 * build with the "bench" option, which lets user mode read the cycle
 * counter; under an instruction-count clock it counts instructions).
 * Each row is printed on descriptor 1 as the kernel's rows are:
 * "bench: NAME: COUNT instructions (budget BUDGET)".
 */
#include "check.h"
#include "sig.h"
#include "vfp.h"
#include "bench.h"

#define LOOPS 1000

static u32 bench_getppid(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        syscall0(__NR_getppid);
    u32 t1 = ccnt();
    u32 t2 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    u32 t3 = ccnt();
    return ((t1 - t0) - (t3 - t2)) / LOOPS;
}

static void noop_handler(int sig, siginfo_t *info, void *uc) {}

/* Delivery alone: the signal is queued while blocked, and the unblocking
 * call's way out runs the handler through an SA_SIGINFO frame and comes
 * back through rt_sigreturn; less the same unblocking call with nothing
 * pending. */
static u32 bench_signal(void)
{
    sigset_t usr1 = { { 1ul << (SIGUSR1 - 1), 0 } };
    pid_t self = sys_getpid();
    u32 delivered = 0, plain = 0;

    set_handler(SIGUSR1, noop_handler, SA_SIGINFO);
    for (int i = 0; i < LOOPS; i++) {
        sys_rt_sigprocmask(SIG_BLOCK, &usr1, NULL);
        sys_kill(self, SIGUSR1);
        u32 t0 = ccnt();
        sys_rt_sigprocmask(SIG_UNBLOCK, &usr1, NULL);
        u32 t1 = ccnt();
        sys_rt_sigprocmask(SIG_BLOCK, &usr1, NULL);
        u32 t2 = ccnt();
        sys_rt_sigprocmask(SIG_UNBLOCK, &usr1, NULL);
        u32 t3 = ccnt();
        delivered += t1 - t0;
        plain += t3 - t2;
    }
    return (delivered - plain) / LOOPS;
}

/* The first VFP instruction after a switch (which turns the unit off),
 * less the same instruction with the unit on. A child that uses the unit
 * and yields gives the switches, so each first instruction reloads the
 * state; 0 when there is no child to switch to. */
static u32 bench_vfp_first(void)
{
    pid_t child = syscall0(__NR_fork);
    if (child < 0)
        return 0;
    if (child == 0)
        for (;;) {
            __asm__ __volatile__("vmov.f64 d0, d2" ::: "d0", "memory");
            syscall0(__NR_sched_yield);
        }
    u32 total = 0, warm = 0;
    for (int i = 0; i < 100; i++) {
        syscall0(__NR_sched_yield);
        u32 t0 = ccnt();
        __asm__ __volatile__("vmov.f64 d0, d1" ::: "d0", "memory");
        u32 t1 = ccnt();
        __asm__ __volatile__("vmov.f64 d0, d1" ::: "d0", "memory");
        u32 t2 = ccnt();
        total += t1 - t0;
        warm += t2 - t1;
    }
    sys_kill(child, SIGKILL);
    sys_wait4(child, NULL, 0, NULL);
    return (total - warm) / 100;
}

int main(void)
{
    put_row("getppid round trip from user mode", bench_getppid(), 150);
    put_row("signal to a handler and back through rt_sigreturn", bench_signal(), 3000);
    u32 vfp = bench_vfp_first();
    if (vfp)
        put_row("first VFP instruction after a switch", vfp, 400);
    return 0;
}
