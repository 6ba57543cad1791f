// The socket system calls without message headers: creation, addressing,
// connection set-up, plain sends and receives, options and shutdown, with
// their in-kernel counterparts and the socket-address copies.
#include <norix/net.h>
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/sched.h>
#include <norix/err.h>
#include <norix/bug.h>

// Message flags only the kernel sets: stripped from what user space sends.
#define MSG_USER_SEND_MASK (~(unsigned int)MSG_INTERNAL_SENDMSG_FLAGS)

int move_addr_to_kernel(void *uaddr, int ulen, struct sockaddr_storage *kaddr)
{
    if (ulen < 0 || ulen > (int)sizeof(struct sockaddr_storage))
        return -EINVAL;
    if (ulen == 0)
        return 0;
    if (copy_from_user(kaddr, uaddr, ulen))
        return -EFAULT;
    return 0;
}

int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void *uaddr, int *ulen)
{
    int len;
    BUG_ON(klen > (int)sizeof(struct sockaddr_storage));
    int err = get_user(len, ulen);
    if (err)
        return err;
    if (len > klen)
        len = klen;
    if (len < 0)
        return -EINVAL;
    if (len) {
        if (copy_to_user(uaddr, kaddr, len))
            return -EFAULT;
    }
    // The full length goes back, so that the caller learns the real size of
    // an address it truncated.
    return put_user(klen, ulen);
}

// The light descriptor lookup: the file may come without a reference of
// its own, and fput_needed tells whether the caller must drop one.
static struct socket *sockfd_lookup_light(int fd, int *err, int *fput_needed)
{
    struct fd f = fdget(fd);
    *err = -EBADF;
    if (fd_file(f)) {
        struct socket *sock = sock_from_file(fd_file(f));
        if (likely(sock)) {
            *fput_needed = fd_flags(f) & FDPUT_FPUT;
            return sock;
        }
        *err = -ENOTSOCK;
        fdput(f);
    }
    return nullptr;
}

static inline void fput_light(struct file *file, int fput_needed)
{
    if (fput_needed)
        fput(file);
}

// ---- Creation ----

static int sock_check_type_flags(int type)
{
    int flags = type & ~SOCK_TYPE_MASK;
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    return flags;
}

static struct file *__sys_socket_create(int family, int type, int protocol, struct socket **sockp)
{
    int flags = sock_check_type_flags(type);
    if (flags < 0)
        return (struct file *)ERR_PTR(flags);
    struct socket *sock;
    int retval = sock_create(family, type & SOCK_TYPE_MASK, protocol, &sock);
    if (retval < 0)
        return (struct file *)ERR_PTR(retval);
    *sockp = sock;
    return nullptr;
}

struct file *__sys_socket_file(int family, int type, int protocol)
{
    struct socket *sock;
    struct file *err = __sys_socket_create(family, type, protocol, &sock);
    if (err)
        return err;
    int flags = type & ~SOCK_TYPE_MASK;
    if (SOCK_NONBLOCK != O_NONBLOCK && (flags & SOCK_NONBLOCK))
        flags = (flags & ~SOCK_NONBLOCK) | O_NONBLOCK;
    return sock_alloc_file(sock, flags, nullptr);
}

int __sys_socket(int family, int type, int protocol)
{
    protocol = update_socket_protocol(family, type, protocol);
    struct socket *sock;
    struct file *err = __sys_socket_create(family, type, protocol, &sock);
    if (err)
        return (int)PTR_ERR(err);
    int flags = type & ~SOCK_TYPE_MASK;
    int fd = get_unused_fd_flags(flags & (O_CLOEXEC | O_NONBLOCK));
    if (fd < 0) {
        sock_release(sock);
        return fd;
    }
    struct file *file = sock_alloc_file(sock, flags, nullptr);
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        return (int)PTR_ERR(file);
    }
    fd_install(fd, file);
    return fd;
}

long sys_socket(int family, int type, int protocol) { return __sys_socket(family, type, protocol); }

int __sys_socketpair(int family, int type, int protocol, int *usockvec)
{
    int flags = sock_check_type_flags(type);
    if (flags < 0)
        return flags;
    type &= SOCK_TYPE_MASK;

    int fd1 = get_unused_fd_flags(flags);
    if (unlikely(fd1 < 0))
        return fd1;
    int fd2 = get_unused_fd_flags(flags);
    if (unlikely(fd2 < 0)) {
        put_unused_fd(fd1);
        return fd2;
    }

    struct socket *sock1, *sock2;
    struct file *newfile1, *newfile2;
    int err = put_user(fd1, &usockvec[0]);
    if (err)
        goto out;
    err = put_user(fd2, &usockvec[1]);
    if (err)
        goto out;

    err = sock_create(family, type, protocol, &sock1);
    if (unlikely(err < 0))
        goto out;
    err = sock_create(family, type, protocol, &sock2);
    if (unlikely(err < 0)) {
        sock_release(sock1);
        goto out;
    }
    err = sock1->ops->socketpair(sock1, sock2);
    if (unlikely(err < 0)) {
        sock_release(sock2);
        sock_release(sock1);
        goto out;
    }
    newfile1 = sock_alloc_file(sock1, flags, nullptr);
    if (IS_ERR(newfile1)) {
        err = (int)PTR_ERR(newfile1);
        sock_release(sock2);
        goto out;
    }
    newfile2 = sock_alloc_file(sock2, flags, nullptr);
    if (IS_ERR(newfile2)) {
        err = (int)PTR_ERR(newfile2);
        fput(newfile1);
        goto out;
    }
    fd_install(fd1, newfile1);
    fd_install(fd2, newfile2);
    return 0;

out:
    put_unused_fd(fd2);
    put_unused_fd(fd1);
    return err;
}

long sys_socketpair(int family, int type, int protocol, int *usockvec)
{
    return __sys_socketpair(family, type, protocol, usockvec);
}

// ---- Addressing and connections ----

long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen)
{
    int err, fput_needed;
    struct sockaddr_storage address = {};
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (sock) {
        err = move_addr_to_kernel(umyaddr, addrlen, &address);
        if (!err)
            err = READ_ONCE(sock->ops)->bind(sock, (struct sockaddr *)&address, addrlen);
        fput_light(sock->file, fput_needed);
    }
    return err;
}

long sys_listen(int fd, int backlog)
{
    int err, fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (sock) {
        int somaxconn = READ_ONCE(sock_net(sock->sk)->core.sysctl_somaxconn);
        // Compared unsigned: a negative backlog becomes somaxconn.
        if ((unsigned int)backlog > (unsigned int)somaxconn)
            backlog = somaxconn;
        err = READ_ONCE(sock->ops)->listen(sock, backlog);
        fput_light(sock->file, fput_needed);
    }
    return err;
}

struct file *do_accept(struct file *file, unsigned int file_flags, struct sockaddr *upeer_sockaddr,
                       int *upeer_addrlen, int flags)
{
    struct socket *sock = sock_from_file(file);
    if (!sock)
        return (struct file *)ERR_PTR(-ENOTSOCK);
    struct socket *newsock = sock_alloc();
    if (!newsock)
        return (struct file *)ERR_PTR(-ENFILE);
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    newsock->type = sock->type;
    newsock->ops = ops;

    struct file *newfile = sock_alloc_file(newsock, flags, sock->sk->sk_prot_creator->name);
    if (IS_ERR(newfile))
        return newfile;

    int err = ops->accept(sock, newsock, sock->file->f_flags | file_flags, false);
    if (err < 0)
        goto out_fd;
    if (upeer_sockaddr) {
        struct sockaddr_storage address = {};
        int len = ops->getname(newsock, (struct sockaddr *)&address, 2);
        if (len < 0) {
            err = -ECONNABORTED;
            goto out_fd;
        }
        err = move_addr_to_user(&address, len, upeer_sockaddr, upeer_addrlen);
        if (err < 0)
            goto out_fd;
    }
    return newfile;
out_fd:
    fput(newfile);
    return (struct file *)ERR_PTR(err);
}

static int __sys_accept4_file(struct file *file, struct sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags)
{
    int newfd = get_unused_fd_flags(flags);
    if (unlikely(newfd < 0))
        return newfd;
    struct file *newfile = do_accept(file, 0, upeer_sockaddr, upeer_addrlen, flags);
    if (IS_ERR(newfile)) {
        put_unused_fd(newfd);
        return (int)PTR_ERR(newfile);
    }
    fd_install(newfd, newfile);
    return newfd;
}

int __sys_accept4(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags)
{
    if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    int ret = __sys_accept4_file(fd_file(f), upeer_sockaddr, upeer_addrlen, flags);
    fdput(f);
    return ret;
}

long sys_accept4(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags)
{
    return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, flags);
}

long sys_accept(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen)
{
    return __sys_accept4(fd, upeer_sockaddr, upeer_addrlen, 0);
}

int __sys_connect_file(struct file *file, struct sockaddr_storage *address, int addrlen, int file_flags)
{
    struct socket *sock = sock_from_file(file);
    if (!sock)
        return -ENOTSOCK;
    return READ_ONCE(sock->ops)->connect(sock, (struct sockaddr *)address, addrlen, sock->file->f_flags | file_flags);
}

long sys_connect(int fd, struct sockaddr *uservaddr, int addrlen)
{
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return -EBADF;
    struct sockaddr_storage address = {};
    int ret = move_addr_to_kernel(uservaddr, addrlen, &address);
    if (!ret)
        ret = __sys_connect_file(fd_file(f), &address, addrlen, 0);
    fdput(f);
    return ret;
}

static int do_getname(int fd, struct sockaddr *usockaddr, int *usockaddr_len, int peer)
{
    int err, fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    struct sockaddr_storage address = {};
    err = READ_ONCE(sock->ops)->getname(sock, (struct sockaddr *)&address, peer);
    if (err >= 0)
        err = move_addr_to_user(&address, err, usockaddr, usockaddr_len);
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_getsockname(int fd, struct sockaddr *usockaddr, int *usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, struct sockaddr *usockaddr, int *usockaddr_len)
{
    return do_getname(fd, usockaddr, usockaddr_len, 1);
}

// ---- Data without message headers ----

int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg);

int __sys_sendto(int fd, void *buff, size_t len, unsigned int flags, struct sockaddr *addr, int addr_len)
{
    struct sockaddr_storage address = {};
    struct msghdr msg = {};
    struct iovec iov;
    int err = import_single_range(ITER_SOURCE, buff, len, &iov, &msg.msg_iter);
    if (unlikely(err))
        return err;
    int fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    if (addr) {
        err = move_addr_to_kernel(addr, addr_len, &address);
        if (err < 0)
            goto out_put;
        msg.msg_name = (struct sockaddr *)&address;
        msg.msg_namelen = addr_len;
    }
    flags &= MSG_USER_SEND_MASK;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    msg.msg_flags = flags;
    err = sock_sendmsg_nosec(sock, &msg);
out_put:
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_sendto(int fd, void *buff, size_t len, unsigned int flags, struct sockaddr *addr, int addr_len)
{
    return __sys_sendto(fd, buff, len, flags, addr, addr_len);
}

long sys_send(int fd, void *buff, size_t len, unsigned int flags)
{
    return __sys_sendto(fd, buff, len, flags, nullptr, 0);
}

int __sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, struct sockaddr *addr, int *addr_len)
{
    struct sockaddr_storage address = {};
    struct msghdr msg = {};
    struct iovec iov;
    int err = import_single_range(ITER_DEST, ubuf, size, &iov, &msg.msg_iter);
    if (unlikely(err))
        return err;
    int fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    msg.msg_name = addr ? (struct sockaddr *)&address : nullptr;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;
    err = sock_recvmsg(sock, &msg, flags);
    if (err >= 0 && addr != nullptr) {
        // The data is consumed even when the address cannot be stored.
        int err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
        if (err2 < 0)
            err = err2;
    }
    fput_light(sock->file, fput_needed);
    return err;
}

long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, struct sockaddr *addr, int *addr_len)
{
    return __sys_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}

long sys_recv(int fd, void *ubuf, size_t size, unsigned int flags)
{
    return __sys_recvfrom(fd, ubuf, size, flags, nullptr, nullptr);
}

// ---- Options ----

// Cgroup socket-option programs do not exist in this kernel: every option
// goes straight to the socket.
int do_sock_setsockopt(struct socket *sock, bool compat, int level, int optname, sockptr_t optval, int optlen)
{
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (level == SOL_SOCKET && !test_bit(SOCK_CUSTOM_SOCKOPT, &sock->flags))
        return sock_setsockopt(sock, level, optname, optval, optlen);
    if (unlikely(!ops->setsockopt))
        return -EOPNOTSUPP;
    return ops->setsockopt(sock, level, optname, optval, optlen);
}

long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen)
{
    if (optlen < 0)
        return -EINVAL;
    int err, fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = do_sock_setsockopt(sock, false, level, optname, USER_SOCKPTR(optval), optlen);
    fput_light(sock->file, fput_needed);
    return err;
}

int do_sock_getsockopt(struct socket *sock, bool compat, int level, int optname, char *optval, int *optlen)
{
    if (level == SOL_SOCKET)
        return sock_getsockopt(sock, level, optname, optval, optlen);
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->getsockopt)
        return -EOPNOTSUPP;
    return ops->getsockopt(sock, level, optname, optval, optlen);
}

long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen)
{
    int err, fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (!sock)
        return err;
    err = do_sock_getsockopt(sock, false, level, optname, optval, optlen);
    fput_light(sock->file, fput_needed);
    return err;
}

// ---- Shutdown ----

int __sys_shutdown_sock(struct socket *sock, int how) { return READ_ONCE(sock->ops)->shutdown(sock, how); }

long sys_shutdown(int fd, int how)
{
    int err, fput_needed;
    struct socket *sock = sockfd_lookup_light(fd, &err, &fput_needed);
    if (sock) {
        err = __sys_shutdown_sock(sock, how);
        fput_light(sock->file, fput_needed);
    }
    return err;
}

// ---- In-kernel counterparts ----

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
    struct sockaddr_storage address = {};
    memcpy(&address, addr, addrlen);
    return READ_ONCE(sock->ops)->bind(sock, (struct sockaddr *)&address, addrlen);
}

int kernel_listen(struct socket *sock, int backlog) { return READ_ONCE(sock->ops)->listen(sock, backlog); }

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
    struct sock *sk = sock->sk;
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    *newsock = sock_alloc();
    if (!*newsock)
        return -ENOMEM;
    (*newsock)->type = sk->sk_type;
    int err = ops->accept(sock, *newsock, flags, true);
    if (err < 0) {
        sock_release(*newsock);
        *newsock = nullptr;
        return err;
    }
    (*newsock)->ops = ops;
    return err;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
    struct sockaddr_storage address = {};
    memcpy(&address, addr, addrlen);
    return READ_ONCE(sock->ops)->connect(sock, (struct sockaddr *)&address, addrlen, flags);
}

int kernel_getsockname(struct socket *sock, struct sockaddr *addr) { return READ_ONCE(sock->ops)->getname(sock, addr, 0); }

int kernel_getpeername(struct socket *sock, struct sockaddr *addr) { return READ_ONCE(sock->ops)->getname(sock, addr, 1); }

int kernel_sock_shutdown(struct socket *sock, int how) { return READ_ONCE(sock->ops)->shutdown(sock, how); }

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
    iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
    return sock_sendmsg(sock, msg);
}

int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
    struct socket *sock = sk->sk_socket;
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->sendmsg_locked)
        return sock_no_sendmsg_locked(sk, msg, size);
    iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
    return ops->sendmsg_locked(sk, msg, msg_data_left(msg));
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
    msg->msg_control_is_user = false;
    iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, size);
    return sock_recvmsg(sock, msg, flags);
}
