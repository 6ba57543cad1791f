/*
 * Unix socket rows of `make bench`: creating and closing a socket, a
 * one-byte stream ping-pong between two processes, and a 64-byte datagram
 * sent and received in one process.
 */
#include "unix_sock.h"
#include "bench.h"

#define LOOPS 500

static u32 empty_loop(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        __asm__ __volatile__("" ::: "memory");
    return ccnt() - t0;
}

static u32 bench_create_close(void)
{
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++)
        u_close(u_socket(AF_UNIX, SOCK_STREAM, 0));
    u32 t1 = ccnt();
    return ((t1 - t0) - empty_loop()) / LOOPS;
}

static u32 bench_ping_pong(void)
{
    int sv[2];
    char c = 'p';
    if (u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv))
        return 0;
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0) {
        u_close(sv[0]);
        while (u_read(sv[1], &c, 1) == 1)
            sys_write(sv[1], &c, 1);
        sys_exit_group(0);
    }
    u_close(sv[1]);
    sys_write(sv[0], &c, 1);
    u_read(sv[0], &c, 1);
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        sys_write(sv[0], &c, 1);
        u_read(sv[0], &c, 1);
    }
    u32 t1 = ccnt();
    u_close(sv[0]);
    int status;
    sys_wait4(pid, &status, 0, 0);
    return ((t1 - t0) - empty_loop()) / LOOPS;
}

static u32 bench_dgram(void)
{
    int sv[2];
    static char buf[64];
    if (u_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv))
        return 0;
    u32 t0 = ccnt();
    for (int i = 0; i < LOOPS; i++) {
        u_send(sv[0], buf, sizeof(buf), 0);
        u_recv(sv[1], buf, sizeof(buf), 0);
    }
    u32 t1 = ccnt();
    u_close(sv[0]), u_close(sv[1]);
    return ((t1 - t0) - empty_loop()) / LOOPS;
}

int main(void)
{
    put_row("unix_socket_close", bench_create_close(), 15000);
    put_row("unix_stream_pingpong", bench_ping_pong(), 8000);
    put_row("unix_dgram_64", bench_dgram(), 4000);
    return 0;
}
