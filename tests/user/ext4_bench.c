/*
 * ext4 rows of `make bench` that never wait for the disk, on the volume
 * tools/bench passes as the second disk (vdb): a 16 MiB file "big" and a
 * hashed directory "d" of 300 names "entry-number-N". Once the file is in
 * the page cache, a 4 KiB pread at a random offset (per call); once every
 * name has been looked up, stat of the 300 names (per name). Each row is
 * the difference between 2N and N rounds, so the set-up cancels out.
 *
 * "ext4_bench stat-cold N", run by a counted row of tools/bench on a volume
 * mounted on /mnt, empties the caches and stats the 300 names N times:
 * lookups that read the directory and the inodes from the disk.
 */
#include "bench.h"
#include "uapi.h"

#define NR_open 5
#define NR_mkdir 39
#define NR_mount 21
#define NR_pread64 180
#define NR_stat64 195
#define MS_RDONLY 1
#define O_RDONLY 0
#define O_WRONLY 1
#define BIG_BYTES (16 * 1024 * 1024)
#define NAMES 300
#define PREAD_N 256
#define STAT_N 2

static unsigned char buf[65536] __attribute__((aligned(4096)));
static char statbuf[104]; /* struct stat64 */
static char paths[NAMES][32];

static long pread(int fd, unsigned long n, long long pos)
{
    return syscall6(NR_pread64, fd, (long)buf, (long)n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

/* A fixed scattering of offsets: the same for every run. */
static u32 random_preads(int fd, int count)
{
    u32 x = 12345;
    u32 t0 = ccnt();
    for (int i = 0; i < count; i++) {
        x = x * 1103515245 + 12345;
        if (pread(fd, 4096, (long long)((x >> 8) % (BIG_BYTES / 4096)) * 4096) != 4096)
            sys_exit_group(10);
    }
    return ccnt() - t0;
}

static void stat_all(void)
{
    for (int i = 0; i < NAMES; i++)
        if (syscall2(NR_stat64, (long)paths[i], (long)statbuf) != 0)
            sys_exit_group(11);
}

static u32 stat_names(int rounds)
{
    u32 t0 = ccnt();
    for (int r = 0; r < rounds; r++)
        stat_all();
    return ccnt() - t0;
}

static void make_path(char *out, const char *prefix, int n)
{
    while (*prefix)
        *out++ = *prefix++;
    char digits[4];
    int d = 0;
    do {
        digits[d++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    while (d)
        *out++ = digits[--d];
    *out = 0;
}

static int stat_cold(const char *rounds)
{
    int n = 0;
    for (; *rounds >= '0' && *rounds <= '9'; rounds++)
        n = n * 10 + (*rounds - '0');
    for (int i = 0; i < NAMES; i++)
        make_path(paths[i], "/mnt/d/entry-number-", i);
    for (int r = 0; r < n; r++) {
        long fd = syscall3(NR_open, (long)"/proc/sys/vm/drop_caches", O_WRONLY, 0);
        CHECK(20, fd >= 0 && syscall3(__NR_write, fd, (long)"3\n", 2) == 2);
        syscall1(__NR_close, fd);
        stat_all(); /* counted by the plugin: the cycle counter is not user-readable here */
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && !memcmp(argv[1], "stat-cold", 10))
        return stat_cold(argv[2]);
    syscall2(NR_mkdir, (long)"/dev", 0755);
    syscall5(NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    syscall2(NR_mkdir, (long)"/ext4-bench", 0755);
    CHECK(1, syscall5(NR_mount, (long)"/dev/vdb", (long)"/ext4-bench", (long)"ext4", MS_RDONLY, 0) == 0);

    long fd = syscall3(NR_open, (long)"/ext4-bench/big", O_RDONLY, 0);
    CHECK(2, fd >= 0);
    for (long long pos = 0; pos < BIG_BYTES; pos += sizeof(buf))
        CHECK(3, pread((int)fd, sizeof(buf), pos) == sizeof(buf));
    random_preads((int)fd, 4);
    u32 once = random_preads((int)fd, PREAD_N);
    u32 twice = random_preads((int)fd, 2 * PREAD_N);
    put_row("ext4 4 KiB pread at random block offsets of a cached 16 MiB file (per call)",
            twice > once ? (twice - once) / PREAD_N : 0, 2500);

    for (int i = 0; i < NAMES; i++)
        make_path(paths[i], "/ext4-bench/d/entry-number-", i);
    stat_names(1); /* the cold lookups */
    once = stat_names(STAT_N);
    twice = stat_names(2 * STAT_N);
    put_row("ext4 stat of 300 names in a hashed directory, warm (per name)",
            twice > once ? (twice - once) / (STAT_N * NAMES) : 0, 3000);
    return 0;
}
