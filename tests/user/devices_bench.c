/*
 * The sysfs row of `make bench`: open, read and close of one attribute
 * ("kernel_max" of the CPU subsystem), net of an empty loop.
 */
#include "bench.h"
#include "uapi.h"

#define LOOPS 200
#define NR_open 5
#define NR_mkdir 39
#define NR_mount 21
#define O_RDONLY 0

static char buf[64];

static u32 empty_loop(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    return ccnt() - t0;
}

int main(void)
{
    syscall2(NR_mkdir, (long)"/sys", 0755);
    syscall5(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    const char *name = "/sys/devices/system/cpu/kernel_max";
    long fd = syscall3(NR_open, (long)name, O_RDONLY, 0);
    CHECK(1, fd >= 0 && syscall3(__NR_read, fd, (long)buf, sizeof(buf)) == 2);
    syscall1(__NR_close, fd);

    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        fd = syscall3(NR_open, (long)name, O_RDONLY, 0);
        syscall3(__NR_read, fd, (long)buf, sizeof(buf));
        syscall1(__NR_close, fd);
    }
    u32 total = ccnt() - t0;
    u32 empty = empty_loop();
    put_row("open, read and close of a sysfs attribute", (total - empty) / LOOPS, 20000);
    return 0;
}
