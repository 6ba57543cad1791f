/*
 * Pipes in one process and its children: the ring's merging and packet
 * mode, end of file, SIGPIPE and EPIPE, non-blocking ends, pipe2's flags,
 * sizing through fcntl with its limits, descriptor and status flags,
 * owners and SIGIO, and the generic ioctls.
 */
#include "pipes.h"
#include "proc.h"

static char buf[70000];
static char big[70000];
static volatile int sigpipes, sigios;

static void on_sigpipe(int sig) { sigpipes++; }
static void on_sigio(int sig) { sigios++; }
static volatile int seg_code, seg_band, seg_fd;
static void on_sigsegv_io(int sig, siginfo_t *info, void *uc)
{
    seg_code = info->si_code;
    seg_band = info->u.pad[0];
    seg_fd = info->u.pad[1];
}

static int make_pipe(int fd[2], int flags)
{
    return (int)sys_pipe2(fd, flags);
}

int main(void)
{
    int p[2];

    /* pipe (42) stores read end then write end. */
    CHECK(1, syscall1(__NR_pipe, (long)p) == 0 && p[0] == 0 && p[1] == 3);
    CHECK(2, sys_close(p[0]) == 0 && sys_close(p[1]) == 0);

    /* Small writes merge into one buffer: one read gets them all; the
     * byte count is what FIONREAD reports. */
    CHECK(3, make_pipe(p, 0) == 0);
    memset(big, 'a', 100);
    memset(big + 100, 'b', 100);
    CHECK(4, sys_write(p[1], big, 100) == 100 && sys_write(p[1], big + 100, 100) == 100);
    int avail = -1;
    CHECK(5, sys_ioctl(p[0], FIONREAD, (long)&avail) == 0 && avail == 200);
    CHECK(6, sys_read(p[0], buf, 4096) == 200 && memcmp(buf, big, 200) == 0);
    CHECK(7, sys_ioctl(p[0], FIONREAD, (long)&avail) == 0 && avail == 0);

    /* A 5000-byte write after 10 bytes: all 5010 come back in order. */
    for (int i = 0; i < 5010; i++)
        big[i] = (char)(i * 7);
    CHECK(8, sys_write(p[1], big, 10) == 10 && sys_write(p[1], big + 10, 5000) == 5000);
    CHECK(9, read_full(p[0], buf, 5010) == 5010 && memcmp(buf, big, 5010) == 0);

    /* Zero-length calls, then an empty non-blocking read. */
    CHECK(10, sys_write(p[1], big, 0) == 0 && sys_read(p[0], buf, 0) == 0);
    CHECK(11, sys_fcntl(p[0], F_SETFL, O_RDWR | O_NONBLOCK) == 0);
    CHECK(12, sys_fcntl(p[0], F_GETFL, 0) == (O_RDONLY | O_NONBLOCK));
    CHECK(13, sys_read(p[0], buf, 10) == -EAGAIN);

    /* The default ring is 64 KiB; a non-blocking writer fills it and
     * then gets EAGAIN, keeping the partial count. */
    CHECK(14, sys_fcntl(p[1], F_GETPIPE_SZ, 0) == 65536);
    CHECK(15, sys_fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
    CHECK(16, sys_write(p[1], big, 70000) == 65536);
    CHECK(17, sys_write(p[1], big, 1) == -EAGAIN);
    /* Shrinking below what the pipe holds is refused. */
    CHECK(18, sys_fcntl(p[1], F_SETPIPE_SZ, 4096) == -EBUSY);
    CHECK(19, read_full(p[0], buf, 65536) == 65536);

    /* End of file after the last writer; a read blocks no more. */
    CHECK(20, sys_write(p[1], "xyz", 3) == 3);
    CHECK(21, sys_close(p[1]) == 0);
    CHECK(22, sys_read(p[0], buf, 10) == 3 && sys_read(p[0], buf, 10) == 0);
    CHECK(23, sys_close(p[0]) == 0);

    /* SIGPIPE and EPIPE after the last reader; a handled SIGPIPE lets the
     * writer see EPIPE. */
    set_handler(SIGPIPE, on_sigpipe, 0);
    CHECK(24, make_pipe(p, 0) == 0);
    CHECK(25, sys_close(p[0]) == 0);
    CHECK(26, sys_write(p[1], "x", 1) == -EPIPE && sigpipes == 1);
    CHECK(27, sys_close(p[1]) == 0);

    /* A child killed by SIGPIPE's default action. */
    set_handler(SIGPIPE, SIG_DFL, 0);
    CHECK(28, make_pipe(p, 0) == 0);
    sys_close(p[0]);
    pid_t pid = sys_fork();
    if (pid == 0) {
        sys_write(p[1], "x", 1);
        sys_exit_group(99);
    }
    CHECK(29, wait_child(pid) == SIGPIPE);
    sys_close(p[1]);

    /* Packet mode: each write a packet, each read at most one, the rest
     * of a short-read packet lost. */
    CHECK(30, make_pipe(p, O_DIRECT) == 0);
    CHECK(31, sys_fcntl(p[1], F_GETFL, 0) & O_DIRECT);
    CHECK(32, sys_write(p[1], "0123456789", 10) == 10 && sys_write(p[1], "abcdefghij", 10) == 10);
    CHECK(33, sys_read(p[0], buf, 100) == 10 && memcmp(buf, "0123456789", 10) == 0);
    CHECK(34, sys_read(p[0], buf, 4) == 4 && memcmp(buf, "abcd", 4) == 0);
    CHECK(35, sys_ioctl(p[0], FIONREAD, (long)&avail) == 0 && avail == 0);
    sys_close(p[0]);
    sys_close(p[1]);

    /* pipe2's flags: close-on-exec on both ends, the rest refused. */
    CHECK(36, make_pipe(p, O_CLOEXEC | O_NONBLOCK) == 0);
    CHECK(37, sys_fcntl(p[0], F_GETFD, 0) == FD_CLOEXEC && sys_fcntl(p[1], F_GETFD, 0) == FD_CLOEXEC);
    CHECK(38, (sys_fcntl(p[0], F_GETFL, 0) & O_NONBLOCK) && (sys_fcntl(p[1], F_GETFL, 0) & O_NONBLOCK));
    int q[2] = { -1, -1 };
    CHECK(39, sys_pipe2(q, O_APPEND) == -EINVAL && q[0] == -1);
    CHECK(40, sys_pipe2(q, O_EXCL) == -ENOPKG);
    CHECK(41, sys_pipe2((int *)0xc0000000, 0) == -EFAULT);
    /* Nothing was installed by the failures: the next descriptor is 4. */
    CHECK(42, sys_fcntl(p[0], F_DUPFD, 0) == 4 && sys_close(4) == 0);

    /* Descriptor flags through fcntl and ioctl. */
    CHECK(43, sys_fcntl(p[0], F_SETFD, 0) == 0 && sys_fcntl(p[0], F_GETFD, 0) == 0);
    CHECK(44, sys_ioctl(p[0], FIOCLEX, 0) == 0 && sys_fcntl(p[0], F_GETFD, 0) == FD_CLOEXEC);
    CHECK(45, sys_ioctl(p[0], FIONCLEX, 0) == 0 && sys_fcntl(p[0], F_GETFD, 0) == 0);
    int off = 0;
    CHECK(46, sys_ioctl(p[0], FIONBIO, (long)&off) == 0 && !(sys_fcntl(p[0], F_GETFL, 0) & O_NONBLOCK));
    int on = 1;
    CHECK(47, sys_ioctl(p[0], FIONBIO, (long)&on) == 0 && (sys_fcntl(p[0], F_GETFL, 0) & O_NONBLOCK));
    /* A pipe is no terminal; an unknown command is ENOTTY. */
    CHECK(48, sys_ioctl(p[0], TCGETS, (long)buf) == -ENOTTY);
    CHECK(49, sys_ioctl(p[0], FIONREAD, 0xc0000000) == -EFAULT);
    CHECK(50, sys_ioctl(77, FIOCLEX, 0) == -EBADF);

    /* F_DUPFD at or above RLIMIT_NOFILE, and F_DUPFD_CLOEXEC. */
    struct rlimit32 rl = { 64, 64 };
    CHECK(51, syscall2(__NR_setrlimit, RLIMIT_NOFILE, (long)&rl) == 0);
    CHECK(52, sys_fcntl(p[0], F_DUPFD, 64) == -EINVAL);
    long top = sys_fcntl(p[0], F_DUPFD, 63);
    CHECK(78, top == 63 && sys_close(top) == 0);
    long d = sys_fcntl(p[0], F_DUPFD_CLOEXEC, 10);
    CHECK(53, d == 10 && sys_fcntl(d, F_GETFD, 0) == FD_CLOEXEC && sys_close(d) == 0);
    CHECK(54, sys_fcntl(p[0], 12345, 0) == -EINVAL && sys_fcntl(p[0], F_GETLK64, (long)buf) == -EINVAL);

    /* Sizes: rounded up to a power of two pages, at least one page. */
    CHECK(55, sys_fcntl(p[1], F_SETPIPE_SZ, 0) == 4096);
    CHECK(56, sys_fcntl(p[1], F_SETPIPE_SZ, 65537) == 131072 && sys_fcntl(p[0], F_GETPIPE_SZ, 0) == 131072);
    CHECK(57, sys_fcntl(p[1], F_SETPIPE_SZ, 0x80000001u) == -EINVAL);
    CHECK(58, sys_fcntl(1, F_GETPIPE_SZ, 0) == -EBADF);
    /* Data survives a resize, in order. */
    CHECK(59, sys_write(p[1], "abc", 3) == 3 && sys_write(p[1], big, 5000) == 5000);
    CHECK(60, sys_fcntl(p[1], F_SETPIPE_SZ, 16384) == 16384);
    CHECK(61, sys_read(p[0], buf, 3) == 3 && memcmp(buf, "abc", 3) == 0);
    CHECK(62, read_full(p[0], buf, 5000) == 5000 && memcmp(buf, big, 5000) == 0);

    /* Owners: a process, a group (its own, so that it has a member),
     * none; F_SETSIG's range. */
    pid_t self = sys_getpid();
    CHECK(77, syscall2(__NR_setpgid, 0, 0) == 0);
    CHECK(63, sys_fcntl(p[0], F_SETOWN, self) == 0 && sys_fcntl(p[0], F_GETOWN, 0) == self);
    struct f_owner_ex ex = { 0, 0 };
    CHECK(64, sys_fcntl(p[0], F_GETOWN_EX, (long)&ex) == 0 && ex.type == F_OWNER_PID && ex.pid == self);
    CHECK(65, sys_fcntl(p[0], F_SETOWN, -self) == 0 && sys_fcntl(p[0], F_GETOWN, 0) == -self);
    CHECK(66, sys_fcntl(p[0], F_GETOWN_EX, (long)&ex) == 0 && ex.type == F_OWNER_PGRP && ex.pid == self);
    CHECK(67, sys_fcntl(p[0], F_SETOWN, 30000) == -ESRCH);
    CHECK(68, sys_fcntl(p[0], F_SETOWN, 0) == 0 && sys_fcntl(p[0], F_GETOWN, 0) == 0);
    ex.type = 3;
    CHECK(69, sys_fcntl(p[0], F_SETOWN_EX, (long)&ex) == -EINVAL);
    CHECK(70, sys_fcntl(p[0], F_SETSIG, 64) == 0 && sys_fcntl(p[0], F_GETSIG, 0) == 64);
    CHECK(71, sys_fcntl(p[0], F_SETSIG, 65) == -EINVAL && sys_fcntl(p[0], F_SETSIG, 0) == 0);

    /* Asynchronous notification: the owner gets SIGIO when data comes. */
    set_handler(SIGIO, on_sigio, 0);
    CHECK(72, sys_fcntl(p[0], F_SETOWN, self) == 0);
    CHECK(73, sys_fcntl(p[0], F_SETFL, O_NONBLOCK | FASYNC) == 0 && (sys_fcntl(p[0], F_GETFL, 0) & FASYNC));
    CHECK(74, sys_write(p[1], "s", 1) == 1 && sigios >= 1);
    int was = sigios;
    CHECK(75, sys_ioctl(p[0], FIOASYNC, (long)&off) == 0 && !(sys_fcntl(p[0], F_GETFL, 0) & FASYNC));
    CHECK(76, sys_write(p[1], "s", 1) == 1 && sigios == was);
    /* A chosen signal carries the reason: SIGSEGV's own codes give way
     * to SI_SIGIO, with the band and the descriptor. */
    set_handler(SIGSEGV, on_sigsegv_io, SA_SIGINFO);
    CHECK(97, sys_fcntl(p[0], F_SETSIG, SIGSEGV) == 0 && sys_ioctl(p[0], FIOASYNC, (long)&on) == 0);
    CHECK(98, sys_write(p[1], "t", 1) == 1);
    CHECK(99, seg_code == -5 && seg_band == (POLLIN | POLLRDNORM) && seg_fd == p[0]);
    sys_close(p[0]);
    sys_close(p[1]);

    /* An unprivileged user may not grow a pipe beyond pipe-max-size. */
    pid = sys_fork();
    if (pid == 0) {
        CHECK(80, syscall3(__NR_setresuid, 1000, 1000, 1000) == 0);
        CHECK(81, make_pipe(p, 0) == 0);
        CHECK(82, sys_fcntl(p[1], F_SETPIPE_SZ, 2 * 1048576) == -EPERM);
        CHECK(83, sys_fcntl(p[1], F_SETPIPE_SZ, 1048576) == 1048576);
        CHECK(84, sys_fcntl(p[1], F_SETPIPE_SZ, 8192) == 8192);
        sys_exit_group(0);
    }
    int st = wait_child(pid);
    if (st != 0)
        sys_exit_group((st >> 8) ? (st >> 8) : 85);

    /* A regular file: FIONREAD is size less position, FIGETBSZ a page. */
    long f = sys_open("/pipes-io", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(90, f >= 0 && sys_write(f, big, 100) == 100);
    CHECK(91, syscall3(__NR_lseek, f, 30, 0) == 30);
    CHECK(92, sys_ioctl(f, FIONREAD, (long)&avail) == 0 && avail == 70);
    CHECK(93, sys_ioctl(f, FIGETBSZ, (long)&avail) == 0 && avail == 4096);
    CHECK(94, sys_ioctl(f, TCGETS, (long)buf) == -ENOTTY);
    /* The root file system (tmpfs) takes direct I/O. */
    CHECK(95, sys_fcntl(f, F_SETFL, O_DIRECT) == 0 && sys_fcntl(f, F_SETFL, 0) == 0);
    CHECK(96, sys_fcntl(f, F_GETPIPE_SZ, 0) == -EBADF);
    sys_close(f);

    /* A path-only descriptor answers F_GETFL and refuses F_SETFL. */
    f = sys_open("/pipes-io", O_PATH, 0);
    CHECK(100, f >= 0 && (sys_fcntl(f, F_GETFL, 0) & O_PATH));
    CHECK(101, sys_fcntl(f, F_SETFL, O_NONBLOCK) == -EBADF && sys_fcntl(f, F_SETOWN, 0) == -EBADF);
    sys_close(f);

    say("pipes_io: all checks passed\n");
    return 0;
}
