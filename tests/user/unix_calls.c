/*
 * Unix-domain sockets from user space: socket pairs of each type, the three
 * kinds of names, a listener with backlog 0, descriptors and credentials in
 * control messages, the out-of-band byte, a socket pair sent over itself
 * and collected after close, what a peer's close leaves behind, and the
 * sender's charge returning to zero once the data is read.
 */
#include "check.h"
#include "sig.h"
#include "unix_sock.h"

static int make_addr(struct sockaddr_un *a, const char *name, int namelen)
{
    memset(a, 0, sizeof(*a));
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, name, namelen);
    return 2 + namelen;
}

static volatile int sigpipes;
static void on_sigpipe(int sig) { sigpipes++; }

/* Sends n descriptors of fds in one SCM_RIGHTS message with one byte. */
static long send_fds(int sock, const int *fds, int n)
{
    static char control[sizeof(struct u_cmsghdr) + 256 * 4];
    struct u_cmsghdr *cm = (struct u_cmsghdr *)control;
    char byte = 'f';
    struct u_iovec iov = { &byte, 1 };
    struct u_msghdr m = { 0, 0, &iov, 1, control, sizeof(*cm) + n * 4, 0 };

    cm->cmsg_len = sizeof(*cm) + n * 4;
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    memcpy(cm + 1, fds, n * 4);
    return u_sendmsg(sock, &m, 0);
}

static int pair_types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };

static void check_pairs(void)
{
    for (unsigned i = 0; i < sizeof(pair_types) / sizeof(pair_types[0]); i++) {
        int sv[2];
        char buf[16];
        int base = 10 + 5 * i;

        CHECK(base, u_socketpair(AF_UNIX, pair_types[i], 0, sv) == 0);
        CHECK(base + 1, u_send(sv[0], "abc", 3, 0) == 3 && u_send(sv[0], "de", 2, 0) == 2);
        /* A stream merges the writes; records stay apart. */
        long n = u_recv(sv[1], buf, sizeof(buf), 0);
        if (pair_types[i] == SOCK_STREAM)
            CHECK(base + 2, n == 5 && memcmp(buf, "abcde", 5) == 0);
        else
            CHECK(base + 2, n == 3 && memcmp(buf, "abc", 3) == 0 && u_recv(sv[1], buf, 1, 0) == 1 &&
                                buf[0] == 'd');
        CHECK(base + 3, u_send(sv[1], "x", 1, 0) == 1 && u_recv(sv[0], buf, 1, 0) == 1 && buf[0] == 'x');
        u_close(sv[0]);
        u_close(sv[1]);
    }
}

static void check_names(void)
{
    struct sockaddr_un a, got;
    int len, s1, s2, s3;

    /* Path: the stored length is the string's plus 3, whatever was given. */
    s1 = u_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(30, s1 >= 0 && u_bind(s1, &a, make_addr(&a, "/tmp/u1", 8)) == 0);
    len = sizeof(got);
    CHECK(31, u_getsockname(s1, &got, &len) == 0 && len == 10 && memcmp(got.sun_path, "/tmp/u1", 8) == 0);
    s2 = u_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(32, u_bind(s2, &a, make_addr(&a, "/tmp/u1", 7)) == -EADDRINUSE);

    /* Abstract: every byte counts; the type is part of the key. */
    CHECK(33, u_bind(s2, &a, make_addr(&a, "\0abs", 4)) == 0);
    s3 = u_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(34, u_bind(s3, &a, make_addr(&a, "\0abs", 4)) == -EADDRINUSE);
    CHECK(35, u_bind(s3, &a, make_addr(&a, "\0abs\0", 5)) == 0);
    int d = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(36, u_bind(d, &a, make_addr(&a, "\0abs", 4)) == 0);
    /* A bound socket keeps its name: a second bind fails, autobind is a no-op. */
    CHECK(37, u_bind(d, &a, make_addr(&a, "\0other", 6)) == -EINVAL);
    CHECK(38, u_bind(d, &a, 2) == 0);
    len = sizeof(got);
    CHECK(39, u_getsockname(d, &got, &len) == 0 && len == 6);

    /* Automatic: five hexadecimal digits after the NUL. */
    int au = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    len = sizeof(got);
    CHECK(40, u_getsockname(au, &got, &len) == 0 && len == 2);
    CHECK(41, u_bind(au, &a, 2) == 0);
    len = sizeof(got);
    CHECK(42, u_getsockname(au, &got, &len) == 0 && len == 8 && got.sun_path[0] == 0);
    for (int i = 1; i <= 5; i++) {
        char c = got.sun_path[i];
        CHECK(43, (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    len = sizeof(got);
    CHECK(44, u_getpeername(au, &got, &len) == -ENOTCONN);

    /* Lookups: a file that is no socket, and a socket of another type. */
    int f = u_open("/tmp/plain", 0x41, 0644);
    CHECK(45, f >= 0);
    u_close(f);
    int c = u_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(46, u_connect(c, &a, make_addr(&a, "/tmp/plain", 11)) == -ECONNREFUSED);
    int dp = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(47, u_bind(dp, &a, make_addr(&a, "/tmp/u2", 8)) == 0);
    CHECK(48, u_connect(c, &a, make_addr(&a, "/tmp/u2", 8)) == -EPROTOTYPE);
    /* The abstract name bound only as datagram is not found for a stream. */
    int d2 = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(27, u_bind(d2, &a, make_addr(&a, "\0onlyd", 6)) == 0);
    CHECK(28, u_connect(c, &a, make_addr(&a, "\0onlyd", 6)) == -ECONNREFUSED);
    u_close(d2);

    u_close(s1), u_close(s2), u_close(s3), u_close(d), u_close(au), u_close(c), u_close(dp);
}

static void check_backlog_zero(void)
{
    struct sockaddr_un a;
    int alen = make_addr(&a, "\0listener", 9);
    int l = u_socket(AF_UNIX, SOCK_STREAM, 0);

    CHECK(50, u_listen(l, 0) == -EINVAL); /* not bound */
    CHECK(51, u_bind(l, &a, alen) == 0 && u_listen(l, 0) == 0);
    /* Backlog 0 lets one connection wait; the next non-blocking one fails. */
    int c1 = u_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int c2 = u_socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    CHECK(52, u_connect(c1, &a, alen) == 0);
    CHECK(53, u_connect(c2, &a, alen) == -EAGAIN);
    int s = u_accept(l);
    CHECK(55, s >= 0);
    /* A connected socket cannot connect again; a listener cannot connect. */
    CHECK(54, u_connect(c1, &a, alen) == -EISCONN);
    CHECK(59, u_connect(l, &a, alen) == -EINVAL);
    CHECK(56, u_connect(c2, &a, alen) == 0);
    char b;
    CHECK(57, u_send(c1, "k", 1, 0) == 1 && u_recv(s, &b, 1, 0) == 1 && b == 'k');
    int inq = -1;
    CHECK(58, u_ioctl(l, SIOCINQ, &inq) == -EINVAL);
    /* c2 is still waiting to be accepted: closing the listener resets it
     * once, then it reads end of file. */
    u_close(l);
    CHECK(49, u_recv(c2, &b, 1, 0) == -ECONNRESET && u_recv(c2, &b, 1, 0) == 0);
    u_close(c1), u_close(c2), u_close(s);
}

/* A connector sees the credentials of the process that called listen, the
 * accepted end those of the connector; peeking at an offset advances it and
 * a normal read lowers it. */
static void check_peercred_and_peek(void)
{
    struct sockaddr_un a;
    int alen = make_addr(&a, "\0credlistener", 13);
    int l = u_socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(150, u_bind(l, &a, alen) == 0 && u_listen(l, 1) == 0);
    pid_t parent = sys_getpid();
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0) {
        int c = u_socket(AF_UNIX, SOCK_STREAM, 0);
        struct u_ucred cred;
        int len = sizeof(cred);
        if (u_connect(c, &a, alen) != 0 || u_getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.pid != (unsigned)parent)
            sys_exit_group(1);
        char b;
        u_recv(c, &b, 1, 0); /* until the parent is done with its end */
        sys_exit_group(0);
    }
    int s = u_accept(l);
    struct u_ucred cred;
    int len = sizeof(cred);
    CHECK(151, s >= 0 && u_getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == (unsigned)pid);

    char buf[8];
    int off = 2;
    int sv[2];
    CHECK(153, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && u_send(sv[0], "abcdef", 6, 0) == 6);
    CHECK(154, u_setsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, 4) == 0);
    CHECK(155, u_recv(sv[1], buf, 2, MSG_PEEK) == 2 && memcmp(buf, "cd", 2) == 0);
    CHECK(156, u_recv(sv[1], buf, 2, MSG_PEEK) == 2 && memcmp(buf, "ef", 2) == 0);
    CHECK(157, u_recv(sv[1], buf, 3, 0) == 3 && memcmp(buf, "abc", 3) == 0);
    len = sizeof(off);
    CHECK(158, u_getsockopt(sv[1], SOL_SOCKET, SO_PEEK_OFF, &off, &len) == 0 && off == 3);
    u_close(sv[0]), u_close(sv[1]);

    u_close(s);
    int status = -1;
    CHECK(159, sys_wait4(pid, &status, 0, 0) == pid && status == 0);
    u_close(l);
}

static void check_rights(void)
{
    static int fds[254];
    int sv[2];

    CHECK(60, u_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    for (int i = 0; i < 254; i++)
        fds[i] = sv[0];
    CHECK(61, send_fds(sv[0], fds, 254) == -EINVAL);
    CHECK(62, send_fds(sv[0], fds, 253) == 1);

    static char control[sizeof(struct u_cmsghdr) + 253 * 4];
    char byte;
    struct u_iovec iov = { &byte, 1 };
    struct u_msghdr m = { 0, 0, &iov, 1, control, sizeof(control), 0 };
    CHECK(63, u_recvmsg(sv[1], &m, 0) == 1);
    struct u_cmsghdr *cm = (struct u_cmsghdr *)control;
    CHECK(64, cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS && cm->cmsg_len == 12 + 253 * 4);
    int *got = (int *)(cm + 1);
    for (int i = 0; i < 253; i++) {
        CHECK(65, got[i] >= 0 && got[i] != sv[0] && got[i] != sv[1]);
        u_close(got[i]);
    }
    /* A reader without room for the descriptors gets MSG_CTRUNC, and they
     * are closed rather than leaked. */
    CHECK(66, send_fds(sv[0], fds, 3) == 1);
    struct u_msghdr bare = { 0, 0, &iov, 1, 0, 0, 0 };
    CHECK(67, u_recvmsg(sv[1], &bare, 0) == 1 && (bare.msg_flags & MSG_CTRUNC));
    u_close(sv[0]), u_close(sv[1]);
}

static void check_credentials(void)
{
    int sv[2], on = 1;
    static char control[64];
    struct u_ucred mine = { (unsigned)sys_getpid(), (unsigned)syscall0(__NR_getuid), 0 };
    char byte = 'c';
    struct u_iovec iov = { &byte, 1 };

    CHECK(70, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(71, u_setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, 4) == 0);
    struct u_cmsghdr *cm = (struct u_cmsghdr *)control;
    cm->cmsg_len = sizeof(*cm) + sizeof(mine);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_CREDENTIALS;
    memcpy(cm + 1, &mine, sizeof(mine));
    struct u_msghdr m = { 0, 0, &iov, 1, control, cm->cmsg_len, 0 };
    CHECK(72, u_sendmsg(sv[0], &m, 0) == 1);

    memset(control, 0, sizeof(control));
    struct u_msghdr r = { 0, 0, &iov, 1, control, sizeof(control), 0 };
    CHECK(73, u_recvmsg(sv[1], &r, 0) == 1);
    struct u_ucred got;
    memcpy(&got, cm + 1, sizeof(got));
    CHECK(74, cm->cmsg_type == SCM_CREDENTIALS && got.pid == mine.pid && got.uid == mine.uid);

    /* Claiming another process needs privilege we keep: pid 1 is not ours
     * but we are root, so only a missing process is refused. */
    mine.pid = 0x7fff0;
    memcpy(cm + 1, &mine, sizeof(mine));
    cm->cmsg_len = sizeof(*cm) + sizeof(mine);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_CREDENTIALS;
    struct u_msghdr m2 = { 0, 0, &iov, 1, control, cm->cmsg_len, 0 };
    CHECK(75, u_sendmsg(sv[0], &m2, 0) == -3 /* ESRCH */);
    u_close(sv[0]), u_close(sv[1]);
}

static void check_oob(void)
{
    int sv[2], mark;
    char buf[8];

    CHECK(80, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(81, u_send(sv[0], "ab", 2, 0) == 2 && u_send(sv[0], "XY", 2, MSG_OOB) == 2);
    CHECK(82, u_send(sv[0], "cd", 2, 0) == 2);
    /* The read stops at the mark; "X" went as ordinary data before it. */
    CHECK(83, u_recv(sv[1], buf, sizeof(buf), 0) == 3 && memcmp(buf, "abX", 3) == 0);
    CHECK(84, u_ioctl(sv[1], SIOCATMARK, &mark) == 0 && mark == 1);
    CHECK(85, u_recv(sv[1], buf, 1, MSG_OOB) == 1 && buf[0] == 'Y');
    CHECK(86, u_recv(sv[1], buf, 1, MSG_OOB) == -EINVAL);
    CHECK(87, u_recv(sv[1], buf, sizeof(buf), 0) == 2 && memcmp(buf, "cd", 2) == 0);
    /* Without reading it, a normal read skips the out-of-band byte. */
    CHECK(88, u_send(sv[0], "Z", 1, MSG_OOB) == 1 && u_send(sv[0], "e", 1, 0) == 1);
    CHECK(89, u_recv(sv[1], buf, sizeof(buf), 0) == 1 && buf[0] == 'e');
    CHECK(90, u_send(sv[0], "", 0, MSG_OOB) == -EOPNOTSUPP);
    u_close(sv[0]), u_close(sv[1]);
}

static void check_collected(void)
{
    int sv[2], p[2];
    char b;

    /* The pair travels inside its own queue, together with a pipe's write
     * end: once the cycle is collected, the pipe reads end of file. */
    CHECK(100, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && u_pipe(p) == 0);
    int fds[3] = { sv[0], sv[1], p[1] };
    CHECK(101, send_fds(sv[0], fds, 3) == 1);
    u_close(p[1]);
    u_close(sv[0]);
    u_close(sv[1]);
    /* Any later release runs the collector. */
    int t = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    u_close(t);
    CHECK(102, u_read(p[0], &b, 1) == 0);
    u_close(p[0]);
}

static void check_peer_close(void)
{
    int sv[2];
    char b;

    /* Closed without reading what was sent to it: ECONNRESET once, then EOF. */
    CHECK(110, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(111, u_send(sv[0], "q", 1, 0) == 1);
    u_close(sv[1]);
    CHECK(112, u_recv(sv[0], &b, 1, 0) == -ECONNRESET && u_recv(sv[0], &b, 1, 0) == 0);
    /* Writing to it raises SIGPIPE, except with MSG_NOSIGNAL. */
    CHECK(113, set_handler(SIGPIPE, (void *)on_sigpipe, 0) == 0);
    CHECK(114, u_send(sv[0], "w", 1, 0) == -EPIPE && sigpipes == 1);
    CHECK(115, u_send(sv[0], "w", 1, MSG_NOSIGNAL) == -EPIPE && sigpipes == 1);
    u_close(sv[0]);

    /* Closed with nothing unread: plain end of file. */
    CHECK(116, u_socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) == 0);
    u_close(sv[1]);
    CHECK(117, u_recv(sv[0], &b, 1, 0) == 0);
    u_close(sv[0]);

    /* A datagram socket whose connected peer is gone is disconnected by
     * its next send. */
    struct sockaddr_un a;
    int alen = make_addr(&a, "\0dgpeer", 7);
    int r = u_socket(AF_UNIX, SOCK_DGRAM, 0), s = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    CHECK(118, u_bind(r, &a, alen) == 0 && u_connect(s, &a, alen) == 0);
    u_close(r);
    CHECK(119, u_send(s, "x", 1, 0) == -ECONNREFUSED && u_send(s, "x", 1, 0) == -ENOTCONN);
    u_close(s);
}

static void check_charges(void)
{
    int sv[2], q = -1;
    static char buf[3000];

    CHECK(120, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
    CHECK(121, u_send(sv[0], buf, sizeof(buf), 0) == sizeof(buf));
    CHECK(122, u_ioctl(sv[0], SIOCOUTQ, &q) == 0 && q > 0);
    CHECK(123, u_ioctl(sv[1], SIOCINQ, &q) == 0 && q == sizeof(buf));
    CHECK(124, u_recv(sv[1], buf, sizeof(buf), 0) == sizeof(buf));
    CHECK(125, u_ioctl(sv[0], SIOCOUTQ, &q) == 0 && q == 0);
    u_close(sv[0]), u_close(sv[1]);
}

/* A stream's bytes spliced into a pipe. */
static void check_splice(void)
{
    int sv[2], p[2];
    char buf[8];

    CHECK(160, u_socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0 && u_pipe(p) == 0);
    CHECK(161, u_send(sv[0], "splice", 6, 0) == 6);
    CHECK(163, syscall6(NR_splice, sv[1], 0, p[1], 0, 6, 0) == 6);
    CHECK(164, u_read(p[0], buf, sizeof(buf)) == 6 && memcmp(buf, "splice", 6) == 0);
    u_close(sv[0]), u_close(sv[1]), u_close(p[0]), u_close(p[1]);
}

static void check_dgram_queue_limit(void)
{
    struct sockaddr_un a;
    int alen = make_addr(&a, "\0dgq", 4);
    int r = u_socket(AF_UNIX, SOCK_DGRAM, 0), s = u_socket(AF_UNIX, SOCK_DGRAM, 0);
    int n = 0;

    /* The default limit is 10: eleven messages get through. */
    CHECK(130, u_bind(r, &a, alen) == 0);
    while (n < 20 && u_sendto(s, "m", 1, MSG_DONTWAIT, &a, alen) == 1)
        n++;
    CHECK(131, n == 11);
    char big[8];
    CHECK(132, u_recvfrom(r, big, 0, MSG_TRUNC, 0, 0) == 1);
    u_close(r), u_close(s);
}

/* With descriptors over the open-file limit in flight, an unprivileged
 * sender is refused. */
static void check_too_many_refs(void)
{
    int sv[2];
    CHECK(140, u_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0) {
        struct u_rlimit lim = { 1, 1 };
        int fds[2] = { sv[0], sv[1] };
        if (syscall3(NR_setresuid, 1000, 1000, 1000) != 0 || syscall2(NR_setrlimit, 7, (long)&lim) != 0)
            sys_exit_group(1);
        if (send_fds(sv[0], fds, 2) != 1)
            sys_exit_group(2);
        if (send_fds(sv[0], fds, 2) != -ETOOMANYREFS)
            sys_exit_group(3);
        sys_exit_group(0);
    }
    int status = -1;
    CHECK(141, sys_wait4(pid, &status, 0, 0) == pid && status == 0);
    u_close(sv[0]), u_close(sv[1]);
}

int main(void)
{
    /* The other build's run may have left its names behind. */
    syscall2(NR_mkdir, (long)"/tmp", 0777);
    syscall1(NR_unlink, (long)"/tmp/u1");
    syscall1(NR_unlink, (long)"/tmp/u2");
    check_pairs();
    check_names();
    check_backlog_zero();
    check_peercred_and_peek();
    check_rights();
    check_credentials();
    check_oob();
    check_collected();
    check_peer_close();
    check_charges();
    check_splice();
    check_dgram_queue_limit();
    check_too_many_refs();
    sys_write(1, "unix_calls: all checks passed\n", 30);
    return 0;
}
