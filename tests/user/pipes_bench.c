/*
 * Pipe rows of `make bench`: a one-byte write and read in one process, a
 * one-byte ping-pong round trip between two processes, and poll on one
 * ready pipe.
 */
#include "pipes.h"
#include "bench.h"

#define LOOPS 1000

static u32 empty_loop(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    return ccnt() - t0;
}

static u32 bench_write_read(int p[2])
{
    char c = 'x';
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        sys_write(p[1], &c, 1);
        sys_read(p[0], &c, 1);
    }
    u32 t1 = ccnt();
    return ((t1 - t0) - empty_loop()) / LOOPS;
}

static u32 bench_ping_pong(void)
{
    int to[2], from[2];
    char c = 'p';
    if (sys_pipe2(to, 0) || sys_pipe2(from, 0))
        return 0;
    pid_t pid = sys_fork();
    if (pid == 0) {
        while (sys_read(to[0], &c, 1) == 1)
            sys_write(from[1], &c, 1);
        sys_exit_group(0);
    }
    /* One round to get the child running. */
    sys_write(to[1], &c, 1);
    sys_read(from[0], &c, 1);
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        sys_write(to[1], &c, 1);
        sys_read(from[0], &c, 1);
    }
    u32 t1 = ccnt();
    sys_close(to[1]);
    wait_child(pid);
    sys_close(to[0]);
    sys_close(from[0]);
    sys_close(from[1]);
    return ((t1 - t0) - empty_loop()) / LOOPS;
}

static u32 bench_poll(int p[2])
{
    struct pollfd fd = { p[0], POLLIN, 0 };
    sys_write(p[1], "r", 1);
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        sys_poll(&fd, 1, 0);
    u32 t1 = ccnt();
    return ((t1 - t0) - empty_loop()) / LOOPS;
}

int main(void)
{
    int p[2];
    CHECK(1, sys_pipe2(p, 0) == 0);
    put_row("pipe one-byte write and read in one process", bench_write_read(p), 1500);
    put_row("pipe one-byte ping-pong round trip between two processes", bench_ping_pong(), 4000);
    put_row("poll on one ready pipe", bench_poll(p), 1200);
    return 0;
}
