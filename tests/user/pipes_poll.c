/*
 * poll, ppoll, select and pselect6 on pipes: readiness, waking when data
 * comes from another process, time-outs, invalid descriptors and the
 * arguments the calls refuse.
 */
#include "pipes.h"
#include "proc.h"

static char buf[256];

static long long now_ns(void)
{
    struct timespec64 ts;
    syscall2(403 /* clock_gettime64 */, 1 /* CLOCK_MONOTONIC */, (long)&ts);
    return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static long sys_select(int n, unsigned long *in, unsigned long *out, unsigned long *ex, struct timeval32 *tv)
{
    return syscall5(__NR_newselect, n, (long)in, (long)out, (long)ex, (long)tv);
}

int main(void)
{
    int p[2];
    struct pollfd fds[3];

    CHECK(1, sys_pipe2(p, 0) == 0);

    /* An empty pipe: the write end is ready, the read end is not. */
    fds[0] = (struct pollfd){ p[0], POLLIN, -1 };
    fds[1] = (struct pollfd){ p[1], POLLOUT, -1 };
    fds[2] = (struct pollfd){ -5, POLLIN, -1 };
    CHECK(2, sys_poll(fds, 3, 0) == 1);
    CHECK(3, fds[0].revents == 0 && fds[1].revents == (POLLOUT | 0) && fds[2].revents == 0);

    /* A time-out passes with nothing ready. */
    long long t0 = now_ns();
    CHECK(4, sys_poll(fds, 1, 50) == 0 && fds[0].revents == 0);
    CHECK(5, now_ns() - t0 >= 50000000ll);

    /* Data makes the read end ready; normal-read only when asked. */
    CHECK(6, sys_write(p[1], "x", 1) == 1);
    fds[0].events = POLLIN | POLLRDNORM;
    CHECK(7, sys_poll(fds, 1, -1) == 1 && fds[0].revents == (POLLIN | POLLRDNORM));
    CHECK(8, sys_read(p[0], buf, 1) == 1);

    /* A poller asleep is woken by a writer in another process. */
    pid_t pid = sys_fork();
    if (pid == 0) {
        struct timespec ts = { 0, 30000000 };
        syscall2(__NR_nanosleep, (long)&ts, 0);
        sys_write(p[1], "y", 1);
        sys_exit_group(0);
    }
    fds[0].events = POLLIN;
    CHECK(9, sys_poll(fds, 1, 10000) == 1 && fds[0].revents == POLLIN);
    CHECK(10, wait_child(pid) == 0 && sys_read(p[0], buf, 1) == 1);

    /* The same through select. */
    pid = sys_fork();
    if (pid == 0) {
        struct timespec ts = { 0, 30000000 };
        syscall2(__NR_nanosleep, (long)&ts, 0);
        sys_write(p[1], "z", 1);
        sys_exit_group(0);
    }
    unsigned long in = 1ul << p[0], out = 0;
    struct timeval32 tv = { 10, 0 };
    CHECK(11, sys_select(p[0] + 1, &in, 0, 0, &tv) == 1 && in == (1ul << p[0]));
    /* The remaining time was written back. */
    CHECK(12, tv.tv_sec < 10 && tv.tv_sec >= 8);
    CHECK(13, wait_child(pid) == 0 && sys_read(p[0], buf, 1) == 1);

    /* select's time-out, and a zero time-out returns at once. */
    in = 1ul << p[0];
    out = 1ul << p[1];
    tv = (struct timeval32){ 0, 0 };
    CHECK(14, sys_select(p[1] + 1, &in, &out, 0, &tv) == 1 && in == 0 && out == (1ul << p[1]));
    in = 1ul << p[0];
    tv = (struct timeval32){ 0, 40000 };
    t0 = now_ns();
    CHECK(15, sys_select(p[0] + 1, &in, 0, 0, &tv) == 0 && in == 0 && tv.tv_sec == 0 && tv.tv_usec == 0);
    CHECK(16, now_ns() - t0 >= 40000000ll);
    /* n = 0 with a time-out is a sleep. */
    tv = (struct timeval32){ 0, 20000 };
    t0 = now_ns();
    CHECK(17, sys_select(0, 0, 0, 0, &tv) == 0 && now_ns() - t0 >= 20000000ll);

    /* Hang-up and error: the other end closed. */
    int q[2];
    CHECK(18, sys_pipe2(q, 0) == 0);
    sys_close(q[1]);
    fds[0] = (struct pollfd){ q[0], POLLIN, -1 };
    CHECK(19, sys_poll(fds, 1, 0) == 1 && fds[0].revents == POLLHUP);
    in = 1ul << q[0];
    tv = (struct timeval32){ 0, 0 };
    CHECK(20, sys_select(q[0] + 1, &in, 0, 0, &tv) == 1 && in == (1ul << q[0]));
    sys_close(q[0]);
    CHECK(21, sys_pipe2(q, 0) == 0);
    sys_close(q[0]);
    fds[0] = (struct pollfd){ q[1], POLLOUT, -1 };
    CHECK(22, sys_poll(fds, 1, 0) == 1 && fds[0].revents == (POLLOUT | POLLERR));
    sys_close(q[1]);

    /* A closed descriptor: POLLNVAL from poll (counted), EBADF from
     * select. */
    fds[0] = (struct pollfd){ 40, POLLIN, -1 };
    CHECK(23, sys_poll(fds, 1, 0) == 1 && fds[0].revents == POLLNVAL);
    unsigned long bad = 1ul << 20;
    tv = (struct timeval32){ 0, 0 };
    CHECK(24, sys_select(21, &bad, 0, 0, &tv) == -EBADF);

    /* Refused arguments. */
    struct rlimit32 rl = { 64, 64 };
    CHECK(25, syscall2(__NR_setrlimit, RLIMIT_NOFILE, (long)&rl) == 0);
    CHECK(26, sys_poll(fds, 65, 0) == -EINVAL);
    tv = (struct timeval32){ -1, 0 };
    CHECK(27, sys_select(1, 0, 0, 0, &tv) == -EINVAL);
    CHECK(28, sys_select(-1, 0, 0, 0, 0) == -EINVAL);
    struct timespec64 ts = { 0, 1000000000ll };
    CHECK(29, syscall5(__NR_ppoll, (long)fds, 1, (long)&ts, 0, 8) == -EINVAL);
    ts = (struct timespec64){ -1, 0 };
    CHECK(30, syscall6(__NR_pselect6, 1, 0, 0, 0, (long)&ts, 0) == -EINVAL);
    CHECK(31, sys_poll((struct pollfd *)0xc0000000, 1, 0) == -EFAULT);
    in = 1ul << p[0];
    CHECK(32, sys_select(p[0] + 1, &in, 0, 0, (struct timeval32 *)0xc0000000) == -EFAULT);

    /* ppoll with a signal mask of the wrong size, then a good one. */
    sigset_t mask = { { 0, 0 } };
    ts = (struct timespec64){ 0, 0 };
    fds[0] = (struct pollfd){ p[1], POLLOUT, -1 };
    CHECK(33, syscall5(__NR_ppoll, (long)fds, 1, (long)&ts, (long)&mask, 4) == -EINVAL);
    CHECK(34, syscall5(__NR_ppoll, (long)fds, 1, (long)&ts, (long)&mask, 8) == 1 && fds[0].revents == POLLOUT);
    /* pselect6 with its packed mask argument. */
    struct {
        sigset_t *p;
        size_t size;
    } pack = { &mask, 8 };
    out = 1ul << p[1];
    CHECK(35, syscall6(__NR_pselect6, p[1] + 1, 0, (long)&out, 0, (long)&ts, (long)&pack) == 1);

    say("pipes_poll: all checks passed\n");
    return 0;
}
