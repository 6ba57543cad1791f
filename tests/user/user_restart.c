/*
 * System-call restart around a handler. A child interrupts the parent's
 * wait4 (which answers -ERESTARTSYS) with SIGUSR1: with SA_RESTART the
 * handler's frame shows the PC back on the SVC and r0 the first argument
 * as passed, and wait4 goes on to return the child; without it wait4
 * returns -EINTR. rt_sigsuspend (-ERESTARTNOHAND) returns -EINTR after
 * its handler.
 */
#include "check.h"
#include "sig.h"

static volatile int hits;
static volatile unsigned long frame_pc, frame_r0, frame_r7;
static volatile int frame_thumb;

static void handler(int sig, siginfo_t *info, struct ucontext *uc)
{
    frame_pc = uc->uc_mcontext.arm_pc;
    frame_r0 = uc->uc_mcontext.arm_r0;
    frame_r7 = uc->uc_mcontext.arm_r7;
    frame_thumb = (uc->uc_mcontext.arm_cpsr & PSR_T_BIT) != 0;
    hits++;
}

static int at_svc(unsigned long pc, int thumb)
{
    return thumb ? *(volatile u16 *)pc == 0xdf00 : *(volatile u32 *)pc == 0xef000000;
}

/* A child that lets the parent reach wait4, signals it, and exits with 7. */
static pid_t start_child(void)
{
    pid_t parent = sys_getpid();
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0) {
        for (int i = 0; i < 200; i++)
            syscall0(__NR_sched_yield);
        sys_kill(parent, SIGUSR1);
        for (int i = 0; i < 2000; i++)
            syscall0(__NR_sched_yield);
        sys_exit_group(7);
    }
    return pid;
}

int main(void)
{
    int status = 0;
    long r = 0;

    /* SA_RESTART: the wait goes on. The child's signal may come before
     * the parent sleeps in wait4 (the handler then interrupts nothing):
     * try again until it interrupts the wait. */
    CHECK(1, set_handler(SIGUSR1, handler, SA_SIGINFO | SA_RESTART) == 0);
    pid_t pid = 0;
    for (int tries = 0; tries < 20; tries++) {
        frame_r7 = 0;
        pid = start_child();
        CHECK(2, pid > 0);
        r = sys_wait4(pid, &status, 0, NULL);
        CHECK(3, r == pid && status == (7 << 8));
        /* A child that exits before the woken parent runs again is
         * reported by the wait, and the handler then runs after it. */
        if (frame_r7 == __NR_wait4 && at_svc(frame_pc, frame_thumb))
            break;
    }
    CHECK(4, frame_r7 == __NR_wait4);
    CHECK(5, frame_r0 == (unsigned long)pid && at_svc(frame_pc, frame_thumb));

    /* Without SA_RESTART: -EINTR, the PC past the SVC. */
    CHECK(10, set_handler(SIGUSR1, handler, SA_SIGINFO) == 0);
    for (int tries = 0; tries < 20; tries++) {
        frame_r7 = 0;
        pid = start_child();
        CHECK(11, pid > 0);
        r = sys_wait4(pid, &status, 0, NULL);
        if (r == pid)
            continue; /* signalled before the wait */
        CHECK(12, r == -EINTR && frame_r7 == __NR_wait4);
        CHECK(13, frame_r0 == (unsigned long)-EINTR && !at_svc(frame_pc, frame_thumb));
        CHECK(14, sys_wait4(pid, &status, 0, NULL) == pid && status == (7 << 8));
        break;
    }
    CHECK(15, r == -EINTR);

    /* rt_sigsuspend with SIGUSR1 pending and blocked: -EINTR after the
     * handler, the old mask back. */
    sigset_t block = { { 1ul << (SIGUSR1 - 1), 0 } }, none = { { 0, 0 } }, now;
    CHECK(20, sys_rt_sigprocmask(SIG_BLOCK, &block, NULL) == 0);
    int before = hits;
    raise_self(SIGUSR1);
    CHECK(21, hits == before);
    r = syscall2(__NR_rt_sigsuspend, (long)&none, 8);
    CHECK(22, r == -EINTR && hits == before + 1);
    sys_rt_sigprocmask(SIG_BLOCK, NULL, &now);
    CHECK(23, sigmask_has(&now, SIGUSR1));
    return 0;
}
