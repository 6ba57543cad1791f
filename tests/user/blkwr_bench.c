/*
 * Direct I/O on the first virtio disk for the counted rows of `make bench`:
 *   blkwr_bench read|write COUNT
 * does COUNT direct 4 KiB reads or writes at a fixed scattering of offsets,
 * one at a time (queue depth 1). tools/bench runs it with COUNT N and 2N and
 * counts the instructions between, so start-up and exit cancel out.
 */
#include "check.h"
#include "uapi.h"

#define NR_open 5
#define NR_pread64 180
#define NR_pwrite64 181
#define BB_O_RDWR 2
#define BB_O_DIRECT 0x10000
#define DISK_BLOCKS (64 * 256) /* 4 KiB blocks of the 64 MiB disk */

static unsigned char buf[4096] __attribute__((aligned(4096)));

static int same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static long number(const char *s)
{
    long n = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        n = n * 10 + (*s - '0');
    return *s ? -1 : n;
}

int main(int argc, char **argv)
{
    CHECK(1, argc == 3);
    long nr = same(argv[1], "read") ? NR_pread64 : same(argv[1], "write") ? NR_pwrite64 : -1;
    long count = number(argv[2]);
    CHECK(2, nr > 0 && count >= 0);
    long fd = syscall3(NR_open, (long)"/dev/vda", BB_O_RDWR | BB_O_DIRECT, 0);
    CHECK(3, fd >= 0);
    u32 x = 12345;
    for (long i = 0; i < count; i++) {
        x = x * 1103515245 + 12345;
        long long pos = (long long)((x >> 8) % DISK_BLOCKS) * 4096;
        long n = syscall6(nr, fd, (long)buf, 4096, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
        CHECK(4, n == 4096);
    }
    return 0;
}
