/*
 * FIFOs made with mknod: the open rendezvous of readers and writers, the
 * non-blocking opens, hang-up only once a writer has come, data through
 * the name, and packet mode switched on by F_SETFL.
 */
#include "pipes.h"

#define __NR_mknod 14
#define __NR_unlink 10
#define S_IFIFO 0010000

static char buf[64];

int main(void)
{
    struct pollfd pfd;

    CHECK(1, syscall3(__NR_mknod, (long)"/fifo", S_IFIFO | 0600, 0) == 0);

    /* A non-blocking writer without a reader is refused. */
    CHECK(2, sys_open("/fifo", O_WRONLY | O_NONBLOCK, 0) == -ENXIO);

    /* A non-blocking reader without a writer opens at once and sees no
     * hang-up until a writer has come and gone. */
    long rd = sys_open("/fifo", O_RDONLY | O_NONBLOCK, 0);
    CHECK(3, rd >= 0);
    pfd = (struct pollfd){ (int)rd, POLLIN, -1 };
    CHECK(4, sys_poll(&pfd, 1, 0) == 0 && pfd.revents == 0);
    CHECK(5, sys_read(rd, buf, 10) == 0);
    long wr = sys_open("/fifo", O_WRONLY | O_NONBLOCK, 0);
    CHECK(6, wr >= 0 && sys_write(wr, "hello", 5) == 5);
    CHECK(7, sys_poll(&pfd, 1, 0) == 1 && pfd.revents == POLLIN);
    CHECK(8, sys_read(rd, buf, 10) == 5 && memcmp(buf, "hello", 5) == 0);
    CHECK(9, sys_read(rd, buf, 10) == -EAGAIN);
    CHECK(10, sys_close(wr) == 0);
    CHECK(11, sys_poll(&pfd, 1, 0) == 1 && pfd.revents == POLLHUP);
    CHECK(12, sys_close(rd) == 0);

    /* A read-write open never waits. */
    long rw = sys_open("/fifo", O_RDWR, 0);
    CHECK(13, rw >= 0 && sys_write(rw, "rw", 2) == 2 && sys_read(rw, buf, 10) == 2);
    /* Packet mode on a FIFO through F_SETFL. */
    CHECK(14, sys_fcntl(rw, F_SETFL, O_DIRECT) == 0);
    CHECK(15, sys_write(rw, "abcdef", 6) == 6 && sys_write(rw, "gh", 2) == 2);
    CHECK(16, sys_read(rw, buf, 3) == 3 && sys_read(rw, buf, 10) == 2 && memcmp(buf, "gh", 2) == 0);
    CHECK(17, sys_close(rw) == 0);

    /* Blocking opens wait for each other: the child writes, the parent
     * reads to end of file. */
    pid_t pid = sys_fork();
    if (pid == 0) {
        long w = sys_open("/fifo", O_WRONLY, 0);
        if (w < 0 || write_full(w, "through the name", 16) != 16)
            sys_exit_group(20);
        sys_exit_group(0);
    }
    rd = sys_open("/fifo", O_RDONLY, 0);
    CHECK(21, rd >= 0);
    CHECK(22, read_full(rd, buf, sizeof(buf)) == 16 && memcmp(buf, "through the name", 16) == 0);
    CHECK(23, wait_child(pid) == 0 && sys_close(rd) == 0);

    CHECK(24, syscall1(__NR_unlink, (long)"/fifo") == 0);

    say("pipes_fifo: all checks passed\n");
    return 0;
}
