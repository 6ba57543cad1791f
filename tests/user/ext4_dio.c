/*
 * O_DIRECT reads of the read-only ext4 volume that /ext4/run.sh mounts on
 * /mnt (the files of ext4_seek, plus "big": 1.25 MiB and 100 bytes of a
 * pattern whose period is not a page, so a misplaced page shows), compared
 * with buffered reads of the same ranges. The FNV-1a hashes of whole files
 * read directly are printed for the boot case to compare with the host's
 * files. /ext4/done.sh unmounts. Exits with the first failing check.
 */
#include "check.h"
#include "exec.h"

#define NR_read 3
#define NR_pread64 180
#define O_DIRECT 0x10000
#define EINVAL 22

static long pread(long fd, void *buf, long n, long long pos)
{
    return syscall6(NR_pread64, fd, (long)buf, n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

static long read_fd(long fd, void *buf, long n) { return syscall3(NR_read, fd, (long)buf, n); }

static int run_script(const char *path)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", (char *)path, 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

static unsigned long fnv1a(const unsigned char *p, long n)
{
    unsigned long h = 2166136261u;
    for (long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static void print_hash(const char *name, long size, unsigned long h)
{
    char line[80];
    int len = 0;
    for (const char *s = "ext4dio: "; *s; s++)
        line[len++] = *s;
    for (; *name; name++)
        line[len++] = *name;
    unsigned long nums[2] = { (unsigned long)size, h };
    for (int k = 0; k < 2; k++) {
        char digits[12];
        int d = 0;
        unsigned long v = nums[k];
        do {
            digits[d++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        line[len++] = ' ';
        while (d)
            line[len++] = digits[--d];
    }
    line[len++] = '\n';
    sys_write(1, line, len);
}

#define BIG_SIZE (1280 * 1024 + 100)
#define BIG_ROUND (1280 * 1024 + 512) /* a length the device takes */
static unsigned char direct[BIG_SIZE + 8192] __attribute__((aligned(4096)));
static unsigned char buffered[BIG_SIZE + 8192] __attribute__((aligned(4096)));

static int same(long a, long b, long n) { return a == b && memcmp(direct, buffered, n) == 0; }

/* A direct and a buffered pread of one range return the same bytes. */
static int agree(long dfd, long bfd, long n, long long pos)
{
    memset(direct, 0x5a, n);
    memset(buffered, 0xa5, n);
    long a = pread(dfd, direct, n, pos), b = pread(bfd, buffered, n, pos);
    return a >= 0 && same(a, b, a);
}

/* (file, offset, length, bytes expected): aligned reads of the volume's files. */
static const struct {
    const char *name;
    long long pos;
    long len, want;
} ranges[] = {
    { "/mnt/dense", 0, 3 * 4096, 3 * 4096 },
    { "/mnt/dense", 512, 4096, 4096 },         /* inside blocks, across one boundary */
    { "/mnt/dense", 2 * 4096, 8192, 4096 },    /* crossing EOF: only the bytes below it */
    { "/mnt/dense", 3 * 4096, 4096, 0 },       /* at EOF */
    { "/mnt/dense", 1 << 20, 4096, 0 },        /* past EOF */
    { "/mnt/sparse", 4096 - 512, 8192, 8192 }, /* data into the hole */
    { "/mnt/sparse", (1 << 20) + 3584, 1024, 1024 }, /* the hole into data */
    { "/mnt/prealloc", 0, 4 * 4096, 4 * 4096 },      /* unwritten blocks read as zeroes */
    { "/mnt/attrs", 0, 8192, 5000 },                 /* a partial last block */
    { "/mnt/big", 4096, BIG_ROUND, BIG_SIZE - 4096 }, /* several bios */
    { "/mnt/inline", 0, 4096, 20 },                  /* inline data: read through the cache */
};

int main(void)
{
    CHECK(1, run_script("/ext4/run.sh") == 0);

    for (unsigned i = 0; i < sizeof(ranges) / sizeof(ranges[0]); i++) {
        long dfd = sys_open(ranges[i].name, O_RDONLY | O_DIRECT, 0);
        long bfd = sys_open(ranges[i].name, O_RDONLY, 0);
        CHECK(2, dfd >= 0 && bfd >= 0);
        memset(direct, 0x5a, ranges[i].len);
        long got = pread(dfd, direct, ranges[i].len, ranges[i].pos);
        if (got != ranges[i].want)
            return 50 + (int)i;
        long b = pread(bfd, buffered, ranges[i].len, ranges[i].pos);
        if (!same(got, b, got))
            return 70 + (int)i;
        sys_close(dfd);
        sys_close(bfd);
    }

    long dfd = sys_open("/mnt/sparse", O_RDONLY | O_DIRECT, 0);
    long bfd = sys_open("/mnt/sparse", O_RDONLY, 0);
    CHECK(3, dfd >= 0 && bfd >= 0);
    /* The device's rules: a 512-byte multiple for position, length and buffer. */
    CHECK(4, pread(dfd, direct, 4096, 100) == -EINVAL);
    CHECK(5, pread(dfd, direct, 1000, 0) == -EINVAL);
    CHECK(6, pread(dfd, direct + 8, 4096, 0) == -EINVAL);
    CHECK(7, pread(dfd, direct + 512, 1024, 4096 - 512) == 1024);
    /* The whole file through read(2): the position moves by what was read. */
    const long sparse_size = 4096 + (1 << 20) + 4096;
    memset(direct, 0x5a, sparse_size + 4096);
    CHECK(8, read_fd(dfd, direct, sparse_size + 4096) == sparse_size);
    CHECK(9, read_fd(dfd, direct + sparse_size, 4096) == 0);
    print_hash("sparse", sparse_size, fnv1a(direct, sparse_size));
    CHECK(10, agree(dfd, bfd, sparse_size, 0));
    sys_close(dfd);
    sys_close(bfd);

    dfd = sys_open("/mnt/big", O_RDONLY | O_DIRECT, 0);
    CHECK(11, dfd >= 0);
    CHECK(12, pread(dfd, direct, BIG_ROUND + 4096, 0) == BIG_SIZE);
    print_hash("big", BIG_SIZE, fnv1a(direct, BIG_SIZE));
    sys_close(dfd);

    CHECK(40, run_script("/ext4/done.sh") == 0);
    return 0;
}
