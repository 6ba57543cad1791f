/*
 * Open-file rows of `make bench`: stat of a cached three-component path,
 * open plus close of an existing ramfs file, a 4096-byte read(2) from a
 * cached ramfs page, and dup2 plus close.
 * Each row is net of an empty loop.
 */
#include "bench.h"
#include "uapi.h"

#define LOOPS 1000
#define NR_open 5
#define NR_dup2 63
#define NR_mkdir 39
#define NR_stat64 195
#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200

static char page[4096];
static char statbuf[104]; /* struct stat64 */

static u32 empty_loop(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    return ccnt() - t0;
}

int main(void)
{
    long fd = syscall3(NR_open, (long)"/files-bench", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(1, fd >= 0);
    /* One page per read, all of them in the page cache. */
    for (int i = 0; i < LOOPS; i++)
        CHECK(2, syscall3(__NR_write, fd, (long)page, sizeof(page)) == sizeof(page));

    syscall2(NR_mkdir, (long)"/bench-a", 0755);
    syscall2(NR_mkdir, (long)"/bench-a/b", 0755);
    long sfd = syscall3(NR_open, (long)"/bench-a/b/c", O_CREAT | O_RDWR, 0644);
    CHECK(4, sfd >= 0);
    syscall1(__NR_close, sfd);
    CHECK(5, syscall2(NR_stat64, (long)"/bench-a/b/c", (long)statbuf) == 0);
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        syscall2(NR_stat64, (long)"/bench-a/b/c", (long)statbuf);
    u32 stats = ccnt() - t0;

    t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        syscall1(__NR_close, syscall3(NR_open, (long)"/files-bench", O_RDONLY, 0));
    u32 open_close = ccnt() - t0;

    long rfd = syscall3(NR_open, (long)"/files-bench", O_RDONLY, 0);
    CHECK(3, rfd >= 0);
    t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        syscall3(__NR_read, rfd, (long)page, sizeof(page));
    u32 reads = ccnt() - t0;

    t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        syscall2(NR_dup2, fd, 20);
        syscall1(__NR_close, 20);
    }
    u32 dups = ccnt() - t0;
    u32 empty = empty_loop();

    put_row("stat of a cached three-component path", (stats - empty) / LOOPS, 2500);
    put_row("open plus close of an existing ramfs file", (open_close - empty) / LOOPS, 4000);
    put_row("read(2) of 4096 bytes from a cached ramfs page", (reads - empty) / LOOPS, 3000);
    put_row("dup2 plus close", (dups - empty) / LOOPS, 600);
    syscall1(__NR_close, rfd);
    syscall1(__NR_close, fd);
    return 0;
}
