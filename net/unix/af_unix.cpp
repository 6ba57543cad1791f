// Unix-domain sockets: the socket object, its names and the tables that
// find bound sockets.
//
// Every socket sits in one bucket of its namespace's table from creation to
// release: buckets 0-255 hold unbound and path-bound sockets, 256-511
// abstract ones. Path-bound sockets are also in the global path table, which
// every namespace shares, keyed by the socket file's inode.
#include <net/af_unix.h>
#include <net/scm.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/file.h>
#include <norix/fs_struct.h>
#include <norix/init.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/mount.h>
#include <norix/sched.h>
#include <norix/sprintf.h>
#include <norix/net_namespace.h>
#include <norix/printk.h>
#include <norix/random.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/poll.h>
#include <asm/checksum.h>
#include "af_unix_internal.h"

static struct hlist_head bsd_socket_buckets[UNIX_HASH_SIZE / 2];
static spinlock_t bsd_socket_locks[UNIX_HASH_SIZE / 2];
static atomic_long_t unix_nr_socks;

unsigned int unix_net_id;

static unsigned int unix_unbound_hash(struct sock *sk)
{
    unsigned long hash = (unsigned long)sk;

    hash ^= hash >> 16;
    hash ^= hash >> 8;
    hash ^= sk->sk_type;
    return hash & UNIX_HASH_MOD;
}

static unsigned int unix_bsd_hash(struct inode *i) { return i->i_ino & UNIX_HASH_MOD; }

unsigned int unix_abstract_hash(const struct sockaddr_un *sunaddr, int addr_len, int type)
{
    __wsum csum = csum_partial(sunaddr, addr_len, 0);
    unsigned int hash = (unsigned int)csum_fold(csum);

    hash ^= hash >> 8;
    hash ^= type;
    return UNIX_HASH_MOD + 1 + (hash & UNIX_HASH_MOD);
}

// Two buckets are always locked in ascending order.
static void unix_table_double_lock(struct net *net, unsigned int h1, unsigned int h2)
{
    struct unix_table *t = &unix_net(net)->table;

    if (h1 == h2) {
        spin_lock(&t->locks[h1]);
        return;
    }
    if (h1 > h2) {
        unsigned int h = h1;
        h1 = h2;
        h2 = h;
    }
    spin_lock(&t->locks[h1]);
    spin_lock_nested(&t->locks[h2], 1);
}

static void unix_table_double_unlock(struct net *net, unsigned int h1, unsigned int h2)
{
    struct unix_table *t = &unix_net(net)->table;

    spin_unlock(&t->locks[h1]);
    if (h1 != h2)
        spin_unlock(&t->locks[h2]);
}

// Each table link holds a reference on the socket.
static void __unix_remove_socket(struct sock *sk)
{
    if (!hlist_unhashed(&sk->sk_node)) {
        hlist_del_init(&sk->sk_node);
        __sock_put(sk);
    }
}

static void __unix_insert_socket(struct net *net, struct sock *sk)
{
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, &unix_net(net)->table.buckets[sk->sk_hash]);
}

static void __unix_set_addr_hash(struct net *net, struct sock *sk, struct unix_address *addr, unsigned int hash)
{
    __unix_remove_socket(sk);
    smp_store_release(&unix_sk(sk)->addr, addr);
    sk->sk_hash = hash;
    __unix_insert_socket(net, sk);
}

void unix_remove_socket(struct net *net, struct sock *sk)
{
    spin_lock(&unix_net(net)->table.locks[sk->sk_hash]);
    __unix_remove_socket(sk);
    spin_unlock(&unix_net(net)->table.locks[sk->sk_hash]);
}

void unix_remove_bsd_socket(struct sock *sk)
{
    if (!unix_sk(sk)->path.dentry)
        return;
    spin_lock(&bsd_socket_locks[sk->sk_hash]);
    if (!hlist_unhashed(&sk->sk_bind_node))
        hlist_del_init(&sk->sk_bind_node);
    spin_unlock(&bsd_socket_locks[sk->sk_hash]);
}

static void unix_insert_bsd_socket(struct sock *sk)
{
    spin_lock(&bsd_socket_locks[sk->sk_hash]);
    hlist_add_head(&sk->sk_bind_node, &bsd_socket_buckets[sk->sk_hash]);
    spin_unlock(&bsd_socket_locks[sk->sk_hash]);
}

static struct sock *__unix_find_socket_byname(struct net *net, const struct sockaddr_un *sunname, int len,
                                              unsigned int hash)
{
    struct sock *s;

    hlist_for_each_entry(s, &unix_net(net)->table.buckets[hash], sk_node) {
        struct unix_sock *u = unix_sk(s);
        if (u->addr->len == len && !memcmp(u->addr->name, sunname, len))
            return s;
    }
    return nullptr;
}

static struct sock *unix_find_socket_byname(struct net *net, const struct sockaddr_un *sunname, int len,
                                            unsigned int hash)
{
    spin_lock(&unix_net(net)->table.locks[hash]);
    struct sock *s = __unix_find_socket_byname(net, sunname, len, hash);
    if (s)
        sock_hold(s);
    spin_unlock(&unix_net(net)->table.locks[hash]);
    return s;
}

static struct sock *unix_find_socket_byinode(struct inode *i)
{
    unsigned int hash = unix_bsd_hash(i);
    struct sock *s;

    spin_lock(&bsd_socket_locks[hash]);
    hlist_for_each_entry(s, &bsd_socket_buckets[hash], sk_bind_node) {
        struct dentry *dentry = unix_sk(s)->path.dentry;
        if (dentry && d_backing_inode(dentry) == i) {
            sock_hold(s);
            spin_unlock(&bsd_socket_locks[hash]);
            return s;
        }
    }
    spin_unlock(&bsd_socket_locks[hash]);
    return nullptr;
}

static int unix_validate_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
    if (addr_len <= (int)offsetof(struct sockaddr_un, sun_path) || addr_len > (int)sizeof(*sunaddr))
        return -EINVAL;
    if (sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    return 0;
}

// The path ends at the first NUL or at the given length, whichever comes
// first: a terminator is written past the caller's bytes (the buffer the
// socket layer copied into has room for it).
static int unix_mkname_bsd(struct sockaddr_un *sunaddr, int addr_len)
{
    ((char *)sunaddr)[addr_len] = 0;
    return strlen(sunaddr->sun_path) + offsetof(struct sockaddr_un, sun_path) + 1;
}

static struct unix_address *unix_create_addr(const struct sockaddr_un *sunaddr, int addr_len)
{
    struct unix_address *addr = (struct unix_address *)kmalloc(sizeof(*addr) + addr_len, GFP_KERNEL);
    if (!addr)
        return nullptr;
    refcount_set(&addr->refcnt, 1);
    addr->len = addr_len;
    memcpy(addr->name, sunaddr, addr_len);
    return addr;
}

void unix_release_addr(struct unix_address *addr)
{
    if (addr && refcount_dec_and_test(&addr->refcnt))
        kfree(addr);
}

static struct sock *unix_find_bsd(struct sockaddr_un *sunaddr, int addr_len, int type)
{
    struct path path;

    unix_mkname_bsd(sunaddr, addr_len);
    int err = kern_path(sunaddr->sun_path, LOOKUP_FOLLOW, &path);
    if (err)
        return (struct sock *)ERR_PTR(err);

    struct inode *inode = d_backing_inode(path.dentry);
    struct sock *sk;
    err = path_permission(&path, MAY_WRITE);
    if (err)
        goto fail;
    err = -ECONNREFUSED;
    if (!S_ISSOCK(inode->i_mode))
        goto fail;
    sk = unix_find_socket_byinode(inode);
    if (!sk)
        goto fail;
    err = -EPROTOTYPE;
    if (sk->sk_type != type) {
        sock_put(sk);
        goto fail;
    }
    touch_atime(&path);
    path_put(&path);
    return sk;
fail:
    path_put(&path);
    return (struct sock *)ERR_PTR(err);
}

static struct sock *unix_find_abstract(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type)
{
    unsigned int hash = unix_abstract_hash(sunaddr, addr_len, type);
    struct sock *sk = unix_find_socket_byname(net, sunaddr, addr_len, hash);
    if (!sk)
        return (struct sock *)ERR_PTR(-ECONNREFUSED);
    if (struct dentry *dentry = unix_sk(sk)->path.dentry)
        touch_atime(&unix_sk(sk)->path);
    return sk;
}

struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type)
{
    if (sunaddr->sun_path[0])
        return unix_find_bsd(sunaddr, addr_len, type);
    return unix_find_abstract(net, sunaddr, addr_len, type);
}

int unix_autobind(struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);
    struct net *net = sock_net(sk);
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        return err;
    if (u->addr)
        goto out;

    {
        err = -ENOMEM;
        struct unix_address *addr =
            (struct unix_address *)kzalloc(sizeof(*addr) + offsetof(struct sockaddr_un, sun_path) + 16, GFP_KERNEL);
        if (!addr)
            goto out;
        addr->len = offsetof(struct sockaddr_un, sun_path) + 6;
        addr->name->sun_family = AF_UNIX;
        refcount_set(&addr->refcnt, 1);

        u32 ordernum = get_random_u32() & 0xFFFFF;
        u32 lastnum = ordernum;
        for (;;) {
            ordernum = (ordernum + 1) & 0xFFFFF;
            snprintf(addr->name->sun_path + 1, 6, "%05x", ordernum);
            unsigned int old_hash = sk->sk_hash;
            unsigned int new_hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
            unix_table_double_lock(net, old_hash, new_hash);
            if (!__unix_find_socket_byname(net, addr->name, addr->len, new_hash)) {
                __unix_set_addr_hash(net, sk, addr, new_hash);
                unix_table_double_unlock(net, old_hash, new_hash);
                err = 0;
                break;
            }
            unix_table_double_unlock(net, old_hash, new_hash);
            // Every one of the 2^20 names is taken.
            if (ordernum == lastnum) {
                err = -ENOSPC;
                unix_release_addr(addr);
                break;
            }
        }
    }
out:
    mutex_unlock(&u->bindlock);
    return err;
}

static int unix_bind_bsd(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len)
{
    umode_t mode = S_IFSOCK | (SOCK_INODE(sk->sk_socket)->i_mode & 0777 & ~current_umask());
    struct unix_sock *u = unix_sk(sk);
    struct net *net = sock_net(sk);
    struct path parent;

    addr_len = unix_mkname_bsd(sunaddr, addr_len);
    struct unix_address *addr = unix_create_addr(sunaddr, addr_len);
    if (!addr)
        return -ENOMEM;

    struct dentry *dentry = kern_path_create(AT_FDCWD, addr->name->sun_path, &parent, 0);
    int err;
    if (IS_ERR(dentry)) {
        err = PTR_ERR(dentry);
        goto out;
    }
    err = vfs_mknod(mnt_idmap(parent.mnt), d_inode(parent.dentry), dentry, mode, 0);
    if (err)
        goto out_path;
    err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        goto out_unlink;
    if (u->addr) {
        err = -EINVAL;
        goto out_unlock;
    }
    {
        unsigned int old_hash = sk->sk_hash;
        unsigned int new_hash = unix_bsd_hash(d_backing_inode(dentry));
        unix_table_double_lock(net, old_hash, new_hash);
        u->path.mnt = mntget(parent.mnt);
        u->path.dentry = dget(dentry);
        __unix_set_addr_hash(net, sk, addr, new_hash);
        unix_table_double_unlock(net, old_hash, new_hash);
        unix_insert_bsd_socket(sk);
    }
    mutex_unlock(&u->bindlock);
    done_path_create(&parent, dentry);
    return 0;

out_unlock:
    mutex_unlock(&u->bindlock);
out_unlink:
    // A failed bind leaves no node behind.
    vfs_unlink(mnt_idmap(parent.mnt), d_inode(parent.dentry), dentry, nullptr);
out_path:
    done_path_create(&parent, dentry);
out:
    unix_release_addr(addr);
    return err == -EEXIST ? -EADDRINUSE : err;
}

static int unix_bind_abstract(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len)
{
    struct unix_sock *u = unix_sk(sk);
    struct net *net = sock_net(sk);

    struct unix_address *addr = unix_create_addr(sunaddr, addr_len);
    if (!addr)
        return -ENOMEM;
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        goto out;
    if (u->addr) {
        err = -EINVAL;
        goto out_mutex;
    }
    {
        unsigned int old_hash = sk->sk_hash;
        unsigned int new_hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
        unix_table_double_lock(net, old_hash, new_hash);
        if (__unix_find_socket_byname(net, addr->name, addr->len, new_hash)) {
            unix_table_double_unlock(net, old_hash, new_hash);
            err = -EADDRINUSE;
            goto out_mutex;
        }
        __unix_set_addr_hash(net, sk, addr, new_hash);
        unix_table_double_unlock(net, old_hash, new_hash);
    }
    mutex_unlock(&u->bindlock);
    return 0;

out_mutex:
    mutex_unlock(&u->bindlock);
out:
    unix_release_addr(addr);
    return err;
}

int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
    struct sock *sk = sock->sk;

    if (addr_len == offsetof(struct sockaddr_un, sun_path) && sunaddr->sun_family == AF_UNIX)
        return unix_autobind(sk);
    int err = unix_validate_addr(sunaddr, addr_len);
    if (err)
        return err;
    if (sunaddr->sun_path[0])
        return unix_bind_bsd(sk, sunaddr, addr_len);
    return unix_bind_abstract(sk, sunaddr, addr_len);
}

int unix_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
    struct sock *sk = sock->sk;
    struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
    int err;

    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk)
            return -ENOTCONN;
    } else {
        sock_hold(sk);
    }

    struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);
    if (!addr) {
        sunaddr->sun_family = AF_UNIX;
        sunaddr->sun_path[0] = 0;
        err = offsetof(struct sockaddr_un, sun_path);
    } else {
        err = addr->len;
        memcpy(sunaddr, addr->name, addr->len);
    }
    sock_put(sk);
    return err;
}

struct sock *unix_peer_get(struct sock *s)
{
    unix_state_lock(s);
    struct sock *peer = unix_peer(s);
    if (peer)
        sock_hold(peer);
    unix_state_unlock(s);
    return peer;
}

void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
    if (!sk2 || sk1 == sk2) {
        unix_state_lock(sk1);
        return;
    }
    if (sk1 > sk2) {
        struct sock *s = sk1;
        sk1 = sk2;
        sk2 = s;
    }
    unix_state_lock(sk1);
    spin_lock_nested(&unix_sk(sk2)->lock, 1);
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
    if (!sk2 || sk1 == sk2) {
        unix_state_unlock(sk1);
        return;
    }
    unix_state_unlock(sk1);
    unix_state_unlock(sk2);
}

long unix_inq_len(struct sock *sk)
{
    if (READ_ONCE(sk->sk_state) == TCP_LISTEN)
        return -EINVAL;

    long amount = 0;
    spin_lock(&sk->sk_receive_queue.lock);
    if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
        for (struct sk_buff *skb = sk->sk_receive_queue.next; skb != (struct sk_buff *)&sk->sk_receive_queue;
             skb = skb->next)
            amount += unix_skb_len(skb);
    } else {
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = skb->len;
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return amount;
}

long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

static int unix_open_file(struct sock *sk)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!smp_load_acquire(&unix_sk(sk)->addr))
        return -ENOENT;

    struct path path = unix_sk(sk)->path;
    if (!path.dentry)
        return -ENOENT;
    path_get(&path);

    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        goto out;
    {
        struct file *f = dentry_open(&path, O_PATH, current_cred());
        if (IS_ERR(f)) {
            put_unused_fd(fd);
            fd = PTR_ERR(f);
            goto out;
        }
        fd_install(fd, f);
    }
out:
    path_put(&path);
    return fd;
}

int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
    struct sock *sk = sock->sk;
    long amount = 0;
    int err;

    switch (cmd) {
    case SIOCOUTQ:
        amount = unix_outq_len(sk);
        err = put_user((int)amount, (int *)arg);
        break;
    case SIOCINQ:
        amount = unix_inq_len(sk);
        if (amount < 0)
            err = amount;
        else
            err = put_user((int)amount, (int *)arg);
        break;
    case SIOCUNIXFILE:
        err = unix_open_file(sk);
        break;
    case SIOCATMARK: {
        int answ = 0;
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb && skb == READ_ONCE(unix_sk(sk)->oob_skb))
            answ = 1;
        err = put_user(answ, (int *)arg);
        break;
    }
    default:
        err = -ENOIOCTLCMD;
        break;
    }
    return err;
}

int unix_set_peek_off(struct sock *sk, int val)
{
    struct unix_sock *u = unix_sk(sk);

    if (mutex_lock_interruptible(&u->iolock))
        return -EINTR;
    WRITE_ONCE(sk->sk_peek_off, val);
    mutex_unlock(&u->iolock);
    return 0;
}

static inline bool unix_writable(const struct sock *sk, unsigned char state)
{
    return state != TCP_LISTEN && (refcount_read(&sk->sk_wmem_alloc) << 2) <= READ_ONCE(sk->sk_sndbuf);
}

bool unix_writable_now(const struct sock *sk, unsigned char state) { return unix_writable(sk, state); }

static void unix_write_space(struct sock *sk)
{
    rcu_read_lock();
    if (unix_writable(sk, READ_ONCE(sk->sk_state))) {
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (skwq_has_sleeper(wq))
            wake_up_interruptible_sync_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
        sk_wake_async(sk, SOCK_WAKE_SPACE, POLL_OUT);
    }
    rcu_read_unlock();
}

static void unix_sock_destructor(struct sock *sk)
{
    struct unix_sock *u = unix_sk(sk);

    skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(refcount_read(&sk->sk_wmem_alloc));
    WARN_ON(!hlist_unhashed(&sk->sk_node));
    WARN_ON(sk->sk_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
        return;
    }
    unix_release_addr(u->addr);
    atomic_long_dec(&unix_nr_socks);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

static void unix_close(struct sock *sk, long timeout) {}
static void unix_unhash(struct sock *sk) {}

static bool unix_bpf_bypass_getsockopt(int level, int optname)
{
    return level == SOL_SOCKET && optname == 77 /* the peer process descriptor */;
}

static struct proto unix_dgram_proto = {
    .close = unix_close,
    .bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
    .obj_size = sizeof(struct unix_sock),
    .owner = nullptr,
    .name = "UNIX",
};

static struct proto unix_stream_proto = {
    .close = unix_close,
    .bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
    .unhash = unix_unhash,
    .obj_size = sizeof(struct unix_sock),
    .owner = nullptr,
    .name = "UNIX-STREAM",
};


struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type)
{
    atomic_long_inc(&unix_nr_socks);
    if ((unsigned long)atomic_long_read(&unix_nr_socks) > 2 * get_max_files()) {
        atomic_long_dec(&unix_nr_socks);
        return (struct sock *)ERR_PTR(-ENFILE);
    }

    struct proto *prot = type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto;
    struct sock *sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, prot, kern);
    if (!sk) {
        atomic_long_dec(&unix_nr_socks);
        return (struct sock *)ERR_PTR(-ENOMEM);
    }
    sock_init_data(sock, sk);

    sk->sk_allocation = GFP_KERNEL_ACCOUNT;
    sk->sk_hash = unix_unbound_hash(sk);
    sk->sk_write_space = unix_write_space;
    sk->sk_max_ack_backlog = READ_ONCE(unix_net(net)->sysctl_max_dgram_qlen);
    sk->sk_destruct = unix_sock_destructor;

    struct unix_sock *u = unix_sk(sk);
    u->path.dentry = nullptr;
    u->path.mnt = nullptr;
    u->inflight = 0;
    spin_lock_init(&u->lock);
    INIT_LIST_HEAD(&u->link);
    mutex_init(&u->iolock);
    mutex_init(&u->bindlock);
    init_waitqueue_head(&u->peer_wait);
    init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
    u->peer_wake.private_ = nullptr;
    atomic_set(&u->scm_stat.nr_fds, 0);

    spin_lock(&unix_net(net)->table.locks[sk->sk_hash]);
    __unix_insert_socket(net, sk);
    spin_unlock(&unix_net(net)->table.locks[sk->sk_hash]);
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    return sk;
}

static int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
    if (protocol && protocol != PF_UNIX)
        return -EPROTONOSUPPORT;

    sock->state = SS_UNCONNECTED;
    switch (sock->type) {
    case SOCK_STREAM:
        sock->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // Raw was never a distinct kind of Unix socket: it behaves as datagram.
        sock->type = SOCK_DGRAM;
        fallthrough;
    case SOCK_DGRAM:
        sock->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        sock->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }

    struct sock *sk = unix_create1(net, sock, kern, sock->type);
    return IS_ERR(sk) ? PTR_ERR(sk) : 0;
}

static const struct net_proto_family unix_family_ops = {
    .family = PF_UNIX,
    .create = unix_create,
    .owner = nullptr,
};

static int unix_net_init(struct net *net)
{
    struct unix_net *un = unix_net(net);

    un->sysctl_max_dgram_qlen = 10;
    if (unix_sysctl_register(net))
        goto out;

    un->table.locks = (spinlock_t *)kmalloc_array(UNIX_HASH_SIZE, sizeof(spinlock_t), GFP_KERNEL);
    if (!un->table.locks)
        goto err_sysctl;
    un->table.buckets = (struct hlist_head *)kmalloc_array(UNIX_HASH_SIZE, sizeof(struct hlist_head), GFP_KERNEL);
    if (!un->table.buckets)
        goto free_locks;
    for (int i = 0; i < UNIX_HASH_SIZE; i++) {
        spin_lock_init(&un->table.locks[i]);
        INIT_HLIST_HEAD(&un->table.buckets[i]);
    }
    return 0;

free_locks:
    kfree(un->table.locks);
err_sysctl:
    unix_sysctl_unregister(net);
out:
    return -ENOMEM;
}

static void unix_net_exit(struct net *net)
{
    struct unix_net *un = unix_net(net);

    kfree(un->table.buckets);
    kfree(un->table.locks);
    unix_sysctl_unregister(net);
}

static struct pernet_operations unix_net_ops = {
    .init = unix_net_init,
    .exit = unix_net_exit,
    .id = &unix_net_id,
    .size = sizeof(struct unix_net),
};

static int __init af_unix_init(void)
{
    for (int i = 0; i < UNIX_HASH_SIZE / 2; i++) {
        spin_lock_init(&bsd_socket_locks[i]);
        INIT_HLIST_HEAD(&bsd_socket_buckets[i]);
    }

    int rc = proto_register(&unix_dgram_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        return rc;
    }
    rc = proto_register(&unix_stream_proto, 1);
    if (rc) {
        pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
        proto_unregister(&unix_dgram_proto);
        return rc;
    }
    sock_register(&unix_family_ops);
    register_pernet_subsys(&unix_net_ops);
    return 0;
}
fs_initcall(af_unix_init);

const struct proto_ops unix_stream_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .sendmsg = unix_stream_sendmsg,
    .recvmsg = unix_stream_recvmsg,
    .mmap = sock_no_mmap,
    .splice_read = unix_stream_splice_read,
    .set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_dgram_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_dgram_connect,
    .socketpair = unix_socketpair,
    .accept = sock_no_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = sock_no_listen,
    .shutdown = unix_shutdown,
    .sendmsg = unix_dgram_sendmsg,
    .recvmsg = unix_dgram_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};

const struct proto_ops unix_seqpacket_ops = {
    .family = PF_UNIX,
    .owner = nullptr,
    .release = unix_release,
    .bind = unix_bind,
    .connect = unix_stream_connect,
    .socketpair = unix_socketpair,
    .accept = unix_accept,
    .getname = unix_getname,
    .poll = unix_dgram_poll,
    .ioctl = unix_ioctl,
    .listen = unix_listen,
    .shutdown = unix_shutdown,
    .sendmsg = unix_seqpacket_sendmsg,
    .recvmsg = unix_seqpacket_recvmsg,
    .mmap = sock_no_mmap,
    .set_peek_off = unix_set_peek_off,
};
