#pragma once
// Socket addresses, message headers, control messages and the numbers that
// user space passes to the socket calls.
#include <norix/types.h>
#include <norix/uio.h>
#include <norix/inet.h>

struct file;
struct pid;
struct cred;
struct kiocb;
struct ubuf_info;
struct sock;
struct sk_buff;

#define __kernel_sockaddr_storage sockaddr_storage
#define _K_SS_MAXSIZE 128

struct linger {
    int l_onoff;
    int l_linger;
};

struct ucred {
    u32 pid;
    u32 uid;
    u32 gid;
};

// The user's message header: 28 bytes on this 32-bit system.
struct user_msghdr {
    void *msg_name;
    int msg_namelen;
    struct iovec *msg_iov;
    size_t msg_iovlen;
    void *msg_control;
    size_t msg_controllen;
    unsigned int msg_flags;
};

struct mmsghdr {
    struct user_msghdr msg_hdr;
    unsigned int msg_len;
};

// The kernel's view of one message.
struct msghdr {
    void *msg_name;
    int msg_namelen;
    int msg_inq;
    struct iov_iter msg_iter;
    union {
        void *msg_control;
        void *msg_control_user;
    };
    bool msg_control_is_user : 1;
    bool msg_get_inq : 1;
    unsigned int msg_flags;
    size_t msg_controllen;
    struct kiocb *msg_iocb;
    struct ubuf_info *msg_ubuf;
    int (*sg_from_iter)(struct sock *sk, struct sk_buff *skb, struct iov_iter *from, size_t length);
};

struct cmsghdr {
    size_t cmsg_len;
    int cmsg_level;
    int cmsg_type;
};

#define __CMSG_NXTHDR(ctl, len, cmsg) __cmsg_nxthdr((ctl), (len), (cmsg))
#define CMSG_NXTHDR(mhdr, cmsg) cmsg_nxthdr((mhdr), (cmsg))
#define CMSG_ALIGN(len) (((len) + sizeof(long) - 1) & ~(sizeof(long) - 1))
#define CMSG_DATA(cmsg) ((unsigned char *)(cmsg) + sizeof(struct cmsghdr))
#define CMSG_USER_DATA(cmsg) ((unsigned char *)(cmsg) + sizeof(struct cmsghdr))
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))
#define __CMSG_FIRSTHDR(ctl, len) ((len) >= sizeof(struct cmsghdr) ? (struct cmsghdr *)(ctl) : (struct cmsghdr *)nullptr)
#define CMSG_FIRSTHDR(msg) __CMSG_FIRSTHDR((msg)->msg_control, (msg)->msg_controllen)
#define CMSG_OK(mhdr, cmsg) \
    ((cmsg)->cmsg_len >= sizeof(struct cmsghdr) && (cmsg)->cmsg_len <= (unsigned long)((mhdr)->msg_controllen - ((char *)(cmsg) - (char *)(mhdr)->msg_control)))
#define for_each_cmsghdr(cmsg, msg) for (cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg))

static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, struct cmsghdr *cmsg)
{
    auto *ptr = (struct cmsghdr *)(((unsigned char *)cmsg) + CMSG_ALIGN(cmsg->cmsg_len));
    if ((unsigned long)((char *)(ptr + 1) - (char *)ctl) > size)
        return nullptr;
    return ptr;
}
static inline struct cmsghdr *cmsg_nxthdr(struct msghdr *msg, struct cmsghdr *cmsg)
{
    return __cmsg_nxthdr(msg->msg_control, msg->msg_controllen, cmsg);
}
static inline size_t msg_data_left(const struct msghdr *msg) { return iov_iter_count(&msg->msg_iter); }

// Address and protocol families.
#define AF_UNIX 1
#define AF_LOCAL 1
#define AF_BRIDGE 7
#define AF_NETLINK 16
#define AF_ROUTE AF_NETLINK
#define AF_PACKET 17
#define AF_MAX 46
#define NPROTO AF_MAX
#define PF_UNSPEC AF_UNSPEC
#define PF_UNIX AF_UNIX
#define PF_LOCAL AF_LOCAL
#define PF_INET AF_INET
#define PF_INET6 AF_INET6
#define PF_NETLINK AF_NETLINK
#define PF_PACKET AF_PACKET
#define PF_MAX AF_MAX

// Message flags.
#define MSG_OOB 1
#define MSG_PEEK 2
#define MSG_DONTROUTE 4
#define MSG_TRYHARD 4
#define MSG_CTRUNC 8
#define MSG_PROBE 0x10
#define MSG_TRUNC 0x20
#define MSG_DONTWAIT 0x40
#define MSG_EOR 0x80
#define MSG_WAITALL 0x100
#define MSG_FIN 0x200
#define MSG_SYN 0x400
#define MSG_CONFIRM 0x800
#define MSG_RST 0x1000
#define MSG_ERRQUEUE 0x2000
#define MSG_NOSIGNAL 0x4000
#define MSG_MORE 0x8000
#define MSG_WAITFORONE 0x10000
#define MSG_SENDPAGE_NOPOLICY 0x10000
#define MSG_BATCH 0x40000
#define MSG_SOCK_DEVMEM 0x2000000
#define MSG_ZEROCOPY 0x4000000
#define MSG_SPLICE_PAGES 0x8000000
#define MSG_FASTOPEN 0x20000000
#define MSG_CMSG_CLOEXEC 0x40000000
#define MSG_CMSG_COMPAT 0
// Bits only the kernel may set: stripped from user send flags.
#define MSG_INTERNAL_SENDMSG_FLAGS (MSG_SPLICE_PAGES | MSG_SENDPAGE_NOPOLICY | 0x00100000)

// The largest number of data vectors in one message.
#define UIO_MAXIOV 1024
#define UIO_FASTIOV 8

#define SOL_SOCKET 1
#define SOL_IP 0
#define SOL_TCP 6
#define SOL_UDP 17
#define SOL_PACKET 263
#define SOL_NETLINK 270

// Control-message types at the socket level.
#define SCM_RIGHTS 0x01
#define SCM_CREDENTIALS 0x02
#define SCM_SECURITY 0x03
#define SCM_PIDFD 0x04
#define SCM_MAX_FD 253

// Socket-address copying between user and kernel memory.
int move_addr_to_kernel(void *uaddr, int ulen, struct sockaddr_storage *kaddr);
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data);
