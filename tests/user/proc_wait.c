/*
 * Creating and waiting for children: fork, vfork and clone with the wait4
 * status words of an exit and of a kill, waitid's causes, WNOHANG, clone
 * children hidden from a plain wait, an ignored SIGCHLD reaping at once,
 * and the bad-input answers (ECHILD, EINVAL, ESRCH, EFAULT).
 */
#include "proc.h"

static volatile int shared_by_vfork;

static pid_t spawn_exit(int code)
{
    pid_t pid = sys_fork();
    if (pid == 0)
        sys_exit_group(code);
    return pid;
}

int main(void)
{
    int status = -1;
    siginfo_t info;

    /* Nothing to wait for yet. */
    CHECK(1, sys_wait4(-1, &status, 0, NULL) == -ECHILD);
    CHECK(2, sys_wait4(-2147483647 - 1, &status, 0, NULL) == -ESRCH);
    CHECK(3, sys_wait4(-1, &status, WNOWAIT, NULL) == -EINVAL);
    CHECK(4, sys_waitid(P_ALL, 0, &info, WNOHANG) == -EINVAL);

    /* exit(300) reads back as 300 & 0xff. */
    pid_t pid = spawn_exit(300);
    CHECK(10, pid > 0);
    CHECK(11, sys_wait4(pid, &status, 0, NULL) == pid);
    CHECK(12, status == EXITED(44));
    CHECK(13, sys_wait4(pid, &status, 0, NULL) == -ECHILD);

    /* A live child: WNOHANG gives 0; a kill by 9 reads as 9. */
    pid = sys_fork();
    if (pid == 0)
        for (;;)
            syscall0(__NR_pause);
    CHECK(20, sys_wait4(pid, &status, WNOHANG, NULL) == 0);
    CHECK(21, sys_kill(pid, SIGKILL) == 0);
    CHECK(22, sys_wait4(pid, &status, 0, NULL) == pid);
    CHECK(23, status == SIGKILL);

    /* waitid reports the cause and leaves the child with WNOWAIT. */
    pid = spawn_exit(3);
    memset(&info, 0, sizeof(info));
    CHECK(30, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0);
    CHECK(31, info.si_signo == SIGCHLD && info.si_code == CLD_EXITED && info.u.chld.pid == pid &&
                  info.u.chld.status == 3);
    memset(&info, 0, sizeof(info));
    CHECK(32, sys_waitid(P_PID, pid, &info, WEXITED) == 0);
    CHECK(33, info.u.chld.pid == pid);
    CHECK(34, sys_waitid(P_PID, pid, &info, WEXITED) == -ECHILD);

    /* A waitid record that cannot be written: EFAULT (the child is gone). */
    pid = spawn_exit(0);
    CHECK(35, sys_waitid(P_PID, pid, (siginfo_t *)0xc0000000, WEXITED) == -EFAULT);

    /* vfork: the parent sleeps until the child is gone. */
    shared_by_vfork = 0;
    pid = syscall0(__NR_vfork);
    if (pid == 0) {
        shared_by_vfork = 1;
        sys_exit_group(7);
    }
    CHECK(40, pid > 0 && shared_by_vfork == 1);
    CHECK(41, sys_wait4(pid, &status, 0, NULL) == pid && status == EXITED(7));

    /* clone in the ARM order, with SIGCHLD: as fork. */
    pid = sys_clone(SIGCHLD, 0);
    if (pid == 0)
        sys_exit_group(9);
    CHECK(50, pid > 0);
    CHECK(51, sys_wait4(pid, &status, 0, NULL) == pid && status == EXITED(9));

    /* A child that signals SIGUSR1 (ignored here) is seen only with
     * __WCLONE or __WALL. */
    CHECK(59, set_handler(SIGUSR1, SIG_IGN, 0) == 0);
    pid = sys_clone(SIGUSR1, 0);
    if (pid == 0)
        sys_exit_group(4);
    CHECK(60, pid > 0);
    CHECK(61, sys_wait4(-1, &status, 0, NULL) == -ECHILD);
    CHECK(62, sys_wait4(-1, &status, __WCLONE, NULL) == pid && status == EXITED(4));

    /* Invalid flag combinations. */
    CHECK(70, sys_clone(CLONE_THREAD | CLONE_VM, 0) == -EINVAL);
    CHECK(71, sys_clone(CLONE_SIGHAND, 0) == -EINVAL);
    struct clone_args_t ca;
    memset(&ca, 0, sizeof(ca));
    ca.exit_signal = 65;
    CHECK(72, syscall2(__NR_clone3, (long)&ca, sizeof(ca)) == -EINVAL);
    CHECK(73, syscall2(__NR_clone3, (long)&ca, 63) == -EINVAL);
    CHECK(74, syscall2(__NR_clone3, (long)&ca, 4097) == -E2BIG);
    ca.exit_signal = SIGCHLD;
    pid = syscall2(__NR_clone3, (long)&ca, 64);
    if (pid == 0)
        sys_exit_group(6);
    CHECK(75, pid > 0 && sys_wait4(pid, &status, 0, NULL) == pid && status == EXITED(6));

    /* With SIGCHLD ignored children are reaped at once. */
    CHECK(80, set_handler(SIGCHLD, SIG_IGN, 0) == 0);
    pid = spawn_exit(1);
    CHECK(81, sys_wait4(pid, &status, 0, NULL) == -ECHILD);
    CHECK(82, set_handler(SIGCHLD, SIG_DFL, 0) == 0);
    return 0;
}
