// Messages between user space and a socket's family: sendmsg, recvmsg and
// their batch forms, the copying and checking of user message headers, the
// common send and receive steps, and the socket ioctl dispatcher.
#include <norix/net.h>
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/uaccess.h>
#include <norix/syscalls.h>
#include <norix/sched.h>
#include <norix/capability.h>
#include <norix/kmod.h>
#include <norix/mutex.h>
#include <norix/poll.h>
#include <norix/time64.h>
#include <norix/timekeeping.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <net/scm.h>
#include <norix/bug.h>

struct ifreq;
struct ifconf;
int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, void *data, bool *need_copyout);
int dev_ifconf(struct net *net, struct ifconf *uifc);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));

// The size of the interface request record that device ioctls carry.
#define IFREQ_SIZE 32
#define SIOCGSTAMP_OLD 0x8906
#define SIOCGSTAMPNS_OLD 0x8907
#define SIOCGSTAMP_NEW 0x80108906
#define SIOCGSTAMPNS_NEW 0x80108907
#define FIOSETOWN 0x8901
#define SIOCSPGRP 0x8902
#define FIOGETOWN 0x8903
#define SIOCGPGRP 0x8904
#define SIOCGIFCONF 0x8912
#define SIOCGIFBR 0x8940
#define SIOCSIFBR 0x8941
#define SIOCBRADDBR 0x89a0
#define SIOCBRDELBR 0x89a1
#define SIOCGIFVLAN 0x8982
#define SIOCSIFVLAN 0x8983
#define SIOCGSKNS 0x894C
#define SIOCDEVPRIVATE 0x89F0
#define SIOCIWFIRST 0x8B00
#define SIOCIWLAST 0x8BFF
#define ENOIOCTLCMD 515
#define EIOCBQUEUED 529

#define MSG_USER_SEND_MASK (~(unsigned int)MSG_INTERNAL_SENDMSG_FLAGS)

int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void *uaddr, int *ulen);

// ---- The common send and receive steps ----

int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg)
{
    int ret = READ_ONCE(sock->ops)->sendmsg(sock, msg, msg_data_left(msg));
    BUG_ON(ret == -EIOCBQUEUED);
    return ret;
}

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
    struct sockaddr_storage *save_addr = (struct sockaddr_storage *)msg->msg_name;
    struct sockaddr_storage address;
    int save_len = msg->msg_namelen;

    // A family that rewrites the address must not change the caller's copy.
    if (msg->msg_name) {
        memset(&address, 0, sizeof(address));
        int len = msg->msg_namelen;
        if (len > (int)sizeof(address))
            len = sizeof(address);
        if (len > 0)
            memcpy(&address, msg->msg_name, len);
        msg->msg_name = &address;
    }
    int ret = sock_sendmsg_nosec(sock, msg);
    msg->msg_name = save_addr;
    msg->msg_namelen = save_len;
    return ret;
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags)
{
    return READ_ONCE(sock->ops)->recvmsg(sock, msg, msg_data_left(msg), flags);
}

// ---- Message headers ----

int __copy_msghdr(struct msghdr *kmsg, struct user_msghdr *msg, struct sockaddr **save_addr)
{
    kmsg->msg_control_is_user = true;
    kmsg->msg_get_inq = 0;
    kmsg->msg_control_user = msg->msg_control;
    kmsg->msg_controllen = msg->msg_controllen;
    kmsg->msg_flags = msg->msg_flags;

    kmsg->msg_namelen = msg->msg_namelen;
    if (!msg->msg_name)
        kmsg->msg_namelen = 0;
    if (kmsg->msg_namelen < 0)
        return -EINVAL;
    if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
        kmsg->msg_namelen = sizeof(struct sockaddr_storage);
    if (save_addr)
        *save_addr = (struct sockaddr *)msg->msg_name;
    if (msg->msg_name && kmsg->msg_namelen) {
        if (!save_addr) {
            int err = move_addr_to_kernel(msg->msg_name, kmsg->msg_namelen, (struct sockaddr_storage *)kmsg->msg_name);
            if (err < 0)
                return err;
        }
    } else {
        kmsg->msg_name = nullptr;
        kmsg->msg_namelen = 0;
    }
    if (msg->msg_iovlen > UIO_MAXIOV)
        return -EMSGSIZE;
    kmsg->msg_iocb = nullptr;
    kmsg->msg_ubuf = nullptr;
    return 0;
}

static int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr *umsg, struct sockaddr **save_addr,
                                 struct iovec **iov)
{
    struct user_msghdr msg;
    if (copy_from_user(&msg, umsg, sizeof(msg)))
        return -EFAULT;
    ssize_t err = __copy_msghdr(kmsg, &msg, save_addr);
    if (err)
        return err;
    err = import_iovec(save_addr ? ITER_DEST : ITER_SOURCE, msg.msg_iov, msg.msg_iovlen, UIO_FASTIOV, iov,
                       &kmsg->msg_iter);
    return err < 0 ? (int)err : 0;
}

// The destination of the previous datagram of a sendmmsg batch.
struct used_address {
    struct sockaddr_storage name;
    unsigned int name_len;
};

static int ____sys_sendmsg(struct socket *sock, struct msghdr *msg_sys, unsigned int flags,
                           struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
    // Small control buffers stay on the stack; larger ones are charged to
    // the socket's option memory.
    alignas(struct cmsghdr) unsigned char ctl[sizeof(struct cmsghdr) + 20];
    unsigned char *ctl_buf = ctl;
    int ctl_len;
    ssize_t err = -ENOBUFS;

    if (msg_sys->msg_controllen > INT_MAX)
        goto out;
    flags |= (msg_sys->msg_flags & allowed_msghdr_flags);
    ctl_len = msg_sys->msg_controllen;
    if (ctl_len) {
        if ((size_t)ctl_len > sizeof(ctl)) {
            ctl_buf = static_cast<unsigned char *>(sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL));
            if (ctl_buf == nullptr)
                goto out;
        }
        err = -EFAULT;
        if (copy_from_user(ctl_buf, msg_sys->msg_control_user, ctl_len))
            goto out_freectl;
        msg_sys->msg_control = ctl_buf;
        msg_sys->msg_control_is_user = false;
    }
    flags &= MSG_USER_SEND_MASK;
    msg_sys->msg_flags = flags;
    if (sock->file->f_flags & O_NONBLOCK)
        msg_sys->msg_flags |= MSG_DONTWAIT;

    if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
        !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
        err = sock_sendmsg_nosec(sock, msg_sys);
        goto out_freectl;
    }
    err = sock_sendmsg_nosec(sock, msg_sys);
    if (used_address && err >= 0) {
        used_address->name_len = msg_sys->msg_namelen;
        if (msg_sys->msg_name)
            memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
    }
out_freectl:
    if (ctl_buf != ctl)
        sock_kfree_s(sock->sk, ctl_buf, ctl_len);
out:
    return (int)err;
}

static int ___sys_sendmsg(struct socket *sock, struct user_msghdr *msg, struct msghdr *msg_sys, unsigned int flags,
                          struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
    struct sockaddr_storage address = {};
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    msg_sys->msg_name = &address;
    int err = copy_msghdr_from_user(msg_sys, msg, nullptr, &iov);
    if (err < 0)
        return err;
    err = ____sys_sendmsg(sock, msg_sys, flags, used_address, allowed_msghdr_flags);
    kfree(iov);
    return err;
}

static struct socket *sockfd_lookup_msg(int fd, int *err, struct fd *f)
{
    *f = fdget(fd);
    *err = -EBADF;
    if (!fd_file(*f))
        return nullptr;
    struct socket *sock = sock_from_file(fd_file(*f));
    if (!sock) {
        *err = -ENOTSOCK;
        fdput(*f);
    }
    return sock;
}

long __sys_sendmsg(int fd, struct user_msghdr *msg, unsigned int flags)
{
    struct msghdr msg_sys = {};
    struct fd f;
    int err;
    struct socket *sock = sockfd_lookup_msg(fd, &err, &f);
    if (!sock)
        return err;
    err = ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr, 0);
    fdput(f);
    return err;
}

long sys_sendmsg(int fd, struct user_msghdr *msg, unsigned int flags) { return __sys_sendmsg(fd, msg, flags); }

int __sys_sendmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags)
{
    struct msghdr msg_sys = {};
    struct used_address used_address;
    unsigned int oflags = flags;
    struct fd f;
    int err;

    if (vlen > UIO_MAXIOV)
        vlen = UIO_MAXIOV;
    struct socket *sock = sockfd_lookup_msg(fd, &err, &f);
    if (!sock)
        return err;

    used_address.name_len = UINT_MAX;
    unsigned int datagrams = 0;
    struct mmsghdr *entry = mmsg;
    err = 0;
    flags |= MSG_BATCH;
    while (datagrams < vlen) {
        if (datagrams == vlen - 1)
            flags = oflags;
        err = ___sys_sendmsg(sock, (struct user_msghdr *)entry, &msg_sys, flags, &used_address, MSG_EOR);
        if (err < 0)
            break;
        err = put_user((unsigned int)err, &entry->msg_len);
        ++entry;
        if (err)
            break;
        ++datagrams;
        if (msg_data_left(&msg_sys))
            break;
    }
    fdput(f);
    // A batch that sent something reports its count; the error that
    // stopped it is dropped.
    if (datagrams != 0)
        return datagrams;
    return err;
}

long sys_sendmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags)
{
    return __sys_sendmmsg(fd, mmsg, vlen, flags);
}

// ---- Receiving ----

static int ____sys_recvmsg(struct socket *sock, struct msghdr *msg_sys, struct user_msghdr *msg,
                           struct sockaddr *uaddr, unsigned int flags, int nosec)
{
    struct sockaddr_storage addr = {};
    msg_sys->msg_name = &addr;
    msg_sys->msg_namelen = 0;
    msg_sys->msg_flags = flags & MSG_CMSG_CLOEXEC;

    unsigned long cmsg_ptr = (unsigned long)msg_sys->msg_control;
    if (sock->file->f_flags & O_NONBLOCK)
        flags |= MSG_DONTWAIT;

    int err = sock_recvmsg(sock, msg_sys, flags);
    if (err < 0)
        return err;
    int len = err;
    if (uaddr != nullptr) {
        err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, &msg->msg_namelen);
        if (err < 0)
            return err;
    }
    err = put_user(msg_sys->msg_flags, &msg->msg_flags);
    if (err)
        return err;
    err = put_user((size_t)((unsigned long)msg_sys->msg_control - cmsg_ptr), &msg->msg_controllen);
    if (err)
        return err;
    return len;
}

static int ___sys_recvmsg(struct socket *sock, struct user_msghdr *msg, struct msghdr *msg_sys, unsigned int flags,
                          int nosec)
{
    struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    struct sockaddr *uaddr;
    int err = copy_msghdr_from_user(msg_sys, msg, &uaddr, &iov);
    if (err < 0)
        return err;
    err = ____sys_recvmsg(sock, msg_sys, msg, uaddr, flags, nosec);
    kfree(iov);
    return err;
}

long __sys_recvmsg(int fd, struct user_msghdr *msg, unsigned int flags)
{
    struct msghdr msg_sys = {};
    struct fd f;
    int err;
    struct socket *sock = sockfd_lookup_msg(fd, &err, &f);
    if (!sock)
        return err;
    err = ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
    fdput(f);
    return err;
}

long sys_recvmsg(int fd, struct user_msghdr *msg, unsigned int flags) { return __sys_recvmsg(fd, msg, flags); }

static int do_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
                       struct timespec64 *timeout)
{
    struct timespec64 end_time;
    struct msghdr msg_sys = {};
    struct fd f;
    int err;

    if (timeout && poll_select_set_timeout(&end_time, timeout->tv_sec, timeout->tv_nsec))
        return -EINVAL;
    struct socket *sock = sockfd_lookup_msg(fd, &err, &f);
    if (!sock)
        return err;

    if (likely(!(flags & MSG_ERRQUEUE))) {
        err = sock_error(sock->sk);
        if (err) {
            fdput(f);
            return err;
        }
    }

    unsigned int datagrams = 0;
    struct mmsghdr *entry = mmsg;
    err = 0;
    while (datagrams < vlen) {
        err = ___sys_recvmsg(sock, (struct user_msghdr *)entry, &msg_sys, flags & ~MSG_WAITFORONE, datagrams);
        if (err < 0)
            break;
        err = put_user((unsigned int)err, &entry->msg_len);
        ++entry;
        if (err)
            break;
        ++datagrams;
        if (flags & MSG_WAITFORONE)
            flags |= MSG_DONTWAIT;
        if (timeout) {
            struct timespec64 now;
            ktime_get_ts64(&now);
            *timeout = timespec64_sub(end_time, now);
            if (timeout->tv_sec < 0) {
                timeout->tv_sec = timeout->tv_nsec = 0;
                break;
            }
            if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
                break;
        }
        if (msg_sys.msg_flags & MSG_OOB)
            break;
    }

    if (err == 0 || datagrams == 0) {
        fdput(f);
        return datagrams ? datagrams : err;
    }
    // Received something: the error is kept for the next call.
    if (err != -EAGAIN)
        WRITE_ONCE(sock->sk->sk_err, -err);
    fdput(f);
    return datagrams;
}

static int __sys_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
                          struct __kernel_timespec *timeout, struct old_timespec32 *timeout32)
{
    struct timespec64 timeout_sys;
    if (timeout && get_timespec64(&timeout_sys, timeout))
        return -EFAULT;
    if (timeout32 && get_old_timespec32(&timeout_sys, timeout32))
        return -EFAULT;
    if (!timeout && !timeout32)
        return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);
    int datagrams = do_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
    if (datagrams <= 0)
        return datagrams;
    if (timeout && put_timespec64(&timeout_sys, timeout))
        datagrams = -EFAULT;
    if (timeout32 && put_old_timespec32(&timeout_sys, timeout32))
        datagrams = -EFAULT;
    return datagrams;
}

long sys_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
                  struct __kernel_timespec *timeout)
{
    return __sys_recvmmsg(fd, mmsg, vlen, flags, timeout, nullptr);
}

long sys_recvmmsg_time32(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
                         struct old_timespec32 *timeout)
{
    return __sys_recvmmsg(fd, mmsg, vlen, flags, nullptr, timeout);
}

// ---- Socket ioctls ----

int get_user_ifreq(struct ifreq *ifr, void **ifrdata, void *arg)
{
    if (copy_from_user(ifr, arg, IFREQ_SIZE))
        return -EFAULT;
    if (ifrdata)
        memcpy(ifrdata, (char *)ifr + 16, sizeof(void *));
    return 0;
}

int put_user_ifreq(struct ifreq *ifr, void *arg)
{
    if (copy_to_user(arg, ifr, IFREQ_SIZE))
        return -EFAULT;
    return 0;
}

static int sock_dev_ioctl(struct net *net, unsigned int cmd, void *argp)
{
    alignas(8) unsigned char ifr_buf[IFREQ_SIZE];
    auto *ifr = (struct ifreq *)ifr_buf;
    void *data;
    bool need_copyout;
    if (get_user_ifreq(ifr, &data, argp))
        return -EFAULT;
    int err = dev_ioctl(net, cmd, ifr, data, &need_copyout);
    if (!err && need_copyout)
        if (put_user_ifreq(ifr, argp))
            return -EFAULT;
    return err;
}

// Hooks of the bridge and 802.1Q modules, which this image does not hold.
static DEFINE_MUTEX(br_ioctl_mutex);
static int (*br_ioctl_hook)(struct net *net, void *br, unsigned int cmd, struct ifreq *ifr, void *uarg);
static DEFINE_MUTEX(vlan_ioctl_mutex);
static int (*vlan_ioctl_hook)(struct net *, void *);

void brioctl_set(int (*hook)(struct net *, void *, unsigned int, struct ifreq *, void *))
{
    mutex_lock(&br_ioctl_mutex);
    br_ioctl_hook = hook;
    mutex_unlock(&br_ioctl_mutex);
}

int br_ioctl_call(struct net *net, void *br, unsigned int cmd, struct ifreq *ifr, void *uarg)
{
    int err = -ENOPKG;
    if (!br_ioctl_hook)
        request_module("bridge");
    mutex_lock(&br_ioctl_mutex);
    if (br_ioctl_hook)
        err = br_ioctl_hook(net, br, cmd, ifr, uarg);
    mutex_unlock(&br_ioctl_mutex);
    return err;
}

void vlan_ioctl_set(int (*hook)(struct net *, void *))
{
    mutex_lock(&vlan_ioctl_mutex);
    vlan_ioctl_hook = hook;
    mutex_unlock(&vlan_ioctl_mutex);
}

static long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg)
{
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    void *argp = (void *)arg;
    int err = ops->ioctl(sock, cmd, arg);
    if (err != -ENOIOCTLCMD)
        return err;
    if (((cmd >> 8) & 0xff) != 0x89)
        return -ENOTTY;
    return sock_dev_ioctl(net, cmd, argp);
}

long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    struct sock *sk = sock->sk;
    struct net *net = sock_net(sk);
    void *argp = (void *)arg;
    const struct proto_ops *ops;
    int pid, err;

    if (unlikely(cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15))
        return sock_dev_ioctl(net, cmd, argp);
    // Wireless extensions are not part of this kernel.
    if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST)
        return -ENOTTY;

    switch (cmd) {
    case FIOSETOWN:
    case SIOCSPGRP:
        err = -EFAULT;
        if (get_user(pid, (int *)argp))
            break;
        err = f_setown(sock->file, pid, 1);
        break;
    case FIOGETOWN:
    case SIOCGPGRP:
        err = put_user(f_getown(sock->file), (int *)argp);
        break;
    case SIOCGSTAMP_OLD:
    case SIOCGSTAMPNS_OLD:
        ops = READ_ONCE(sock->ops);
        if (!ops->gettstamp) {
            err = -ENOIOCTLCMD;
            break;
        }
        err = ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_OLD, true);
        break;
    case SIOCGSTAMP_NEW:
    case SIOCGSTAMPNS_NEW:
        ops = READ_ONCE(sock->ops);
        if (!ops->gettstamp) {
            err = -ENOIOCTLCMD;
            break;
        }
        err = ops->gettstamp(sock, argp, cmd == SIOCGSTAMP_NEW, false);
        break;
    case SIOCGIFCONF:
        err = dev_ifconf(net, (struct ifconf *)argp);
        break;
    case SIOCGIFBR:
    case SIOCSIFBR:
    case SIOCBRADDBR:
    case SIOCBRDELBR:
        err = br_ioctl_call(net, nullptr, cmd, nullptr, argp);
        break;
    case SIOCGIFVLAN:
    case SIOCSIFVLAN:
        err = -ENOPKG;
        if (!vlan_ioctl_hook)
            request_module("8021q");
        mutex_lock(&vlan_ioctl_mutex);
        if (vlan_ioctl_hook)
            err = vlan_ioctl_hook(net, argp);
        mutex_unlock(&vlan_ioctl_mutex);
        break;
    case SIOCGSKNS:
        err = -EPERM;
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            break;
        err = open_related_ns(&net->ns, get_net_ns);
        break;
    default:
        err = (int)sock_do_ioctl(net, sock, cmd, arg);
        break;
    }
    return err;
}

// ---- Receive-side control messages ----

#define SO_TIMESTAMP_OLD_CMSG 29
#define SO_TIMESTAMPNS_OLD_CMSG 35
#define SO_TIMESTAMP_NEW_CMSG 63
#define SO_TIMESTAMPNS_NEW_CMSG 64
#define SCM_TIMESTAMPING_PKTINFO_CMSG 58
#define SCM_TIMESTAMPING_OPT_STATS_CMSG 54
#define SO_RXQ_OVFL_CMSG 40
#define SO_MARK_CMSG 36
#define SO_WIFI_STATUS_CMSG 41
#define SOF_TIMESTAMPING_TX_HARDWARE (1 << 0)
#define SOF_TIMESTAMPING_TX_SOFTWARE (1 << 1)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1 << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1 << 4)
#define SOF_TIMESTAMPING_RAW_HARDWARE (1 << 6)
#define SOF_TIMESTAMPING_TX_SCHED (1 << 8)
#define SOF_TIMESTAMPING_BIND_PHC (1 << 15)

static bool skb_is_err_queue(const struct sk_buff *skb) { return skb->pkt_type == PACKET_OUTGOING; }

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    bool need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
    struct scm_timestamping_internal tss;
    bool false_tstamp = false;
    bool empty = true;

    if (need_software_tstamp && skb->tstamp == 0) {
        skb->tstamp = ktime_get_real();
        false_tstamp = true;
    }

    if (need_software_tstamp) {
        struct timespec64 ts = ns_to_timespec64(skb->tstamp);
        bool is_new = sock_flag(sk, SOCK_TSTAMP_NEW);
        if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
            if (is_new) {
                s64 tv[2] = {ts.tv_sec, ts.tv_nsec / 1000};
                put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_NEW_CMSG, sizeof(tv), tv);
            } else {
                s32 tv[2] = {(s32)ts.tv_sec, (s32)(ts.tv_nsec / 1000)};
                put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMP_OLD_CMSG, sizeof(tv), tv);
            }
        } else {
            if (is_new) {
                s64 tv[2] = {ts.tv_sec, ts.tv_nsec};
                put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_NEW_CMSG, sizeof(tv), tv);
            } else {
                s32 tv[2] = {(s32)ts.tv_sec, (s32)ts.tv_nsec};
                put_cmsg(msg, SOL_SOCKET, SO_TIMESTAMPNS_OLD_CMSG, sizeof(tv), tv);
            }
        }
    }

    memset(&tss, 0, sizeof(tss));
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    if ((tsflags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp) {
        struct timespec64 ts = ns_to_timespec64(skb->tstamp);
        tss.ts_sec[0] = ts.tv_sec;
        tss.ts_nsec[0] = ts.tv_nsec;
        empty = false;
    }
    if ((tsflags & SOF_TIMESTAMPING_RAW_HARDWARE) && !(skb_is_err_queue(skb) && !false_tstamp && skb->tstamp)) {
        // No device here converts its own stamps or has virtual clocks:
        // the stamp stored with the packet is the one.
        ktime_t hwtstamp = skb_hwtstamps(skb)->hwtstamp;
        if (hwtstamp) {
            struct timespec64 ts = ns_to_timespec64(hwtstamp);
            tss.ts_sec[2] = ts.tv_sec;
            tss.ts_nsec[2] = ts.tv_nsec;
            empty = false;
        }
    }
    if (!empty) {
        if (sock_flag(sk, SOCK_TSTAMP_NEW))
            put_cmsg_scm_timestamping64(msg, &tss);
        else
            put_cmsg_scm_timestamping(msg, &tss);
    }
}

void __sock_recv_wifi_status(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    if (!sock_flag(sk, SOCK_WIFI_STATUS) || !skb->wifi_acked_valid)
        return;
    int ack = skb->wifi_acked;
    put_cmsg(msg, SOL_SOCKET, SO_WIFI_STATUS_CMSG, sizeof(ack), &ack);
}

void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    ktime_t kt = skb->tstamp;
    if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
        (kt && (tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
        (skb_hwtstamps(skb)->hwtstamp && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
        __sock_recv_timestamp(msg, sk, skb);
    else
        sock_write_timestamp(sk, kt);
}

void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
    sock_recv_timestamp(msg, sk, skb);
    if (sock_flag(sk, SOCK_WIFI_STATUS) && skb->wifi_acked_valid)
        __sock_recv_wifi_status(msg, sk, skb);
    // The drop counter is stored in the control block when queued.
    u32 drops = *(u32 *)&skb->cb[40];
    if (sock_flag(sk, SOCK_RXQ_OVFL) && drops)
        put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL_CMSG, sizeof(u32), &drops);
    if (sock_flag(sk, SOCK_RCVMARK)) {
        u32 mark = skb->mark;
        put_cmsg(msg, SOL_SOCKET, SO_MARK_CMSG, sizeof(u32), &mark);
    }
}

void __sock_tx_timestamp(u32 tsflags, u8 *tx_flags)
{
    u8 flags = *tx_flags;
    if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE) {
        flags |= SKBTX_HW_TSTAMP;
        if (tsflags & SOF_TIMESTAMPING_BIND_PHC)
            flags |= SKBTX_HW_TSTAMP_USE_CYCLES;
    }
    if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
        flags |= SKBTX_SW_TSTAMP;
    if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
        flags |= SKBTX_SCHED_TSTAMP;
    *tx_flags = flags;
}
