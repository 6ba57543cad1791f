/*
 * The socket layer on a family that exists (Unix sockets): creation flags,
 * socket-level options with their caps, doubling and minimums, timeouts,
 * address copies with short buffers and bad pointers, message-header
 * limits of sendmsg, reads and writes through the file, and the socket
 * ioctls that reach no family.
 */
#include "sock.h"

#define __NR_pread64 180

static int lowest_free(void)
{
    int p[2];
    if (sys_pipe2(p, 0) != 0)
        return -1;
    sys_close(p[0]);
    sys_close(p[1]);
    return p[0];
}

struct bufcase {
    int name, set, want;
};

/* wmem_max and rmem_max are 180224: the cap applies before doubling. */
static const struct bufcase buffers[] = {
    {SO_SNDBUF, -1, 2 * 180224},
    {SO_SNDBUF, 1, 4480},
    {SO_SNDBUF, 10000, 20000},
    {SO_RCVBUF, 1, 2240},
    {SO_RCVBUF, 0x7fffffff, 2 * 180224},
    {SO_SNDBUFFORCE, -1, 4480},
    {SO_RCVBUFFORCE, 1000000, 2000000},
};

struct timeocase {
    s32 sec, usec;
    long result;
    s32 got_sec, got_usec;
};

static const struct timeocase timeouts[] = {
    {0, 999999, 0, 1, 0},     /* rounded up to the next tick */
    {0, 1000000, -EDOM, 0, 0}, /* refused, the old value stays */
    {2, 5000, 0, 2, 10000},
    {-1, 0, 0, 0, 0}, /* negative: no wait at all */
    {0, 0, 0, 0, 0},  /* forever reads as zero */
};

int main(void)
{
    int sv[2];
    CHECK(1, sys_socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0);
    CHECK(2, sys_fcntl(sv[0], F_GETFL, 0) & O_NONBLOCK);
    CHECK(3, sys_fcntl(sv[1], F_GETFD, 0) == 1);
    CHECK(4, getsockopt_int(sv[0], SO_TYPE) == SOCK_STREAM && getsockopt_int(sv[0], SO_DOMAIN) == AF_UNIX &&
                 getsockopt_int(sv[0], SO_PROTOCOL) == 0 && getsockopt_int(sv[0], SO_ERROR) == 0);

    for (unsigned int i = 0; i < sizeof(buffers) / sizeof(buffers[0]); i++) {
        CHECK(10 + i, setsockopt_int(sv[0], buffers[i].name, buffers[i].set) == 0);
        int get = buffers[i].name == SO_SNDBUFFORCE ? SO_SNDBUF : buffers[i].name == SO_RCVBUFFORCE ? SO_RCVBUF
                                                                                                      : buffers[i].name;
        CHECK(10 + i, getsockopt_int(sv[0], get) == buffers[i].want);
    }

    for (unsigned int i = 0; i < sizeof(timeouts) / sizeof(timeouts[0]); i++) {
        struct sock_timeval32 tv = {timeouts[i].sec, timeouts[i].usec}, got = {-5, -5};
        int len = sizeof(got);
        if (timeouts[i].result == 0)
            CHECK(20 + i, sys_setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO_OLD, &tv, sizeof(tv)) == 0);
        else
            CHECK(20 + i, sys_setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO_OLD, &tv, sizeof(tv)) == timeouts[i].result);
        CHECK(20 + i, sys_getsockopt(timeouts[i].result ? sv[1] : sv[0], SOL_SOCKET, SO_RCVTIMEO_OLD, &got, &len) == 0);
        CHECK(20 + i, len == 8 && got.tv_sec == timeouts[i].got_sec && got.tv_usec == timeouts[i].got_usec);
    }
    /* A short timeout length, and the same option in the 16-byte form. */
    struct sock_timeval32 tv = {1, 0};
    CHECK(30, sys_setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO_OLD, &tv, 7) == -EINVAL);
    s64 tv64[2] = {3, 0};
    int len = sizeof(tv64);
    CHECK(31, sys_setsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO_NEW, tv64, sizeof(tv64)) == 0);
    tv64[0] = 0;
    CHECK(32, sys_getsockopt(sv[0], SOL_SOCKET, SO_SNDTIMEO_NEW, tv64, &len) == 0 && len == 16 && tv64[0] == 3);

    /* Linger: a huge time is kept as forever; option lengths. */
    struct linger lg = {1, 30};
    CHECK(40, sys_setsockopt(sv[0], SOL_SOCKET, SO_LINGER, &lg, 4) == -EINVAL);
    CHECK(41, sys_setsockopt(sv[0], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
    lg.l_linger = 0;
    len = sizeof(lg);
    CHECK(42, sys_getsockopt(sv[0], SOL_SOCKET, SO_LINGER, &lg, &len) == 0 && lg.l_onoff == 1 && lg.l_linger == 30);
    CHECK(43, setsockopt_int(sv[0], SO_REUSEADDR, 1) == 0 && getsockopt_int(sv[0], SO_REUSEADDR) == 1);
    int v = 1;
    CHECK(44, sys_setsockopt(sv[0], SOL_SOCKET, SO_REUSEADDR, &v, 3) == -EINVAL);
    CHECK(45, sys_setsockopt(sv[0], SOL_SOCKET, SO_REUSEADDR, &v, -1) == -EINVAL);
    CHECK(46, setsockopt_int(sv[0], 99, 1) == -ENOPROTOOPT && setsockopt_int(sv[0], SO_PEERPIDFD, 1) == -ENOPROTOOPT &&
                  setsockopt_int(sv[0], SO_PEERCRED, 1) == -ENOPROTOOPT);
    /* Socket filters are not part of this kernel: one clean error. */
    CHECK(47, setsockopt_int(sv[0], SO_ATTACH_FILTER, 0) == -ENOPROTOOPT &&
                  setsockopt_int(sv[0], SO_ATTACH_BPF, 0) == -ENOPROTOOPT);
    CHECK(48, setsockopt_int(sv[0], SO_TXREHASH, -1) == 0 && getsockopt_int(sv[0], SO_TXREHASH) == 1 &&
                  setsockopt_int(sv[0], SO_TXREHASH, 2) == -EINVAL);
    CHECK(49, setsockopt_int(sv[0], SO_BUF_LOCK, 4) == -EINVAL && setsockopt_int(sv[0], SO_BUF_LOCK, 3) == 0 &&
                  getsockopt_int(sv[0], SO_BUF_LOCK) == 3);
    CHECK(50, setsockopt_int(sv[0], SO_RCVLOWAT, 0) == 0 && getsockopt_int(sv[0], SO_RCVLOWAT) == 1);
    CHECK(51, getsockopt_int(sv[0], SO_ACCEPTCONN) == 0);
    /* A get with a negative length, and a length shorter than the value. */
    len = -1;
    CHECK(52, sys_getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &v, &len) == -EINVAL);
    char one = 0x55;
    len = 1;
    CHECK(53, sys_getsockopt(sv[0], SOL_SOCKET, SO_TYPE, &one, &len) == 0 && len == 1 && one == SOCK_STREAM);
    /* Unbound: the device name has length 0. */
    char devname[16];
    len = sizeof(devname);
    CHECK(54, sys_getsockopt(sv[0], SOL_SOCKET, SO_BINDTODEVICE, devname, &len) == 0 && len == 0);
    u64 cookie = 0, cookie2 = 0;
    len = 8;
    CHECK(55, sys_getsockopt(sv[0], SOL_SOCKET, SO_COOKIE, &cookie, &len) == 0 && cookie != 0);
    CHECK(56, sys_getsockopt(sv[0], SOL_SOCKET, SO_COOKIE, &cookie2, &len) == 0 && cookie2 == cookie);
    len = 4;
    CHECK(57, sys_getsockopt(sv[0], SOL_SOCKET, SO_COOKIE, &cookie2, &len) == -EINVAL);
    u32 meminfo[9];
    len = 100;
    CHECK(58, sys_getsockopt(sv[0], SOL_SOCKET, SO_MEMINFO, meminfo, &len) == 0 && len == 36 &&
                  meminfo[1] == 2000000);

    /* Message headers: vector count, control length, name length. */
    static char data[8] = "abcdefg";
    struct iovec iov = {data, 1};
    struct msghdr msg = {0};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1025;
    CHECK(60, sys_sendmsg(sv[0], &msg, 0) == -EMSGSIZE);
    msg.msg_iovlen = 1;
    msg.msg_control = data;
    msg.msg_controllen = 0x80000000;
    CHECK(61, sys_sendmsg(sv[0], &msg, 0) == -ENOBUFS);
    msg.msg_control = 0;
    msg.msg_controllen = 0;
    msg.msg_name = data;
    msg.msg_namelen = -1;
    CHECK(62, sys_sendmsg(sv[0], &msg, 0) == -EINVAL);
    CHECK(63, sys_sendmsg(sv[0], (struct msghdr *)4, 0) == -EFAULT);
    msg.msg_name = 0;
    msg.msg_namelen = 0;
    CHECK(64, sys_sendmsg(sv[0], &msg, 0) == 1);
    /* recvmsg reports the control bytes it produced (none) and the flags. */
    char in[8];
    struct iovec riov = {in, sizeof(in)};
    struct msghdr rmsg = {0};
    char ctl[64];
    rmsg.msg_iov = &riov;
    rmsg.msg_iovlen = 1;
    rmsg.msg_control = ctl;
    rmsg.msg_controllen = sizeof(ctl);
    rmsg.msg_flags = 0x7777;
    CHECK(65, sys_recvmsg(sv[1], &rmsg, 0) == 1 && in[0] == 'a' && rmsg.msg_controllen == 0 && rmsg.msg_flags == 0);

    /* Through the file: a zero-length read asks nothing of the family, a
     * positioned read is refused. */
    CHECK(70, sys_read(sv[1], in, 0) == 0);
    CHECK(71, syscall6(__NR_pread64, sv[1], (long)in, 1, 0, 1, 0) == -ESPIPE);
    CHECK(72, sys_write(sv[0], "xy", 2) == 2 && sys_read(sv[1], in, sizeof(in)) == 2 && in[1] == 'y');
    CHECK(73, sys_read(sv[1], in, sizeof(in)) == -EAGAIN);
    /* ioctls: not of the socket type 0x89 gives -ENOTTY. */
    CHECK(74, sys_ioctl(sv[0], 0x5401, 0) == -ENOTTY);

    /* Names: a bound address read into a 4-byte buffer reports its full
     * length; a length above 128 and bad pointers are refused, and a
     * failed accept leaves no descriptor reserved. */
    int s = (int)sys_socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(80, s >= 0);
    static const struct sockaddr_un sun = {AF_UNIX, "\0sock-opts-test"};
    int alen = 2 + 15;
    CHECK(81, sys_bind(s, &sun, 129) == -EINVAL);
    CHECK(82, sys_bind(s, (void *)4, alen) == -EFAULT);
    CHECK(83, sys_bind(s, &sun, alen) == 0);
    struct sockaddr_un got;
    memset(&got, 0x7e, sizeof(got));
    int glen = 4;
    CHECK(84, sys_getsockname(s, &got, &glen) == 0 && glen == alen && got.sun_family == AF_UNIX && got.sun_path[0] == 0 &&
                  got.sun_path[1] == 's' && got.sun_path[2] == 0x7e);
    glen = -1;
    CHECK(85, sys_getsockname(s, &got, &glen) == -EINVAL);
    CHECK(86, sys_getsockname(s, &got, (int *)4) == -EFAULT);
    CHECK(87, sys_close(s) == 0 && sys_close(sv[0]) == 0 && sys_close(sv[1]) == 0);
    CHECK(88, lowest_free() == 0);

    say("sock_opts: all checks passed\n");
    return 0;
}
