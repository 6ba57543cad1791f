/*
 * The /proc row of `make bench`: open, read and close of /proc/self/stat,
 * net of an empty loop. The program mounts /proc itself.
 */
#include "bench.h"

#define LOOPS 200
#define NR_open 5
#define NR_mount 21
#define NR_mkdir 39
#define O_RDONLY 0

static char text[1024];

static u32 empty_loop(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    return ccnt() - t0;
}

int main(void)
{
    syscall2(NR_mkdir, (long)"/proc", 0555);
    CHECK(1, syscall5(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0) == 0);
    long fd = syscall3(NR_open, (long)"/proc/self/stat", O_RDONLY, 0);
    CHECK(2, fd >= 0 && syscall3(__NR_read, fd, (long)text, sizeof(text)) > 0);
    syscall1(__NR_close, fd);

    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        fd = syscall3(NR_open, (long)"/proc/self/stat", O_RDONLY, 0);
        syscall3(__NR_read, fd, (long)text, sizeof(text));
        syscall1(__NR_close, fd);
    }
    u32 total = ccnt() - t0;
    u32 empty = empty_loop();
    put_row("open, read and close of /proc/self/stat", (total - empty) / LOOPS, 30000);
    return 0;
}
