/*
 * Open files through the system calls: the console on descriptors 1 and 2,
 * a file created, written, read back, seeked and listed on the root file
 * system, the lowest free descriptor with dup and dup2, vectored I/O and
 * the bad input the calls refuse.
 */
#include "check.h"
#include "uapi.h"

#define NR_open 5
#define NR_lseek 19
#define NR_dup 41
#define NR_dup2 63
#define NR_llseek 140
#define NR_readv 145
#define NR_writev 146
#define NR_pread64 180
#define NR_pwrite64 181
#define NR_getdents64 217
#define NR_openat2 437

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_TRUNC 0x200
#define O_DIRECTORY 0x4000
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define EBADF 9
#define EEXIST 17
#define ENOTDIR 20

struct iov {
    void *base;
    unsigned long len;
};

static char buf[512];
static struct iov vec[1025];

static long sys_open(const char *name, int flags, int mode) { return syscall3(NR_open, (long)name, flags, mode); }

static int same(const char *a, const char *b, int n) { return memcmp(a, b, n) == 0; }

int main(void)
{
    static const char hello[] = "files_calls: console descriptors work\n";
    CHECK(1, syscall3(__NR_write, 1, (long)hello, sizeof(hello) - 1) == sizeof(hello) - 1);
    CHECK(2, syscall3(__NR_write, 2, (long)hello, sizeof(hello) - 1) == sizeof(hello) - 1);

    /* 0 is the lowest free descriptor: 1 and 2 are the console. */
    long fd = sys_open("/files-data", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(3, fd == 0);
    CHECK(4, syscall3(__NR_write, fd, (long)"hello, vfs", 10) == 10);
    CHECK(5, syscall3(NR_lseek, fd, 0, SEEK_CUR) == 10);
    CHECK(6, syscall3(NR_lseek, fd, 0, SEEK_SET) == 0);
    CHECK(7, syscall3(__NR_read, fd, (long)buf, sizeof(buf)) == 10 && same(buf, "hello, vfs", 10));
    CHECK(8, syscall3(__NR_read, fd, (long)buf, sizeof(buf)) == 0);
    CHECK(9, syscall6(NR_pread64, fd, (long)buf, 4, 0, 6, 0) == 4 && same(buf, " vfs", 4));
    CHECK(10, syscall6(NR_pwrite64, fd, (long)"H", 1, 0, 0, 0) == 1);
    CHECK(11, syscall3(NR_lseek, fd, 0, SEEK_CUR) == 10);
    CHECK(12, syscall3(NR_lseek, fd, -1, SEEK_SET) == -EINVAL);
    CHECK(13, syscall3(NR_lseek, fd, 0, 5) == -EINVAL);
    {
        long long res = 0;
        CHECK(14, syscall5(NR_llseek, fd, 0, 3, (long)&res, SEEK_END) == 0 && res == 13);
        CHECK(15, syscall5(NR_llseek, fd, 0, 0, 0xc0000000, SEEK_SET) == -EFAULT);
        CHECK(16, syscall3(NR_lseek, fd, 0, SEEK_CUR) == 0); /* moved all the same */
    }

    /* Vectors: two segments out, one back in; 1025 segments refused. */
    vec[0].base = "ab";
    vec[0].len = 2;
    vec[1].base = "cde";
    vec[1].len = 3;
    CHECK(20, syscall3(NR_writev, fd, (long)vec, 2) == 5);
    CHECK(21, syscall3(NR_lseek, fd, 0, SEEK_SET) == 0);
    vec[0].base = buf;
    vec[0].len = 5;
    CHECK(22, syscall3(NR_readv, fd, (long)vec, 1) == 5 && same(buf, "abcde", 5));
    CHECK(23, syscall3(NR_readv, fd, (long)vec, 1025) == -EINVAL);
    vec[1].base = (void *)0xbf000000;
    CHECK(24, syscall3(NR_writev, fd, (long)vec, 2) == -EFAULT);

    /* Bad buffers and counts, in the calls' order. */
    CHECK(30, syscall3(__NR_read, fd, 0xc0000000, 4) == -EFAULT);
    CHECK(31, syscall3(__NR_read, fd, 0x1000, 0x80000000) == -EINVAL);
    CHECK(32, syscall3(__NR_read, 1, (long)buf, 4) == -EBADF); /* write-only */
    CHECK(33, syscall3(__NR_read, 77, (long)buf, 4) == -EBADF);

    /* Descriptors: dup takes the lowest free one, dup2 a given one. */
    CHECK(40, syscall1(NR_dup, fd) == 3);
    CHECK(41, syscall2(NR_dup2, fd, 10) == 10);
    CHECK(42, syscall2(NR_dup2, 10, 10) == 10);
    CHECK(43, syscall1(__NR_close, 10) == 0);
    CHECK(44, syscall1(__NR_close, 10) == -EBADF);
    CHECK(45, syscall2(NR_dup2, 10, 10) == -EBADF);
    CHECK(46, syscall1(__NR_close, 3) == 0);

    /* Creating again exclusively fails; a file is not a directory. */
    CHECK(50, sys_open("/files-data", O_CREAT | O_EXCL | O_RDWR, 0644) == -EEXIST);
    CHECK(51, sys_open("/files-data", O_RDONLY | O_DIRECTORY, 0) == -ENOTDIR);
    {
        unsigned long long how[4] = { 1ull << 23, 0, 0, 0 };
        CHECK(52, syscall4(NR_openat2, -100, (long)"/files-data", (long)how, 23) == -EINVAL);
        CHECK(53, syscall4(NR_openat2, -100, (long)"/files-data", (long)how, 24) == -EINVAL);
        how[0] = 0;
        how[3] = 1;
        CHECK(54, syscall4(NR_openat2, -100, (long)"/files-data", (long)how, 32) == -E2BIG);
        how[3] = 0;
        long f2 = syscall4(NR_openat2, -100, (long)"/files-data", (long)how, 32);
        CHECK(55, f2 == 3);
        CHECK(56, syscall1(__NR_close, f2) == 0);
    }

    /* The root directory lists the file, a regular one. */
    long dir = sys_open("/", O_RDONLY | O_DIRECTORY, 0);
    CHECK(60, dir == 3);
    int found = 0;
    for (;;) {
        long n = syscall3(NR_getdents64, dir, (long)buf, sizeof(buf));
        CHECK(61, n >= 0);
        if (n == 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            CHECK(62, reclen % 8 == 0 && reclen >= 24);
            if (same(buf + off + 19, "files-data", 11))
                found = buf[off + 18] == 8;
            off += reclen;
        }
    }
    CHECK(63, found);
    CHECK(64, syscall3(NR_getdents64, fd, (long)buf, sizeof(buf)) == -ENOTDIR);
    CHECK(65, syscall1(__NR_close, dir) == 0);
    CHECK(66, syscall1(__NR_close, fd) == 0);
    return 0;
}
