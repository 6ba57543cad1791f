/*
 * Terminal rows of `make bench`: write(2) of 1 KiB to ttyAMA0 (per byte,
 * through the line discipline and the serial driver) and write(2) of
 * 64 KiB to /dev/null (one call).
 */
#include "bench.h"
#include "uapi.h"

#define NR_open 5
#define NR_mount 21
#define O_WRONLY 1
#define O_NOCTTY 0x100

static char line[1024];
static char big[65536];

int main(void)
{
    syscall5(NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    long tty = syscall3(NR_open, (long)"/dev/ttyAMA0", O_WRONLY | O_NOCTTY, 0);
    long null = syscall3(NR_open, (long)"/dev/null", O_WRONLY, 0);
    CHECK(1, tty >= 0 && null >= 0);
    for (int i = 0; i < (int)sizeof(line) - 1; i++)
        line[i] = '.';
    line[sizeof(line) - 1] = '\n';

    // Warm the paths once, then measure one call each.
    CHECK(2, syscall3(__NR_write, tty, (long)line, sizeof(line)) == sizeof(line));
    CHECK(3, syscall3(__NR_write, null, (long)big, sizeof(big)) == sizeof(big));

    u32 t0 = ccnt();
    long n = syscall3(__NR_write, tty, (long)line, sizeof(line));
    u32 tty_cost = ccnt() - t0;
    CHECK(4, n == sizeof(line));

    t0 = ccnt();
    n = syscall3(__NR_write, null, (long)big, sizeof(big));
    u32 null_cost = ccnt() - t0;
    CHECK(5, n == sizeof(big));

    put_row("write(2) of 1 KiB to ttyAMA0, per byte", tty_cost / sizeof(line), 60);
    put_row("write(2) of 64 KiB to /dev/null", null_cost, 300);
    return 0;
}
