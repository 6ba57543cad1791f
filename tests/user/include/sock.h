/*
 * Calls, constants and structures of the socket programs (sock_*, and the
 * families' own programs): the socket system calls, addresses, message
 * headers, control messages and socket-level options.
 */
#ifndef USER_SOCK_H
#define USER_SOCK_H

#include "pipes.h"

#define ENOTSOCK 88
#define EDESTADDRREQ 89
#define EMSGSIZE 90
#define EPROTOTYPE 91
#define ENOPROTOOPT 92
#define EPROTONOSUPPORT 93
#define ESOCKTNOSUPPORT 94
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
#define EAFNOSUPPORT 97
#define EADDRINUSE 98
#define EADDRNOTAVAIL 99
#define ENETDOWN 100
#define ECONNABORTED 103
#define ECONNRESET 104
#define ENOBUFS 105
#define EISCONN 106
#define ENOTCONN 107
#define ETOOMANYREFS 109
#define ECONNREFUSED 111
#define ENODATA 61
#define EDOM 33
#ifndef ERANGE
#define ERANGE 34
#endif
#define ENFILE 23
#define EMFILE 24

#define __NR_socket 281
#define __NR_bind 282
#define __NR_connect 283
#define __NR_listen 284
#define __NR_accept 285
#define __NR_getsockname 286
#define __NR_getpeername 287
#define __NR_socketpair 288
#define __NR_send 289
#define __NR_sendto 290
#define __NR_recv 291
#define __NR_recvfrom 292
#define __NR_shutdown 293
#define __NR_setsockopt 294
#define __NR_getsockopt 295
#define __NR_sendmsg 296
#define __NR_recvmsg 297
#define __NR_recvmmsg_time32 365
#define __NR_accept4 366
#define __NR_sendmmsg 374
#define __NR_recvmmsg 417

#define AF_UNSPEC 0
#define AF_UNIX 1
#define AF_INET 2
#define AF_INET6 10
#define AF_NETLINK 16
#define AF_PACKET 17

#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOCK_RAW 3
#define SOCK_RDM 4
#define SOCK_SEQPACKET 5
#define SOCK_PACKET 10
#define SOCK_NONBLOCK 0x800
#define SOCK_CLOEXEC 0x80000

#define SHUT_RD 0
#define SHUT_WR 1
#define SHUT_RDWR 2

#define MSG_OOB 1
#define MSG_PEEK 2
#define MSG_CTRUNC 8
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_WAITFORONE 0x10000
#define MSG_CMSG_CLOEXEC 0x40000000

#define SOL_SOCKET 1
#define SO_DEBUG 1
#define SO_REUSEADDR 2
#define SO_TYPE 3
#define SO_ERROR 4
#define SO_BROADCAST 6
#define SO_SNDBUF 7
#define SO_RCVBUF 8
#define SO_KEEPALIVE 9
#define SO_PRIORITY 12
#define SO_LINGER 13
#define SO_PASSCRED 16
#define SO_PEERCRED 17
#define SO_RCVLOWAT 18
#define SO_RCVTIMEO_OLD 20
#define SO_SNDTIMEO_OLD 21
#define SO_BINDTODEVICE 25
#define SO_ATTACH_FILTER 26
#define SO_DETACH_FILTER 27
#define SO_ACCEPTCONN 30
#define SO_SNDBUFFORCE 32
#define SO_RCVBUFFORCE 33
#define SO_MARK 36
#define SO_PROTOCOL 38
#define SO_DOMAIN 39
#define SO_PEEK_OFF 42
#define SO_ATTACH_BPF 50
#define SO_MEMINFO 55
#define SO_COOKIE 57
#define SO_RCVTIMEO_NEW 66
#define SO_SNDTIMEO_NEW 67
#define SO_BUF_LOCK 72
#define SO_TXREHASH 74
#define SO_PASSPIDFD 76
#define SO_PEERPIDFD 77

#define SCM_RIGHTS 1
#define SCM_CREDENTIALS 2

typedef unsigned short sa_family_t;

struct sockaddr {
    sa_family_t sa_family;
    char sa_data[14];
};

struct sockaddr_storage {
    sa_family_t ss_family;
    char data[126];
} __attribute__((aligned(4)));

struct sockaddr_un {
    sa_family_t sun_family;
    char sun_path[108];
};

struct msghdr {
    void *msg_name;
    int msg_namelen;
    struct iovec *msg_iov;
    size_t msg_iovlen;
    void *msg_control;
    size_t msg_controllen;
    unsigned int msg_flags;
};

struct mmsghdr {
    struct msghdr msg_hdr;
    unsigned int msg_len;
};

struct cmsghdr {
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};

#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + sizeof(struct cmsghdr))
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))
#define CMSG_FIRSTHDR(msg) \
    ((msg)->msg_controllen >= sizeof(struct cmsghdr) ? (struct cmsghdr *)(msg)->msg_control : (struct cmsghdr *)0)

struct ucred {
    u32 pid;
    u32 uid;
    u32 gid;
};

struct linger {
    int l_onoff;
    int l_linger;
};

struct sock_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};

static inline long sys_socket(int family, int type, int protocol) { return syscall3(__NR_socket, family, type, protocol); }
static inline long sys_socketpair(int family, int type, int protocol, int *sv)
{
    return syscall4(__NR_socketpair, family, type, protocol, (long)sv);
}
static inline long sys_bind(int fd, const void *addr, int len) { return syscall3(__NR_bind, fd, (long)addr, len); }
static inline long sys_connect(int fd, const void *addr, int len) { return syscall3(__NR_connect, fd, (long)addr, len); }
static inline long sys_listen(int fd, int backlog) { return syscall2(__NR_listen, fd, backlog); }
static inline long sys_accept4(int fd, void *addr, int *len, int flags)
{
    return syscall4(__NR_accept4, fd, (long)addr, (long)len, flags);
}
static inline long sys_accept(int fd, void *addr, int *len) { return syscall3(__NR_accept, fd, (long)addr, (long)len); }
static inline long sys_getsockname(int fd, void *addr, int *len)
{
    return syscall3(__NR_getsockname, fd, (long)addr, (long)len);
}
static inline long sys_getpeername(int fd, void *addr, int *len)
{
    return syscall3(__NR_getpeername, fd, (long)addr, (long)len);
}
static inline long sys_send(int fd, const void *buf, size_t len, int flags)
{
    return syscall4(__NR_send, fd, (long)buf, len, flags);
}
static inline long sys_sendto(int fd, const void *buf, size_t len, int flags, const void *addr, int alen)
{
    return syscall6(__NR_sendto, fd, (long)buf, len, flags, (long)addr, alen);
}
static inline long sys_recv(int fd, void *buf, size_t len, int flags)
{
    return syscall4(__NR_recv, fd, (long)buf, len, flags);
}
static inline long sys_recvfrom(int fd, void *buf, size_t len, int flags, void *addr, int *alen)
{
    return syscall6(__NR_recvfrom, fd, (long)buf, len, flags, (long)addr, (long)alen);
}
static inline long sys_shutdown(int fd, int how) { return syscall2(__NR_shutdown, fd, how); }
static inline long sys_setsockopt(int fd, int level, int name, const void *val, int len)
{
    return syscall5(__NR_setsockopt, fd, level, name, (long)val, len);
}
static inline long sys_getsockopt(int fd, int level, int name, void *val, int *len)
{
    return syscall5(__NR_getsockopt, fd, level, name, (long)val, (long)len);
}
static inline long sys_sendmsg(int fd, const struct msghdr *msg, int flags)
{
    return syscall3(__NR_sendmsg, fd, (long)msg, flags);
}
static inline long sys_recvmsg(int fd, struct msghdr *msg, int flags)
{
    return syscall3(__NR_recvmsg, fd, (long)msg, flags);
}
static inline long sys_sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags)
{
    return syscall4(__NR_sendmmsg, fd, (long)v, n, flags);
}
static inline long sys_recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags, void *timeout)
{
    return syscall5(__NR_recvmmsg, fd, (long)v, n, flags, (long)timeout);
}

static inline int getsockopt_int(int fd, int name)
{
    int v = -1, len = sizeof(v);
    long r = sys_getsockopt(fd, SOL_SOCKET, name, &v, &len);
    return r < 0 ? (int)r : v;
}
static inline long setsockopt_int(int fd, int name, int v) { return sys_setsockopt(fd, SOL_SOCKET, name, &v, sizeof(v)); }

#endif
