/*
 * Job control and signal waits: a stopped child is reported once to
 * WUNTRACED and a continued one to WCONTINUED; rt_sigsuspend swaps the
 * mask with the sleep, so a SIGCHLD that arrived while blocked ends it at
 * once; a child asleep on the other CPU dies at once of SIGTERM; an orphan
 * goes to the nearest child subreaper, which reaps it.
 */
#include "proc.h"

static volatile int got_chld;

static void on_chld(int sig) { got_chld++; }

static void loop_forever(void)
{
    for (;;)
        syscall0(__NR_pause);
}

int main(void)
{
    int status;

    /* Stop, the report once, continue, the report, kill. */
    pid_t pid = sys_fork();
    if (pid == 0)
        loop_forever();
    CHECK(1, sys_kill(pid, SIGSTOP) == 0);
    CHECK(2, sys_wait4(pid, &status, WUNTRACED, NULL) == pid && status == STOPPED(SIGSTOP));
    CHECK(3, sys_wait4(pid, &status, WUNTRACED | WNOHANG, NULL) == 0);
    CHECK(4, sys_kill(pid, SIGCONT) == 0);
    CHECK(5, sys_wait4(pid, &status, WCONTINUED, NULL) == pid && status == CONTINUED);
    CHECK(6, sys_kill(pid, SIGTERM) == 0);
    CHECK(7, sys_wait4(pid, &status, 0, NULL) == pid && status == SIGTERM);

    /* Our process group is orphaned (our parent is init): a terminal stop
     * signal does nothing there, SIGSTOP still stops. */
    pid = sys_fork();
    if (pid == 0)
        loop_forever();
    CHECK(8, sys_kill(pid, SIGTSTP) == 0);
    yield_some(50);
    CHECK(9, sys_wait4(pid, &status, WUNTRACED | WNOHANG, NULL) == 0);
    CHECK(10, sys_kill(pid, SIGKILL) == 0 && sys_wait4(pid, &status, 0, NULL) == pid);

    /* In a group of its own, with us in another group of the session, the
     * default action of SIGTSTP stops it. */
    pid = sys_fork();
    if (pid == 0)
        loop_forever();
    CHECK(14, syscall2(__NR_setpgid, pid, pid) == 0);
    CHECK(15, sys_kill(pid, SIGTSTP) == 0);
    CHECK(11, sys_wait4(pid, &status, WUNTRACED, NULL) == pid && status == STOPPED(SIGTSTP));
    /* A kill ends a stopped task. */
    CHECK(12, sys_kill(pid, SIGKILL) == 0);
    CHECK(13, sys_wait4(pid, &status, 0, NULL) == pid && status == SIGKILL);

    /* rt_sigsuspend racing SIGCHLD: the child is gone before the sleep. */
    sigset_t block = { { 1ul << (SIGCHLD - 1), 0 } }, old, none = { { 0, 0 } };
    CHECK(20, set_handler(SIGCHLD, (void *)on_chld, 0) == 0);
    CHECK(21, sys_rt_sigprocmask(SIG_BLOCK, &block, &old) == 0);
    pid = sys_fork();
    if (pid == 0)
        sys_exit_group(0);
    got_chld = 0;
    /* Wait until the child is a zombie without reaping it. */
    siginfo_t info;
    CHECK(22, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0);
    CHECK(23, got_chld == 0);
    CHECK(24, syscall2(__NR_rt_sigsuspend, (long)&none, 8) == -EINTR);
    CHECK(25, got_chld == 1);
    sigset_t now;
    CHECK(26, sys_rt_sigprocmask(SIG_SETMASK, &old, &now) == 0);
    CHECK(27, sigmask_has(&now, SIGCHLD));
    CHECK(28, sys_wait4(pid, &status, 0, NULL) == pid);
    CHECK(29, syscall2(__NR_rt_sigsuspend, (long)&none, 16) == -EINVAL);
    set_handler(SIGCHLD, SIG_DFL, 0);

    /* A sleep on the other CPU ends at once with SIGTERM. */
    pid = sys_fork();
    if (pid == 0) {
        unsigned long cpu1 = 2;
        syscall3(__NR_sched_setaffinity, 0, sizeof(cpu1), (long)&cpu1);
        long ts[2] = { 1000, 0 };
        long r = syscall2(__NR_nanosleep, (long)ts, 0);
        sys_exit_group(r < 0 ? -r : 99);
    }
    yield_some(20);
    CHECK(30, sys_kill(pid, SIGTERM) == 0);
    CHECK(31, sys_wait4(pid, &status, 0, NULL) == pid && status == SIGTERM);

    /* An orphan is reparented to the subreaper, which reaps it. */
    CHECK(40, sys_prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    int flag = 0;
    CHECK(41, syscall5(__NR_prctl, PR_GET_CHILD_SUBREAPER, (long)&flag, 0, 0, 0) == 0 && flag == 1);
    pid_t me = sys_getpid();
    pid = sys_fork();
    if (pid == 0) {
        pid_t grandchild = sys_fork();
        if (grandchild == 0) {
            /* Wait to be handed to the subreaper. */
            for (int i = 0; i < 100000 && sys_getppid() != me; i++)
                syscall0(__NR_sched_yield);
            sys_exit_group(sys_getppid() == me ? 21 : 22);
        }
        sys_exit_group(20);
    }
    CHECK(42, sys_wait4(pid, &status, 0, NULL) == pid && status == EXITED(20));
    pid_t orphan = sys_wait4(-1, &status, 0, NULL);
    CHECK(43, orphan > 0 && orphan != pid);
    CHECK(44, status == EXITED(21));
    CHECK(45, sys_wait4(-1, &status, 0, NULL) == -ECHILD);
    return 0;
}
