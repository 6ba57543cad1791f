/*
 * Terminal receive row of `make bench`: from a byte's arrival at the PL011
 * until a raw read(2) (VMIN 1) returns it. The reader blocks; a child of
 * the lowest priority spins meanwhile, storing the cycle counter, so its
 * last store before the receive interrupt marks the arrival. tools/bench
 * types a byte after each prompt; the row is the cheapest of the rounds,
 * the path without unrelated interrupts (a tick, a timer) on the way.
 */
#include "bench.h"
#include "pipes.h"
#include "tty.h"
#include "uapi.h"

#define NR_mount 21
#define PRIO_PROCESS 0
#define ROUNDS 5

struct shared {
    volatile u32 last;
    volatile int stop;
};

int main(void)
{
    syscall5(NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    int fd = sys_open("/dev/ttyAMA0", O_RDWR | O_NOCTTY, 0);
    CHECK(1, fd >= 0);

    struct termios t, raw;
    CHECK(2, sys_ioctl(fd, TCGETS, (long)&t) == 0);
    raw = t;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    CHECK(3, sys_ioctl(fd, TCSETS, (long)&raw) == 0);
    CHECK(4, sys_ioctl(fd, TCFLSH, 0) == 0);

    struct shared *sh = (struct shared *)syscall6(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(5, (unsigned long)sh < 0xfffff000ul);
    sh->last = ccnt();

    pid_t spinner = sys_fork();
    CHECK(6, spinner >= 0);
    if (spinner == 0) {
        syscall3(__NR_setpriority, PRIO_PROCESS, 0, 19);
        while (!sh->stop)
            sh->last = ccnt();
        sys_exit(0);
    }

    u32 best = 0xffffffffu;
    for (int round = 0; round < ROUNDS; round++) {
        say("tty_rx_bench: type a byte\n");
        char c;
        long n = sys_read(fd, &c, 1);
        u32 cost = ccnt() - sh->last;
        CHECK(7, n == 1);
        if (cost < best)
            best = cost;
    }
    sh->stop = 1;
    int status;
    CHECK(8, sys_wait4(spinner, &status, 0, NULL) == spinner);
    CHECK(9, sys_ioctl(fd, TCSETS, (long)&t) == 0);

    put_row("byte received by the PL011 until raw read(2) returns it", best, 6000);
    return 0;
}
