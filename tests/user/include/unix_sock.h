/* Socket calls, addresses and control messages of the Unix and packet
 * socket tests. */
#ifndef USER_UNIX_SOCK_H
#define USER_UNIX_SOCK_H

#include "usys.h"

#define NR_socket 281
#define NR_bind 282
#define NR_connect 283
#define NR_listen 284
#define NR_accept 285
#define NR_getsockname 286
#define NR_getpeername 287
#define NR_socketpair 288
#define NR_sendto 290
#define NR_recvfrom 292
#define NR_shutdown 293
#define NR_setsockopt 294
#define NR_getsockopt 295
#define NR_sendmsg 296
#define NR_recvmsg 297
#define NR_ioctl 54
#define NR_open 5
#define NR_close 6
#define NR_read 3
#define NR_pipe 42
#define NR_setresuid 208
#define NR_setrlimit 75
#define NR_poll 168
#define NR_mkdir 39
#define NR_unlink 10
#define NR_splice 340

#define AF_UNIX 1
#define AF_PACKET 17
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_SEQPACKET 5
#define SOCK_NONBLOCK 0x800
#define SOL_SOCKET 1
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_PEEK_OFF 42
#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2
#define MSG_OOB 1
#define MSG_PEEK 2
#define MSG_CTRUNC 8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_NOSIGNAL 0x4000
#define SIOCINQ 0x541B
#define SIOCOUTQ 0x5411
#define SIOCATMARK 0x8905

#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EBADF 9
#define EAGAIN 11
#define EINVAL 22
#define EPIPE 32
#define ENOTCONN 107
#define EPROTOTYPE 91
#define EISCONN 106
#define EOPNOTSUPP 95
#define EADDRINUSE 98
#define ECONNRESET 104
#define ETOOMANYREFS 109
#define ECONNREFUSED 111
#define ENETDOWN 100

struct sockaddr_un {
    unsigned short sun_family;
    char sun_path[108];
};

struct u_iovec {
    void *iov_base;
    size_t iov_len;
};

struct u_msghdr {
    void *msg_name;
    int msg_namelen;
    struct u_iovec *msg_iov;
    size_t msg_iovlen;
    void *msg_control;
    size_t msg_controllen;
    unsigned int msg_flags;
};

struct u_cmsghdr {
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};

struct u_ucred {
    unsigned int pid, uid, gid;
};

struct u_rlimit {
    unsigned long cur, max;
};

static inline long u_socket(int family, int type, int proto) { return syscall3(NR_socket, family, type, proto); }
static inline long u_bind(int fd, const void *addr, int len) { return syscall3(NR_bind, fd, (long)addr, len); }
static inline long u_connect(int fd, const void *addr, int len) { return syscall3(NR_connect, fd, (long)addr, len); }
static inline long u_listen(int fd, int backlog) { return syscall2(NR_listen, fd, backlog); }
static inline long u_accept(int fd) { return syscall3(NR_accept, fd, 0, 0); }
static inline long u_getsockname(int fd, void *addr, int *len)
{
    return syscall3(NR_getsockname, fd, (long)addr, (long)len);
}
static inline long u_getpeername(int fd, void *addr, int *len)
{
    return syscall3(NR_getpeername, fd, (long)addr, (long)len);
}
static inline long u_socketpair(int family, int type, int proto, int sv[2])
{
    return syscall4(NR_socketpair, family, type, proto, (long)sv);
}
static inline long u_sendto(int fd, const void *buf, size_t n, int flags, const void *addr, int alen)
{
    return syscall6(NR_sendto, fd, (long)buf, n, flags, (long)addr, alen);
}
static inline long u_send(int fd, const void *buf, size_t n, int flags) { return u_sendto(fd, buf, n, flags, 0, 0); }
static inline long u_recvfrom(int fd, void *buf, size_t n, int flags, void *addr, int *alen)
{
    return syscall6(NR_recvfrom, fd, (long)buf, n, flags, (long)addr, (long)alen);
}
static inline long u_recv(int fd, void *buf, size_t n, int flags) { return u_recvfrom(fd, buf, n, flags, 0, 0); }
static inline long u_shutdown(int fd, int how) { return syscall2(NR_shutdown, fd, how); }
static inline long u_setsockopt(int fd, int level, int name, const void *val, int len)
{
    return syscall5(NR_setsockopt, fd, level, name, (long)val, len);
}
static inline long u_getsockopt(int fd, int level, int name, void *val, int *len)
{
    return syscall5(NR_getsockopt, fd, level, name, (long)val, (long)len);
}
static inline long u_sendmsg(int fd, const struct u_msghdr *m, int flags) { return syscall3(NR_sendmsg, fd, (long)m, flags); }
static inline long u_recvmsg(int fd, struct u_msghdr *m, int flags) { return syscall3(NR_recvmsg, fd, (long)m, flags); }
static inline long u_ioctl(int fd, unsigned int cmd, void *arg) { return syscall3(NR_ioctl, fd, cmd, (long)arg); }
static inline long u_close(int fd) { return syscall1(NR_close, fd); }
static inline long u_read(int fd, void *b, size_t n) { return syscall3(NR_read, fd, (long)b, n); }
static inline long u_pipe(int fds[2]) { return syscall1(NR_pipe, (long)fds); }
static inline long u_open(const char *p, int flags, int mode) { return syscall3(NR_open, (long)p, flags, mode); }

#endif
