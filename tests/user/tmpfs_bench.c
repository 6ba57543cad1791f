/*
 * tmpfs rows of `make bench`: a 4096-byte read(2) from a cached page, a
 * 4096-byte write(2) over one, and a read fault on a cached page of a
 * MAP_SHARED mapping of the file, less the same access once mapped. Each
 * faulting page has a one-page mapping of its own: in a larger one,
 * fault-around would map up to 15 neighbours in the same fault, and the
 * row would count their mapping too. The file lives on the root file
 * system, a tmpfs.
 */
#include "mm_calls.h"
#include "bench.h"

#define LOOPS 256
#define STRIDE 16
#define NR_open 5
#define NR_lseek 19
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200

static char page[4096];

static u32 empty_loop(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    return ccnt() - t0;
}

static unsigned long maps[LOOPS];

static u32 touch(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        (void)peek(maps[i]);
    return ccnt() - t0;
}

int main(void)
{
    long fd = syscall3(NR_open, (long)"/tmpfs-bench", O_CREAT | O_RDWR | O_TRUNC, 0644);
    CHECK(1, fd >= 0);
    for (int i = 0; i < LOOPS * STRIDE; i++)
        CHECK(2, sys_write(fd, page, sizeof(page)) == sizeof(page));

    CHECK(3, syscall3(NR_lseek, fd, 0, 0) == 0);
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        syscall3(__NR_read, fd, (long)page, sizeof(page));
    u32 reads = ccnt() - t0;

    CHECK(4, syscall3(NR_lseek, fd, 0, 0) == 0);
    t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        sys_write(fd, page, sizeof(page));
    u32 writes = ccnt() - t0;

    /* File pages STRIDE apart: no two mappings can merge into one area. */
    for (int i = 0; i < LOOPS; i++) {
        long m = sys_mmap(0, PAGE_SIZE, PROT_READ, MAP_SHARED, fd, (unsigned long)i * STRIDE);
        CHECK(5, !is_err(m));
        maps[i] = (unsigned long)m;
    }
    u32 faulting = touch();
    u32 mapped = touch();
    u32 empty = empty_loop();

    put_row("read(2) of 4096 bytes from a cached tmpfs page", (reads - empty) / LOOPS, 3000);
    put_row("write(2) of 4096 bytes over a cached tmpfs page", (writes - empty) / LOOPS, 3500);
    put_row("minor fault on a cached MAP_SHARED tmpfs page", (faulting - mapped) / LOOPS, 2000);
    for (int i = 0; i < LOOPS; i++)
        sys_munmap(maps[i], PAGE_SIZE);
    syscall1(__NR_close, fd);
    return 0;
}
