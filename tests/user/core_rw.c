/*
 * Positional vectored I/O and the task's I/O counters: preadv and pwritev
 * at a position (the file position untouched), preadv2 and pwritev2 with
 * position -1 (the file position used and moved) and with their flags, the
 * bad input they refuse, and /proc/<pid>/io counting bytes and calls of a
 * thread and of its thread group with an exited child thread's share.
 */
#include "check.h"
#include "uapi.h"

#define NR_open 5
#define NR_lseek 19
#define NR_mount 21
#define NR_mkdir 39
#define NR_pipe2 359
#define NR_preadv 361
#define NR_pwritev 362
#define NR_preadv2 392
#define NR_pwritev2 393

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define SEEK_CUR 1
#define EBADF 9
#define ESPIPE 29
#define EOPNOTSUPP 95
#define RWF_HIPRI 0x1
#define RWF_DSYNC 0x2

struct iov {
    void *base;
    unsigned long len;
};

static char buf[4096];

static long sys_open(const char *name, int flags, int mode) { return syscall3(NR_open, (long)name, flags, mode); }
static long lseek_cur(long fd) { return syscall3(NR_lseek, fd, 0, SEEK_CUR); }

/* The 64-bit position goes as two halves, low then high. */
static long preadv(long fd, struct iov *v, int n, long long pos, int flags, int nr)
{
    return syscall6(nr, fd, (long)v, n, (long)(unsigned long)pos, (long)(pos >> 32), flags);
}

static unsigned long long field(const char *text, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = text; *p; p++) {
        if ((p == text || p[-1] == '\n') && !memcmp(p, name, n) && p[n] == ':') {
            unsigned long long v = 0;
            for (p += n + 2; *p >= '0' && *p <= '9'; p++)
                v = v * 10 + (unsigned long long)(*p - '0');
            return v;
        }
    }
    return ~0ULL;
}

/* Reads a whole /proc file into buf; returns its length. */
static long read_proc(const char *path)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = syscall3(__NR_read, fd, (long)buf, sizeof(buf) - 1);
    syscall1(__NR_close, fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

static char stack[1024] __attribute__((aligned(8)));

/*
 * A thread of this group that writes len bytes to fd and exits. It runs
 * only the instructions below, on a stack it never touches.
 */
static long spawn_writer(long fd, const char *msg, long len)
{
    register long r0 __asm__("r0") = 0x00010f00; /* VM | FS | FILES | SIGHAND | THREAD */
    register long r1 __asm__("r1") = (long)(stack + sizeof(stack));
    register long r4 __asm__("r4") = fd;
    register long r5 __asm__("r5") = (long)msg;
    register long r6 __asm__("r6") = len;
    register long r7 __asm__("r7") = __NR_clone;
    __asm__ __volatile__("svc 0\n\t"
                         "cmp r0, #0\n\t"
                         "bne 1f\n\t"
                         "mov r0, r4\n\t"
                         "mov r1, r5\n\t"
                         "mov r2, r6\n\t"
                         "mov r7, #4\n\t"
                         "svc 0\n\t"
                         "mov r0, #0\n\t"
                         "mov r7, #1\n\t"
                         "svc 0\n"
                         "1:"
                         : "+r"(r0), "+r"(r1), "+r"(r7)
                         : "r"(r4), "r"(r5), "r"(r6)
                         : "r2", "r3", "memory", "cc");
    return r0;
}

int main(void)
{
    long fd = sys_open("/core-rw", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(1, fd >= 0);
    char a[3], b[5];
    struct iov v[2] = {{"abc", 3}, {"defgh", 5}};

    /* pwritev at 4096 leaves the file position at 0. */
    CHECK(2, preadv(fd, v, 2, 4096, 0, NR_pwritev) == 8);
    CHECK(3, lseek_cur(fd) == 0);
    v[0].base = a;
    v[1].base = b;
    CHECK(4, preadv(fd, v, 2, 4096, 0, NR_preadv) == 8 && !memcmp(a, "abc", 3) && !memcmp(b, "defgh", 5));
    CHECK(5, lseek_cur(fd) == 0);
    /* A position past 4 GiB arrives whole through both halves. */
    CHECK(6, preadv(fd, v, 2, 0x100000000LL, 0, NR_preadv) == 0);

    /* Position -1: the file position is used and moved. */
    v[0].base = "xyz";
    v[1].base = "12345";
    CHECK(10, preadv(fd, v, 2, -1, RWF_DSYNC, NR_pwritev2) == 8);
    CHECK(11, lseek_cur(fd) == 8);
    CHECK(12, preadv(fd, v, 1, 0, RWF_HIPRI, NR_pwritev2) == 3 && lseek_cur(fd) == 8);
    v[0].base = a;
    CHECK(13, syscall3(NR_lseek, fd, 0, 0) == 0);
    CHECK(14, preadv(fd, v, 1, -1, 0, NR_preadv2) == 3 && !memcmp(a, "xyz", 3) && lseek_cur(fd) == 3);

    /* Refused: negative positions, unknown flags, pipes, bad descriptors. */
    CHECK(20, preadv(fd, v, 1, -2, 0, NR_preadv) == -EINVAL);
    CHECK(21, preadv(fd, v, 1, -2, 0, NR_preadv2) == -EINVAL);
    CHECK(22, preadv(fd, v, 1, 0, 0x20, NR_preadv2) == -EOPNOTSUPP);
    CHECK(23, preadv(fd, v, 1, -1, 0x40, NR_pwritev2) == -EOPNOTSUPP);
    int p[2];
    CHECK(24, syscall2(NR_pipe2, (long)p, 0) == 0);
    CHECK(25, preadv(p[1], v, 1, 0, 0, NR_pwritev) == -ESPIPE);
    CHECK(26, preadv(p[1], v, 1, -1, 0, NR_pwritev2) == 3); /* a stream takes -1 */
    CHECK(27, preadv(99, v, 1, 0, 0, NR_preadv) == -EBADF);
    CHECK(28, preadv(p[0], v, 1, 0, 0, NR_pwritev) == -ESPIPE);

    /* The counters: a read of n bytes adds n to rchar and one call. */
    syscall2(NR_mkdir, (long)"/core-proc", 0755);
    CHECK(30, syscall5(NR_mount, (long)"proc", (long)"/core-proc", (long)"proc", 0, 0) == 0);
    long first = read_proc("/core-proc/self/io");
    CHECK(31, first > 0);
    unsigned long long rchar = field(buf, "rchar"), syscr = field(buf, "syscr");
    unsigned long long wchar = field(buf, "wchar"), syscw = field(buf, "syscw");
    CHECK(32, rchar != ~0ULL && wchar >= 8 + 8 + 3 + 3 && syscw >= 4 && field(buf, "cancelled_write_bytes") != ~0ULL);
    CHECK(33, preadv(fd, v, 1, 0, 0, NR_preadv) == 3);
    CHECK(34, syscall3(__NR_write, fd, (long)"0123456789", 10) == 10);
    CHECK(35, syscall3(__NR_read, 99, (long)a, 1) == -EBADF); /* not counted: no file */
    long n = read_proc("/core-proc/self/io");
    CHECK(36, n > 0);
    /* Each snapshot is taken inside a read not counted yet: the first one's
     * own bytes and call show now. */
    CHECK(37, field(buf, "wchar") == wchar + 10 && field(buf, "syscw") == syscw + 1);
    CHECK(38, field(buf, "syscr") == syscr + 1 + 1 && field(buf, "rchar") == rchar + (unsigned long long)first + 3);

    /* A thread that writes and exits leaves its counts with the group. */
    unsigned long long group_w = field(buf, "wchar");
    long tid = spawn_writer(fd, "thread", 6);
    CHECK(40, tid > 0);
    /* The thread is gone once its stack is no longer in use: wait by polling its /proc entry. */
    for (int i = 0; i < 1000; i++) {
        char path[48];
        memcpy(path, "/core-proc/self/task/", 21);
        long t = tid, len = 0;
        char digits[12];
        do {
            digits[len++] = (char)('0' + t % 10);
            t /= 10;
        } while (t);
        for (long j = 0; j < len; j++)
            path[21 + j] = digits[len - 1 - j];
        memcpy(path + 21 + len, "/io", 4);
        if (read_proc(path) < 0)
            break;
        syscall0(__NR_sched_yield);
    }
    CHECK(41, read_proc("/core-proc/self/io") > 0 && field(buf, "wchar") == group_w + 6);
    syscall1(__NR_close, fd);
    return 0;
}
