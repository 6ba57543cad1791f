#pragma once
// The file-system face of a socket (struct socket), the family operation
// table (struct proto_ops), the address-family registry and the socket
// system-call helpers shared by the families.
#include <norix/types.h>
#include <norix/wait.h>
#include <norix/rcupdate.h>
#include <norix/socket.h>
#include <norix/sockptr.h>
#include <norix/poll.h>
#include <norix/fs.h>

struct file;
struct inode;
struct module;
struct net;
struct sock;
struct sk_buff;
struct seq_file;
struct vm_area_struct;
struct pipe_inode_info;
struct fasync_struct;
struct read_descriptor_t;

// Socket types; the low four bits of socket()'s type argument.
enum sock_type {
    SOCK_STREAM = 1,
    SOCK_DGRAM = 2,
    SOCK_RAW = 3,
    SOCK_RDM = 4,
    SOCK_SEQPACKET = 5,
    SOCK_DCCP = 6,
    SOCK_PACKET = 10,
};
#define SOCK_MAX (SOCK_PACKET + 1)
#define SOCK_TYPE_MASK 0xf
// Creation flags carried in the type argument (and accept4's flags).
#define SOCK_CLOEXEC 0x80000
#define SOCK_NONBLOCK 0x800

typedef enum {
    SS_FREE = 0,
    SS_UNCONNECTED,
    SS_CONNECTING,
    SS_CONNECTED,
    SS_DISCONNECTING,
} socket_state;

// Bits of socket_wq::flags.
#define SOCKWQ_ASYNC_NOSPACE 0
#define SOCKWQ_ASYNC_WAITDATA 1
// Bits of socket::flags.
#define SOCK_NOSPACE 2
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
#define SOCK_SUPPORT_ZC 5
#define SOCK_CUSTOM_SOCKOPT 6
#define SOCK_PASSPIDFD 7

struct socket_wq {
    struct wait_queue_head wait;
    struct fasync_struct *fasync_list;
    unsigned long flags;
    struct rcu_head rcu;
};

struct socket {
    socket_state state;
    short type;
    unsigned long flags;
    struct file *file;
    struct sock *sk;
    const struct proto_ops *ops;
    struct socket_wq wq;
};

// A socket and its sockfs inode are one allocation.
struct socket_alloc {
    struct socket socket;
    struct inode vfs_inode;
};
static inline struct socket *SOCKET_I(struct inode *inode) { return &container_of(inode, struct socket_alloc, vfs_inode)->socket; }
static inline struct inode *SOCK_INODE(struct socket *socket) { return &container_of(socket, struct socket_alloc, socket)->vfs_inode; }

typedef int (*sk_read_actor_t)(struct read_descriptor_t *, struct sk_buff *, unsigned int, size_t);
typedef int (*skb_read_actor_t)(struct sock *, struct sk_buff *);

struct proto_ops {
    int family;
    struct module *owner;
    int (*release)(struct socket *sock);
    int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
    int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
    int (*socketpair)(struct socket *sock1, struct socket *sock2);
    int (*accept)(struct socket *sock, struct socket *newsock, int flags, bool kern);
    int (*getname)(struct socket *sock, struct sockaddr *addr, int peer);
    __poll_t (*poll)(struct file *file, struct socket *sock, poll_table *wait);
    int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
    int (*gettstamp)(struct socket *sock, void *userstamp, bool timeval, bool time32);
    int (*listen)(struct socket *sock, int len);
    int (*shutdown)(struct socket *sock, int flags);
    int (*setsockopt)(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*getsockopt)(struct socket *sock, int level, int optname, char *optval, int *optlen);
    void (*show_fdinfo)(struct seq_file *m, struct socket *sock);
    int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
    int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
    int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
    ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                           unsigned int flags);
    void (*splice_eof)(struct socket *sock);
    int (*set_peek_off)(struct sock *sk, int val);
    int (*peek_len)(struct socket *sock);
    int (*read_sock)(struct sock *sk, struct read_descriptor_t *desc, sk_read_actor_t recv_actor);
    int (*read_skb)(struct sock *sk, skb_read_actor_t recv_actor);
    int (*sendmsg_locked)(struct sock *sk, struct msghdr *msg, size_t size);
    int (*set_rcvlowat)(struct sock *sk, int val);
};

struct net_proto_family {
    int family;
    int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
    struct module *owner;
};

// How sock_wake_async signals the fasync owners.
enum {
    SOCK_WAKE_IO,
    SOCK_WAKE_WAITD,
    SOCK_WAKE_SPACE,
    SOCK_WAKE_URG,
};

int sock_wake_async(struct socket_wq *sk_wq, int how, int band);
int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
bool sock_is_registered(int family);
int __sock_create(struct net *net, int family, int type, int proto, struct socket **res, int kern);
int sock_create(int family, int type, int proto, struct socket **res);
int sock_create_kern(struct net *net, int family, int type, int proto, struct socket **res);
int sock_create_lite(int family, int type, int proto, struct socket **res);
struct socket *sock_alloc(void);
void sock_release(struct socket *sock);
int sock_sendmsg(struct socket *sock, struct msghdr *msg);
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
struct socket *sockfd_lookup(int fd, int *err);
struct socket *sock_from_file(struct file *file);
int update_socket_protocol(int family, int type, int protocol);
extern const struct file_operations socket_file_ops;

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len, int flags);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
int kernel_getsockname(struct socket *sock, struct sockaddr *addr);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr);
int kernel_sock_shutdown(struct socket *sock, int how);

// How shutdown closes a socket.
enum sock_shutdown_cmd {
    SHUT_RD,
    SHUT_WR,
    SHUT_RDWR,
};

int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void *uaddr, int *ulen);
