// Sockets as files: the sockfs pseudo file system whose inodes carry the
// sockets, the registry of address families, socket creation by family,
// type and protocol, and the file operations that reach a family's
// operation table.
#include <norix/net.h>
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/skbuff.h>
#include <norix/init.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/mount.h>
#include <norix/dcache.h>
#include <norix/d_path.h>
#include <norix/xattr.h>
#include <norix/slab.h>
#include <norix/cred.h>
#include <norix/kmod.h>
#include <norix/inet.h>
#include <norix/splice.h>
#include <norix/seq_file.h>
#include <norix/mnt_idmapping.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/panic.h>

#define SOCKFS_MAGIC 0x534F434B

static struct vfsmount *sock_mnt;
static struct kmem_cache *sock_inode_cachep;

static DEFINE_SPINLOCK(net_family_lock);
static const struct net_proto_family *net_families[NPROTO];

static const char *const pf_family_names[NPROTO] = {
    "PF_UNSPEC",    "PF_UNIX/PF_LOCAL", "PF_INET",     "PF_AX25",     "PF_IPX",         "PF_APPLETALK",
    "PF_NETROM",    "PF_BRIDGE",        "PF_ATMPVC",   "PF_X25",      "PF_INET6",       "PF_ROSE",
    "PF_DECnet",    "PF_NETBEUI",       "PF_SECURITY", "PF_KEY",      "PF_NETLINK/PF_ROUTE", "PF_PACKET",
    "PF_ASH",       "PF_ECONET",        "PF_ATMSVC",   "PF_RDS",      "PF_SNA",         "PF_IRDA",
    "PF_PPPOX",     "PF_WANPIPE",       "PF_LLC",      "PF_IB",       "PF_MPLS",        "PF_CAN",
    "PF_TIPC",      "PF_BLUETOOTH",     "PF_IUCV",     "PF_RXRPC",    "PF_ISDN",        "PF_PHONET",
    "PF_IEEE802154", "PF_CAIF",         "PF_ALG",      "PF_NFC",      "PF_VSOCK",       "PF_KCM",
    "PF_QIPCRTR",   "PF_SMC",           "PF_XDP",      "PF_MCTP",
};

// ---- sockfs ----

static struct inode *sock_alloc_inode(struct super_block *sb)
{
    auto *ei = static_cast<struct socket_alloc *>(kmem_cache_alloc(sock_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    init_waitqueue_head(&ei->socket.wq.wait);
    ei->socket.wq.fasync_list = nullptr;
    ei->socket.wq.flags = 0;
    ei->socket.state = SS_UNCONNECTED;
    ei->socket.flags = 0;
    ei->socket.ops = nullptr;
    ei->socket.sk = nullptr;
    ei->socket.file = nullptr;
    return &ei->vfs_inode;
}

static void sock_free_inode(struct inode *inode)
{
    struct socket_alloc *ei = container_of(inode, struct socket_alloc, vfs_inode);
    kmem_cache_free(sock_inode_cachep, ei);
}

static void init_once(void *foo)
{
    auto *ei = static_cast<struct socket_alloc *>(foo);
    inode_init_once(&ei->vfs_inode);
}

static const struct super_operations sockfs_ops = {
    .alloc_inode = sock_alloc_inode,
    .free_inode = sock_free_inode,
    .statfs = simple_statfs,
};

static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "socket:[%lu]", d_inode(dentry)->i_ino);
}

static const struct dentry_operations sockfs_dentry_operations = {
    .d_dname = sockfs_dname,
};

static int sockfs_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
                            const char *suffix, void *value, size_t size)
{
    if (value) {
        if (dentry->d_name.len + 1 > size)
            return -ERANGE;
        memcpy(value, dentry->d_name.name, dentry->d_name.len + 1);
    }
    return dentry->d_name.len + 1;
}

#define XATTR_SOCKPROTONAME_SUFFIX "sockprotoname"
#define XATTR_NAME_SOCKPROTONAME "system.sockprotoname"
#define XATTR_NAME_SOCKPROTONAME_LEN (sizeof(XATTR_NAME_SOCKPROTONAME) - 1)

static const struct xattr_handler sockfs_xattr_handler = {
    .name = XATTR_NAME_SOCKPROTONAME,
    .get = sockfs_xattr_get,
};

static int sockfs_security_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap,
                                     struct dentry *dentry, struct inode *inode, const char *suffix, const void *value,
                                     size_t size, int flags)
{
    return -EAGAIN;
}

static const struct xattr_handler sockfs_security_xattr_handler = {
    .prefix = "security.",
    .set = sockfs_security_xattr_set,
};

static const struct xattr_handler *const sockfs_xattr_handlers[] = {
    &sockfs_xattr_handler,
    &sockfs_security_xattr_handler,
    nullptr,
};

static int sockfs_init_fs_context(struct fs_context *fc)
{
    struct pseudo_fs_context *ctx = init_pseudo(fc, SOCKFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &sockfs_ops;
    ctx->dops = &sockfs_dentry_operations;
    ctx->xattr = sockfs_xattr_handlers;
    return 0;
}

static struct file_system_type sock_fs_type = {
    .name = "sockfs",
    .init_fs_context = sockfs_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = LIST_HEAD_INIT(sock_fs_type.fs_supers),
};

static ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    ssize_t used = XATTR_NAME_SOCKPROTONAME_LEN + 1;
    if (buffer) {
        if ((size_t)used > size)
            return -ERANGE;
        memcpy(buffer, XATTR_NAME_SOCKPROTONAME, used);
    }
    return used;
}

static int sockfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
    int err = simple_setattr(&nop_mnt_idmap, dentry, iattr);
    if (!err && (iattr->ia_valid & ATTR_UID)) {
        struct socket *sock = SOCKET_I(d_inode(dentry));
        if (sock->sk)
            sock->sk->sk_uid = iattr->ia_uid;
        else
            err = -ENOENT;
    }
    return err;
}

static const struct inode_operations sockfs_inode_ops = {
    .setattr = sockfs_setattr,
    .listxattr = sockfs_listxattr,
};

struct socket *sock_alloc(void)
{
    struct inode *inode = new_inode_pseudo(sock_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    struct socket *sock = SOCKET_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mode = S_IFSOCK | S_IRWXUGO;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_op = &sockfs_inode_ops;
    return sock;
}

// ---- Files ----

static ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to);
static ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from);
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
static __poll_t sock_poll(struct file *file, struct poll_table_struct *wait);
static int sock_mmap(struct file *file, struct vm_area_struct *vma);
static int sock_close(struct inode *inode, struct file *filp);
static int sock_fasync(int fd, struct file *filp, int on);
static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                unsigned int flags);
static void sock_splice_eof(struct file *file);
static void sock_show_fdinfo(struct seq_file *m, struct file *f);
ssize_t splice_to_socket(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags);

const struct file_operations socket_file_ops = {
    .read_iter = sock_read_iter,
    .write_iter = sock_write_iter,
    .poll = sock_poll,
    .unlocked_ioctl = sock_ioctl,
    .mmap = sock_mmap,
    .release = sock_close,
    .fasync = sock_fasync,
    .splice_write = splice_to_socket,
    .splice_read = sock_splice_read,
    .splice_eof = sock_splice_eof,
    .show_fdinfo = sock_show_fdinfo,
};

struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
    if (!dname)
        dname = sock->sk ? sock->sk->sk_prot_creator->name : "";
    struct file *file =
        alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname, O_RDWR | (flags & O_NONBLOCK), &socket_file_ops);
    if (IS_ERR(file)) {
        sock_release(sock);
        return file;
    }
    file->f_mode |= FMODE_NOWAIT;
    sock->file = file;
    file->private_data = sock;
    stream_open(SOCK_INODE(sock), file);
    return file;
}

struct socket *sock_from_file(struct file *file)
{
    if (file->f_op == &socket_file_ops)
        return static_cast<struct socket *>(file->private_data);
    return nullptr;
}

struct socket *sockfd_lookup(int fd, int *err)
{
    struct file *file = fget(fd);
    if (!file) {
        *err = -EBADF;
        return nullptr;
    }
    struct socket *sock = sock_from_file(file);
    if (!sock) {
        *err = -ENOTSOCK;
        fput(file);
    }
    return sock;
}

static void __sock_release(struct socket *sock, struct inode *inode)
{
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (ops) {
        if (inode)
            inode_lock(inode);
        ops->release(sock);
        sock->sk = nullptr;
        if (inode)
            inode_unlock(inode);
        sock->ops = nullptr;
    }
    if (sock->wq.fasync_list)
        pr_err("%s: fasync list not empty!\n", "__sock_release");
    if (!sock->file) {
        iput(SOCK_INODE(sock));
        return;
    }
    sock->file = nullptr;
}

void sock_release(struct socket *sock) { __sock_release(sock, nullptr); }

static int sock_close(struct inode *inode, struct file *filp)
{
    __sock_release(SOCKET_I(inode), inode);
    return 0;
}

static __poll_t sock_poll(struct file *file, struct poll_table_struct *wait)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (!ops->poll)
        return 0;
    // Busy polling needs a NAPI instance to spin on; sockets here are never
    // given one (sk_napi_id stays below the first real identifier), so only
    // the capability bit is reported.
    __poll_t flag = 0;
    if (sock->sk && READ_ONCE(sock->sk->sk_ll_usec) && !signal_pending(current))
        flag = POLL_BUSY_LOOP;
    return ops->poll(file, sock, wait) | flag;
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    return READ_ONCE(sock->ops)->mmap(file, sock, vma);
}

static int sock_fasync(int fd, struct file *filp, int on)
{
    struct socket *sock = static_cast<struct socket *>(filp->private_data);
    struct sock *sk = sock->sk;
    if (!sk)
        return -EINVAL;
    lock_sock(sk);
    fasync_helper(fd, filp, on, &sock->wq.fasync_list);
    if (!sock->wq.fasync_list)
        sock_reset_flag(sk, SOCK_FASYNC);
    else
        sock_set_flag(sk, SOCK_FASYNC);
    release_sock(sk);
    return 0;
}

static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                unsigned int flags)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (unlikely(!ops->splice_read))
        return copy_splice_read(file, ppos, pipe, len, flags);
    return ops->splice_read(sock, ppos, pipe, len, flags);
}

static void sock_splice_eof(struct file *file)
{
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (ops->splice_eof)
        ops->splice_eof(sock);
}

static void sock_show_fdinfo(struct seq_file *m, struct file *f)
{
    struct socket *sock = static_cast<struct socket *>(f->private_data);
    const struct proto_ops *ops = READ_ONCE(sock->ops);
    if (ops->show_fdinfo)
        ops->show_fdinfo(m, sock);
}

// ---- Reading and writing through the file ----

static ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    struct msghdr msg = {};
    msg.msg_iter = *to;
    msg.msg_iocb = iocb;
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        msg.msg_flags = MSG_DONTWAIT;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if (!iov_iter_count(to))
        return 0;
    ssize_t res = sock_recvmsg(sock, &msg, msg.msg_flags);
    *to = msg.msg_iter;
    return res;
}

int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg);

static ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct socket *sock = static_cast<struct socket *>(file->private_data);
    struct msghdr msg = {};
    msg.msg_iter = *from;
    msg.msg_iocb = iocb;
    if (iocb->ki_pos != 0)
        return -ESPIPE;
    if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT))
        msg.msg_flags = MSG_DONTWAIT;
    if (sock->type == SOCK_SEQPACKET)
        msg.msg_flags |= MSG_EOR;
    ssize_t res = sock_sendmsg_nosec(sock, &msg);
    *from = msg.msg_iter;
    return res;
}

// ---- Asynchronous notification ----

int sock_wake_async(struct socket_wq *wq, int how, int band)
{
    if (!wq || !wq->fasync_list)
        return -1;
    switch (how) {
    case SOCK_WAKE_WAITD:
        if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
            break;
        fallthrough;
    case SOCK_WAKE_SPACE:
        if (how == SOCK_WAKE_SPACE && !test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
            break;
        fallthrough;
    case SOCK_WAKE_IO:
        kill_fasync(&wq->fasync_list, SIGIO, band);
        break;
    case SOCK_WAKE_URG:
        kill_fasync(&wq->fasync_list, SIGURG, band);
        break;
    }
    return 0;
}

// ---- Family registry ----

int sock_register(const struct net_proto_family *ops)
{
    int err;
    if (ops->family >= NPROTO) {
        pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
        return -ENOBUFS;
    }
    spin_lock(&net_family_lock);
    if (net_families[ops->family]) {
        err = -EEXIST;
    } else {
        rcu_assign_pointer(net_families[ops->family], ops);
        err = 0;
    }
    spin_unlock(&net_family_lock);
    pr_info("NET: Registered %s protocol family\n", pf_family_names[ops->family]);
    return err;
}

void sock_unregister(int family)
{
    BUG_ON(family < 0 || family >= NPROTO);
    spin_lock(&net_family_lock);
    RCU_INIT_POINTER(net_families[family], nullptr);
    spin_unlock(&net_family_lock);
    synchronize_rcu();
    pr_info("NET: Unregistered %s protocol family\n", pf_family_names[family]);
}

bool sock_is_registered(int family) { return family < NPROTO && rcu_access_pointer(net_families[family]); }

// ---- Creation ----

// A hook for a program that would replace the protocol; none attaches here.
int update_socket_protocol(int family, int type, int protocol) { return protocol; }

int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
    if (family < 0 || family >= NPROTO)
        return -EAFNOSUPPORT;
    if (type < 0 || type >= SOCK_MAX)
        return -EINVAL;

    if (family == PF_INET && type == SOCK_PACKET) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_info("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
        }
        family = PF_PACKET;
    }

    struct socket *sock = sock_alloc();
    if (!sock) {
        if (net_ratelimit())
            pr_warn("socket: no more sockets\n");
        return -ENFILE;
    }
    sock->type = type;

    if (!rcu_access_pointer(net_families[family]))
        request_module("net-pf-%d", family);

    rcu_read_lock();
    const struct net_proto_family *pf = rcu_dereference(net_families[family]);
    rcu_read_unlock();
    if (!pf) {
        sock_release(sock);
        return -EAFNOSUPPORT;
    }

    int err = pf->create(net, sock, protocol, kern);
    if (err < 0) {
        sock->ops = nullptr;
        sock_release(sock);
        return err;
    }
    *res = sock;
    return 0;
}

int sock_create(int family, int type, int protocol, struct socket **res)
{
    return __sock_create(current->nsproxy->net_ns, family, type, protocol, res, 0);
}

int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
    return __sock_create(net, family, type, protocol, res, 1);
}

int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
    struct socket *sock = sock_alloc();
    if (!sock) {
        *res = nullptr;
        return -ENOMEM;
    }
    sock->type = type;
    *res = sock;
    return 0;
}

// ---- Start-up ----

void netfilter_init(void);

int net_sysctl_init(void);

static int __init sock_init(void)
{
    int err = net_sysctl_init();
    if (err)
        return err;
    skb_init();

    sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, init_once);
    if (!sock_inode_cachep)
        panic("sock_init: cannot create the socket inode cache\n");
    err = register_filesystem(&sock_fs_type);
    if (err)
        return err;
    sock_mnt = kern_mount(&sock_fs_type);
    if (IS_ERR(sock_mnt)) {
        err = (int)PTR_ERR(sock_mnt);
        unregister_filesystem(&sock_fs_type);
        return err;
    }
    netfilter_init();
    return 0;
}
core_initcall(sock_init);
