/*
 * Reads from a cached file into buffers never touched before: the copy to
 * user space faults every destination page in while the source page may
 * be mapped through a local high-memory mapping. Two processes do it at
 * once, so that one is switched out in the middle of a copy.
 */
#include "check.h"
#include "uapi.h"
#include "mm_calls.h"

#define NR_open 5
#define NR_lseek 19
#define NR_pread64 180
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define SIZE (64 * 1024)

static unsigned char pattern[SIZE];

static int read_rounds(long fd, int rounds, unsigned seed)
{
    for (int r = 0; r < rounds; r++) {
        unsigned char *fresh = (unsigned char *)anon_map(0, SIZE, PROT_READ | PROT_WRITE, 0);
        if ((long)fresh < 0 && (long)fresh > -4096)
            return 1;
        unsigned off = (seed + r * 1237u) % 4096u;
        if (syscall6(NR_pread64, fd, (long)fresh, SIZE - off, 0, off, 0) != SIZE - (long)off)
            return 2;
        for (unsigned i = 0; i < SIZE - off; i++)
            if (fresh[i] != pattern[i + off])
                return 3;
        syscall2(__NR_munmap, (long)fresh, SIZE);
    }
    return 0;
}

int main(void)
{
    for (unsigned i = 0; i < SIZE; i++)
        pattern[i] = (unsigned char)(i * 7 + (i >> 8));
    long fd = syscall3(NR_open, (long)"/mm-read-fresh", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(1, fd >= 0);
    CHECK(2, syscall3(__NR_write, fd, (long)pattern, SIZE) == SIZE);

    pid_t pid = syscall0(__NR_fork);
    if (pid == 0)
        sys_exit_group(10 + read_rounds(fd, 40, 11));
    int mine = read_rounds(fd, 40, 3);
    int status;
    CHECK(3, syscall4(__NR_wait4, pid, (long)&status, 0, 0) == pid);
    CHECK(4, mine == 0);
    CHECK(5, status == (10 << 8));
    return 0;
}
