/*
 * The socket calls' refusals that need no family: bad families, types and
 * creation flags, option lengths checked before the descriptor, calls on
 * descriptors that are no sockets, and failures that leave no descriptor
 * reserved behind them.
 */
#include "sock.h"

struct refusal {
    int family, type, protocol;
    long want;
};

static const struct refusal socket_refusals[] = {
    {46, SOCK_STREAM, 0, -EAFNOSUPPORT},
    {-1, SOCK_DGRAM, 0, -EAFNOSUPPORT},
    {AF_UNIX, 11, 0, -EINVAL},
    {AF_UNIX, SOCK_STREAM | 0x100000, 0, -EINVAL},
    {AF_INET, SOCK_STREAM, 0, -EAFNOSUPPORT},
    {AF_INET6, SOCK_DGRAM, 0, -EAFNOSUPPORT},
};

/* The lowest free descriptor: 0 while nothing is left reserved. */
static int lowest_free(void)
{
    int p[2];
    if (sys_pipe2(p, 0) != 0)
        return -1;
    sys_close(p[0]);
    sys_close(p[1]);
    return p[0];
}

int main(void)
{
    for (unsigned int i = 0; i < sizeof(socket_refusals) / sizeof(socket_refusals[0]); i++) {
        const struct refusal *r = &socket_refusals[i];
        CHECK(1 + i, sys_socket(r->family, r->type, r->protocol) == r->want);
    }
    CHECK(10, lowest_free() == 0);

    /* socketpair refuses bad flags before reserving anything; a vector it
     * cannot write leaves no descriptor reserved. */
    int sv[2];
    CHECK(11, sys_socketpair(AF_UNIX, SOCK_STREAM | 0x100000, 0, sv) == -EINVAL);
    CHECK(12, sys_socketpair(AF_INET, SOCK_STREAM, 0, (int *)4) == -EFAULT);
    CHECK(13, sys_socketpair(46, SOCK_STREAM, 0, sv) == -EAFNOSUPPORT);
    CHECK(14, lowest_free() == 0);

    /* A negative option length is refused before the descriptor is looked
     * at; a bad descriptor and a pipe are told apart. */
    int v = 1, len = sizeof(v);
    CHECK(20, sys_setsockopt(-1, SOL_SOCKET, SO_RCVBUF, &v, -1) == -EINVAL);
    CHECK(21, sys_setsockopt(-1, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)) == -EBADF);
    int p[2];
    CHECK(22, sys_pipe2(p, 0) == 0);
    CHECK(23, sys_setsockopt(p[0], SOL_SOCKET, SO_RCVBUF, &v, -5) == -EINVAL);
    CHECK(24, sys_setsockopt(p[0], SOL_SOCKET, SO_RCVBUF, &v, sizeof(v)) == -ENOTSOCK);
    CHECK(25, sys_getsockopt(p[0], SOL_SOCKET, SO_RCVBUF, &v, &len) == -ENOTSOCK);
    struct sockaddr_storage ss;
    int slen = sizeof(ss);
    CHECK(26, sys_getsockname(p[0], &ss, &slen) == -ENOTSOCK);
    CHECK(27, sys_bind(p[0], &ss, 16) == -ENOTSOCK);
    CHECK(28, sys_listen(p[0], 1) == -ENOTSOCK);
    CHECK(29, sys_accept(p[0], 0, 0) == -ENOTSOCK);
    CHECK(30, sys_accept4(p[0], 0, 0, 1) == -EINVAL);
    CHECK(31, sys_connect(p[0], &ss, 16) == -ENOTSOCK);
    CHECK(32, sys_sendto(p[1], "x", 1, 0, 0, 0) == -ENOTSOCK);
    CHECK(33, sys_recvfrom(p[0], &v, 1, 0, 0, 0) == -ENOTSOCK);
    struct msghdr msg = {0};
    CHECK(34, sys_sendmsg(p[1], &msg, 0) == -ENOTSOCK);
    CHECK(35, sys_recvmsg(p[0], &msg, 0) == -ENOTSOCK);
    CHECK(36, sys_shutdown(p[0], SHUT_RD) == -ENOTSOCK);
    CHECK(37, sys_sendmmsg(p[1], 0, 0, 0) == -ENOTSOCK);
    CHECK(38, sys_connect(-1, &ss, 16) == -EBADF && sys_accept4(-1, 0, 0, 0) == -EBADF);
    CHECK(39, sys_close(p[0]) == 0 && sys_close(p[1]) == 0);
    CHECK(40, lowest_free() == 0);

    say("sock_calls: all checks passed\n");
    return 0;
}
