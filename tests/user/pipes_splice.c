/*
 * Moving data without a user copy: sendfile from a ramfs file to a pipe
 * and to another file, splice between files and pipes, tee, vmsplice, and
 * copy_file_range, with the arguments each refuses.
 */
#include "pipes.h"
#include "proc.h"

#define SIZE 20000

static char data[SIZE];
static char buf[SIZE + 100];

static long sys_lseek(int fd, long off, int whence) { return syscall3(__NR_lseek, fd, off, whence); }
static long splice(int in, long long *off_in, int out, long long *off_out, size_t len, unsigned int flags)
{
    return syscall6(__NR_splice, in, (long)off_in, out, (long)off_out, len, flags);
}
static long copy_range(int in, long long *off_in, int out, long long *off_out, size_t len, unsigned int flags)
{
    return syscall6(__NR_copy_file_range, in, (long)off_in, out, (long)off_out, len, flags);
}

int main(void)
{
    int p[2], q[2];
    for (int i = 0; i < SIZE; i++)
        data[i] = (char)(i * 13 + (i >> 8));
    /* The buffer's pages are made present before file reads copy into
     * it. */
    memset(buf, 0, sizeof(buf));

    long src = sys_open("/splice-src", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(1, src >= 0 && write_full(src, data, SIZE) == SIZE);
    CHECK(2, sys_lseek(src, 0, 0) == 0);

    /* sendfile from the file into a pipe: the file position moves. */
    CHECK(3, sys_pipe2(p, 0) == 0);
    CHECK(4, syscall4(__NR_sendfile, p[1], src, 0, 10000) == 10000);
    CHECK(5, sys_lseek(src, 0, 1) == 10000);
    CHECK(6, read_full(p[0], buf, 10000) == 10000 && memcmp(buf, data, 10000) == 0);
    /* With an offset the file position stays, the offset moves. */
    long off32 = 15000;
    CHECK(7, syscall4(__NR_sendfile, p[1], src, (long)&off32, 10000) == 5000 && off32 == SIZE);
    CHECK(8, sys_lseek(src, 0, 1) == 10000);
    CHECK(9, read_full(p[0], buf, 5000) == 5000 && memcmp(buf, data + 15000, 5000) == 0);
    long long off64 = 100;
    CHECK(10, syscall4(__NR_sendfile64, p[1], src, (long)&off64, 50) == 50 && off64 == 150);
    CHECK(11, read_full(p[0], buf, 50) == 50 && memcmp(buf, data + 100, 50) == 0);

    /* sendfile from the file to another file. */
    long dst = sys_open("/splice-dst", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(12, dst >= 0);
    off64 = 0;
    CHECK(13, syscall4(__NR_sendfile64, dst, src, (long)&off64, SIZE + 500) == SIZE);
    CHECK(14, sys_lseek(dst, 0, 1) == SIZE && sys_lseek(dst, 0, 0) == 0);
    CHECK(15, read_full(dst, buf, SIZE + 100) == SIZE && memcmp(buf, data, SIZE) == 0);

    /* sendfile's refusals: a pipe input with an offset, a 32-bit offset
     * at the limit, a write-only input. */
    off32 = 0;
    CHECK(16, syscall4(__NR_sendfile, dst, p[0], (long)&off32, 10) == -ESPIPE);
    off32 = 0x7fffffff;
    CHECK(17, syscall4(__NR_sendfile, p[1], src, (long)&off32, 10) == -EOVERFLOW);
    CHECK(18, syscall4(__NR_sendfile, p[1], p[1], 0, 10) == -EBADF);
    /* A full non-blocking pipe does not block sendfile. */
    CHECK(19, sys_fcntl(p[1], F_SETPIPE_SZ, 4096) == 4096 && sys_write(p[1], data, 4096) == 4096);
    CHECK(20, sys_fcntl(p[1], F_SETFL, O_NONBLOCK) == 0);
    off64 = 0;
    CHECK(21, syscall4(__NR_sendfile64, p[1], src, (long)&off64, 100) == -EAGAIN);
    CHECK(22, read_full(p[0], buf, 4096) == 4096);
    CHECK(23, sys_fcntl(p[1], F_SETFL, 0) == 0 && sys_fcntl(p[1], F_SETPIPE_SZ, 65536) == 65536);

    /* splice: file to pipe at an offset, pipe to file. */
    off64 = 1000;
    CHECK(24, splice(src, &off64, p[1], 0, 3000, 0) == 3000 && off64 == 4000);
    long long out_off = 0;
    long dst2 = sys_open("/splice-dst2", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(25, splice(p[0], 0, dst2, &out_off, 3000, 0) == 3000 && out_off == 3000);
    CHECK(26, read_full(dst2, buf, 4000) == 3000 && memcmp(buf, data + 1000, 3000) == 0);

    /* Pipe to pipe: a partial move leaves the rest; tee copies without
     * consuming. */
    CHECK(27, sys_pipe2(q, 0) == 0);
    CHECK(28, sys_write(p[1], "0123456789", 10) == 10);
    CHECK(29, syscall4(__NR_tee, p[0], q[1], 4, 0) == 4);
    CHECK(30, sys_read(q[0], buf, 100) == 4 && memcmp(buf, "0123", 4) == 0);
    CHECK(31, splice(p[0], 0, q[1], 0, 4, 0) == 4);
    CHECK(32, sys_read(q[0], buf, 100) == 4 && memcmp(buf, "0123", 4) == 0);
    CHECK(33, sys_read(p[0], buf, 100) == 6 && memcmp(buf, "456789", 6) == 0);

    /* splice's refusals. */
    CHECK(34, splice(p[0], 0, p[1], 0, 10, 0) == -EINVAL);
    off64 = 0;
    CHECK(35, splice(p[0], &off64, q[1], 0, 10, 0) == -ESPIPE);
    CHECK(36, splice(77, 0, 78, 0, 0, 0xff) == 0); /* len 0 before anything */
    CHECK(37, splice(p[0], 0, q[1], 0, 10, 0x10) == -EINVAL);
    CHECK(38, syscall4(__NR_tee, p[0], q[1], 0, 0x10) == -EINVAL);
    CHECK(39, syscall4(__NR_tee, p[0], p[1], 10, 0) == -EINVAL);
    long app = sys_open("/splice-app", O_CREAT | O_WRONLY | O_APPEND, 0644);
    CHECK(40, sys_write(p[1], "ab", 2) == 2);
    CHECK(41, splice(p[0], 0, app, 0, 2, 0) == -EINVAL);
    CHECK(42, splice(p[0], 0, q[1], 0, 10, SPLICE_F_NONBLOCK) == 2);
    CHECK(43, splice(p[0], 0, q[1], 0, 10, SPLICE_F_NONBLOCK) == -EAGAIN);
    CHECK(44, sys_read(q[0], buf, 10) == 2);

    /* vmsplice: user memory into a pipe, and back out. */
    struct iovec iov[2] = { { data, 100 }, { data + 5000, 5000 } };
    CHECK(45, syscall4(__NR_vmsplice, p[1], (long)iov, 2, 0) == 5100);
    CHECK(46, read_full(p[0], buf, 5100) == 5100 && memcmp(buf, data, 100) == 0 &&
                  memcmp(buf + 100, data + 5000, 5000) == 0);
    CHECK(47, sys_write(p[1], "vmsplice", 8) == 8);
    struct iovec back = { buf, 8 };
    CHECK(48, syscall4(__NR_vmsplice, p[0], (long)&back, 1, 0) == 8 && memcmp(buf, "vmsplice", 8) == 0);
    CHECK(49, syscall4(__NR_vmsplice, p[1], (long)iov, 1, 0x10) == -EINVAL);
    CHECK(50, syscall4(__NR_vmsplice, src, (long)iov, 1, 0) == -EBADF);

    /* copy_file_range within one file system. */
    long long in_off = 2000, o = 0;
    long dst3 = sys_open("/splice-dst3", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(51, copy_range(src, &in_off, dst3, &o, 6000, 0) == 6000 && in_off == 8000 && o == 6000);
    CHECK(52, read_full(dst3, buf, 7000) == 6000 && memcmp(buf, data + 2000, 6000) == 0);
    in_off = SIZE;
    CHECK(53, copy_range(src, &in_off, dst3, 0, 100, 0) == 0);
    CHECK(54, copy_range(src, 0, dst3, 0, 100, 1) == -EINVAL);
    /* Overlap within one file is refused; disjoint ranges copy. */
    in_off = 0;
    o = 50;
    CHECK(55, copy_range(src, &in_off, src, &o, 100, 0) == -EINVAL);
    o = SIZE;
    CHECK(56, copy_range(src, &in_off, src, &o, 100, 0) == 100);
    CHECK(57, copy_range(src, 0, app, 0, 10, 0) == -EBADF);
    CHECK(58, copy_range(p[0], 0, dst3, 0, 10, 0) == -EINVAL);

    say("pipes_splice: all checks passed\n");
    return 0;
}
