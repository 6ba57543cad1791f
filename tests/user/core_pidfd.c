/*
 * pidfds: opened on a process, polled readable when it exits, waited for
 * through waitid's P_PIDFD (a non-blocking one never waits), a descriptor
 * taken from the process with pidfd_getfd, and the bad input refused.
 */
#include "check.h"
#include "proc.h"

#define NR_pidfd_open 434
#define NR_pidfd_getfd 438
#define NR_poll 168
#define NR_pipe2 359
#define P_PIDFD 3
#define O_NONBLOCK 04000
#define POLLIN 1
#define EBADF 9
#define EAGAIN 11

struct pollfd {
    int fd;
    short events;
    short revents;
};

static int pfd[2];

/* A child that holds the pipe open and exits when told. */
static pid_t spawn_waiting(void)
{
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0) {
        char c;
        syscall3(__NR_read, pfd[0], (long)&c, 1);
        sys_exit_group(7);
    }
    return pid;
}

int main(void)
{
    CHECK(1, syscall2(NR_pipe2, (long)pfd, 0) == 0);
    CHECK(2, syscall2(NR_pidfd_open, sys_getpid(), 1) == -EINVAL);
    CHECK(3, syscall2(NR_pidfd_open, 0, 0) == -EINVAL);
    CHECK(4, syscall2(NR_pidfd_open, 99999, 0) == -ESRCH);

    pid_t pid = spawn_waiting();
    CHECK(5, pid > 0);
    long fd = syscall2(NR_pidfd_open, pid, 0);
    CHECK(6, fd >= 0);
    long nbfd = syscall2(NR_pidfd_open, pid, O_NONBLOCK);
    CHECK(7, nbfd >= 0);

    /* Not readable while it runs; a non-blocking pidfd does not wait. */
    struct pollfd p = {(int)fd, POLLIN, 0};
    CHECK(10, syscall3(NR_poll, (long)&p, 1, 0) == 0);
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    CHECK(11, sys_waitid(P_PIDFD, nbfd, &info, WEXITED) == 0 && info.u.chld.pid == 0);

    /* The child's pipe end, taken through the pidfd, is a new descriptor. */
    long taken = syscall3(NR_pidfd_getfd, fd, pfd[1], 0);
    CHECK(12, taken >= 0 && taken != pfd[1]);
    CHECK(13, syscall3(NR_pidfd_getfd, fd, 99, 0) == -EBADF);
    CHECK(14, syscall3(NR_pidfd_getfd, fd, pfd[1], 1) == -EINVAL);
    CHECK(15, syscall3(NR_pidfd_getfd, pfd[0], pfd[1], 0) == -EBADF);
    CHECK(16, syscall3(__NR_write, taken, (long)"x", 1) == 1);

    /* It exits: readable, and waited for through the pidfd. */
    CHECK(20, syscall3(NR_poll, (long)&p, 1, 5000) == 1 && (p.revents & POLLIN));
    memset(&info, 0, sizeof(info));
    CHECK(21, sys_waitid(P_PIDFD, fd, &info, WEXITED) == 0);
    CHECK(22, info.u.chld.pid == pid && info.u.chld.status == 7);
    CHECK(23, sys_waitid(P_PIDFD, fd, &info, WEXITED) == -ECHILD);
    CHECK(24, sys_waitid(P_PIDFD, pfd[0], &info, WEXITED) == -EBADF);
    CHECK(25, sys_waitid(P_PIDFD, -1, &info, WEXITED) == -EINVAL);
    return 0;
}
