/*
 * Writes to the first virtio disk (64 MiB) through its device node:
 * synchronous buffered writes, direct reads and writes (one bio and many),
 * the device end, misaligned and non-blocking writes, fallocate's zeroing and hole
 * punching. The boot case compares the image with the same patterns on
 * the host afterwards and checks that the punched half was deallocated.
 */
#include "check.h"
#include "exec.h"
#include "uapi.h"

#define NR_pread64 180
#define NR_pwrite64 181
#define NR_fallocate 352
#define NR_pwritev2 393
#define RWF_NOWAIT 0x8

#define BW_O_RDWR 2
#define BW_O_DSYNC 0x1000
#define BW_O_SYNC (0x100000 | BW_O_DSYNC)
#define BW_O_DIRECT 0x10000

#define FL_KEEP_SIZE 0x01
#define FL_PUNCH_HOLE 0x02
#define FL_NO_HIDE_STALE 0x04
#define FL_ZERO_RANGE 0x10

#define ENOSPC 28
#define EOPNOTSUPP 95

#define MiB (1024 * 1024)
#define DISK (64 * MiB)

static unsigned char buf[2 * MiB] __attribute__((aligned(4096)));
static unsigned char back[2 * MiB] __attribute__((aligned(4096)));

/* The host computes the same bytes (tests/boot/cases/blkwrite.py). */
static unsigned char pattern(unsigned long off, unsigned int seed)
{
    return (unsigned char)((off * 31 + (off >> 9) + seed * 101) ^ 0x5a);
}

static void fill(unsigned long disk_off, unsigned long n, unsigned int seed)
{
    for (unsigned long i = 0; i < n; i++)
        buf[i] = pattern(disk_off + i, seed);
}

static long pwrite64(int fd, const void *p, unsigned long n, long long pos)
{
    return syscall6(NR_pwrite64, fd, (long)p, (long)n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

static long pread64(int fd, void *p, unsigned long n, long long pos)
{
    return syscall6(NR_pread64, fd, (long)p, (long)n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

static long fallocate(int fd, int mode, long long off, long long len)
{
    return syscall6(NR_fallocate, fd, mode, (long)(off & 0xffffffff), (long)(off >> 32), (long)(len & 0xffffffff),
                    (long)(len >> 32));
}

static long pwrite_nowait(int fd, const void *p, unsigned long n, long long pos)
{
    struct { const void *base; unsigned long len; } iov = { p, n };
    return syscall6(NR_pwritev2, fd, (long)&iov, 1, (long)(pos & 0xffffffff), (long)(pos >> 32), RWF_NOWAIT);
}

static int all_zero(const unsigned char *p, unsigned long n)
{
    for (unsigned long i = 0; i < n; i++)
        if (p[i])
            return 0;
    return 1;
}

int main(void)
{
    CHECK(1, run_sh("mkdir -p /dev && mount -t devtmpfs devtmpfs /dev") == 0);

    /* Buffered and synchronous: written back and flushed before return. */
    int fd = sys_open("/dev/vda", BW_O_RDWR | BW_O_SYNC, 0);
    CHECK(2, fd >= 0);
    fill(8 * MiB, MiB, 1);
    CHECK(3, pwrite64(fd, buf, MiB, 8 * MiB) == MiB);
    /* A partial block in the middle of a page: read, modify, write. */
    fill(9 * MiB + 100, 300, 2);
    CHECK(4, pwrite64(fd, buf, 300, 9 * MiB + 100) == 300);

    /* The device end: a crossing write is cut short, one at the end fails. */
    fill(DISK - 4096, 8192, 3);
    CHECK(5, pwrite64(fd, buf, 8192, DISK - 4096) == 4096);
    CHECK(6, pwrite64(fd, buf, 512, DISK) == -ENOSPC);
    CHECK(7, pread64(fd, back, 512, DISK) == 0);

    /* Direct and data-synchronous (FUA on the way down): one bio, then
     * 512 pages, which need several. */
    int dfd = sys_open("/dev/vda", BW_O_RDWR | BW_O_DIRECT | BW_O_DSYNC, 0);
    CHECK(8, dfd >= 0);
    fill(16 * MiB, MiB, 4);
    CHECK(9, pwrite64(dfd, buf, MiB, 16 * MiB) == MiB);
    fill(24 * MiB, 2 * MiB, 5);
    CHECK(10, pwrite64(dfd, buf, 2 * MiB, 24 * MiB) == 2 * MiB);
    memset(back, 0, 2 * MiB);
    CHECK(11, pread64(dfd, back, 2 * MiB, 24 * MiB) == 2 * MiB);
    CHECK(12, memcmp(back, buf, 2 * MiB) == 0);

    /* Misaligned direct I/O: the file position and the length. */
    CHECK(13, pread64(dfd, back, 512, 256) == -EINVAL);
    CHECK(14, pread64(dfd, back, 256, 0) == -EINVAL);
    CHECK(15, pread64(dfd, back + 256, 512, 0) == -EINVAL);

    /* What went down directly is seen by buffered reads, and what was
     * written buffered by direct ones. */
    fill(16 * MiB, MiB, 4);
    CHECK(16, pread64(fd, back, MiB, 16 * MiB) == MiB);
    CHECK(17, memcmp(back, buf, MiB) == 0);
    fill(8 * MiB, MiB, 1);
    fill(9 * MiB + 100, 300, 2);
    CHECK(18, pread64(dfd, back, 4096, 9 * MiB) == 4096);
    CHECK(19, memcmp(back + 100, buf, 300) == 0);
    CHECK(20, all_zero(back, 100) && all_zero(back + 400, 4096 - 400));

    /* fallocate: zeroing a range (write-zeroes without unmapping), a
     * hole punched without keeping the size is refused, and discarding. */
    CHECK(21, fallocate(fd, FL_ZERO_RANGE | FL_KEEP_SIZE, 8 * MiB + 4096, 4096) == 0);
    CHECK(22, pread64(fd, back, 3 * 4096, 8 * MiB) == 3 * 4096);
    CHECK(23, all_zero(back + 4096, 4096) && !all_zero(back, 4096) && !all_zero(back + 8192, 4096));
    CHECK(24, fallocate(fd, FL_PUNCH_HOLE, 0, 4096) == -EOPNOTSUPP);
    CHECK(25, fallocate(fd, FL_ZERO_RANGE, DISK - 4096, 8192) == -EINVAL);
    CHECK(26, fallocate(fd, FL_ZERO_RANGE, 512 + 100, 512) == -EINVAL);
    /* "No hide stale" discards the lower quarter: the blocks are given
     * back without a promise of zeroes (the drive unmaps them). */
    CHECK(27, fallocate(fd, FL_PUNCH_HOLE | FL_KEEP_SIZE | FL_NO_HIDE_STALE, 32 * MiB, 16 * MiB) == 0);
    CHECK(34, fallocate(fd, FL_NO_HIDE_STALE, 32 * MiB, 4096) == -EOPNOTSUPP);
    /* A punched hole is zeroed by the device, which may deallocate. */
    CHECK(30, fallocate(fd, FL_PUNCH_HOLE | FL_KEEP_SIZE, 48 * MiB, 16 * MiB) == 0);
    CHECK(31, pread64(fd, back, 8192, 48 * MiB) == 8192 && all_zero(back, 8192));

    /* Only direct writes can be non-blocking. */
    fill(20 * MiB, 4096, 6);
    CHECK(32, pwrite_nowait(fd, buf, 4096, 20 * MiB) == -EOPNOTSUPP);
    CHECK(33, pwrite_nowait(dfd, buf, 4096, 20 * MiB) == 4096);

    CHECK(28, sys_close(dfd) == 0);
    CHECK(29, sys_close(fd) == 0);
    return 0;
}
