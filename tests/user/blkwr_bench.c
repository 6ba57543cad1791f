/*
 * Direct-I/O rows of `make bench` on the first virtio disk: 4 KiB random
 * reads at queue depth 1 (per I/O) and 1 MiB sequential reads as dd does
 * with iflag=direct (per MiB), and the same two with writes. Each row is
 * the difference between 2N and N operations, so the set-up cancels out.
 */
#include "bench.h"
#include "uapi.h"

#define NR_open 5
#define NR_mkdir 39
#define NR_mount 21
#define NR_pread64 180
#define NR_pwrite64 181
#define BB_O_RDWR 2
#define BB_O_DIRECT 0x10000
#define MiB (1024 * 1024)
#define DISK_BLOCKS (64 * 256) /* 4 KiB blocks of the 64 MiB disk */
#define RANDOM_N 64
#define SEQ_N 16

static unsigned char buf[MiB] __attribute__((aligned(4096)));

static long io(long nr, int fd, unsigned long n, long long pos)
{
    return syscall6(nr, fd, (long)buf, (long)n, 0, (long)(pos & 0xffffffff), (long)(pos >> 32));
}

/* A fixed scattering of blocks: the same for every run. */
static u32 random_io(long nr, int fd, int count)
{
    u32 x = 12345;
    u32 t0 = ccnt();
    for (int i = 0; i < count; i++) {
        x = x * 1103515245 + 12345;
        if (io(nr, fd, 4096, (long long)((x >> 8) % DISK_BLOCKS) * 4096) != 4096)
            sys_exit_group(10);
    }
    return ccnt() - t0;
}

static u32 sequential_io(long nr, int fd, int count)
{
    u32 t0 = ccnt();
    for (int i = 0; i < count; i++)
        if (io(nr, fd, MiB, (long long)i * MiB) != MiB)
            sys_exit_group(11);
    return ccnt() - t0;
}

int main(void)
{
    syscall2(NR_mkdir, (long)"/dev", 0755);
    syscall5(NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    long fd = syscall3(NR_open, (long)"/dev/vda", BB_O_RDWR | BB_O_DIRECT, 0);
    CHECK(1, fd >= 0);

    static const struct {
        const char *name;
        long nr;
        int sequential;
        u32 budget;
    } rows[] = {
        {"direct 4 KiB random read of vda, depth 1 (per I/O)", NR_pread64, 0, 10000},
        {"direct 4 KiB random write of vda, depth 1 (per I/O)", NR_pwrite64, 0, 0xffffffff},
        {"direct 1 MiB reads of vda, as dd iflag=direct (per MiB)", NR_pread64, 1, 60000},
        {"direct 1 MiB writes of vda, as dd oflag=direct (per MiB)", NR_pwrite64, 1, 0xffffffff},
    };
    for (unsigned int r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
        int n = rows[r].sequential ? SEQ_N : RANDOM_N;
        u32 (*run)(long, int, int) = rows[r].sequential ? sequential_io : random_io;
        run(rows[r].nr, (int)fd, 2); /* warm the paths */
        u32 once = run(rows[r].nr, (int)fd, n);
        u32 twice = run(rows[r].nr, (int)fd, 2 * n);
        put_row(rows[r].name, twice > once ? (twice - once) / (u32)n : 0, rows[r].budget);
    }
    return 0;
}
