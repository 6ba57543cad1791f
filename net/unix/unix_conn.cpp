// Unix-domain connections: listen, connect through an embryo queued on the
// listener, accept, socket pairs, datagram connect, shutdown and release.
//
// A stream connect creates the future accepted socket itself (the embryo)
// and queues an empty buffer it owns on the listener; accept only grafts the
// embryo onto the new file socket.
#include "af_unix_internal.h"
#include <net/scm.h>
#include <norix/cred.h>
#include <norix/fcntl.h>
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/pid.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

bool unix_may_passcred(const struct sock *sk)
{
    struct socket *sock = sk->sk_socket;
    return sock && (test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags));
}

static void init_peercred(struct sock *sk)
{
    spin_lock(&sk->sk_peer_lock);
    struct pid *old_pid = sk->sk_peer_pid;
    const struct cred *old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = get_pid(task_tgid(current));
    sk->sk_peer_cred = get_cred(current_cred());
    spin_unlock(&sk->sk_peer_lock);
    put_pid(old_pid);
    put_cred(old_cred);
}

static void copy_peercred(struct sock *sk, struct sock *peersk)
{
    if (sk < peersk) {
        spin_lock(&sk->sk_peer_lock);
        spin_lock_nested(&peersk->sk_peer_lock, 1);
    } else {
        spin_lock(&peersk->sk_peer_lock);
        spin_lock_nested(&sk->sk_peer_lock, 1);
    }
    struct pid *old_pid = sk->sk_peer_pid;
    const struct cred *old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = get_pid(peersk->sk_peer_pid);
    sk->sk_peer_cred = get_cred(peersk->sk_peer_cred);
    spin_unlock(&sk->sk_peer_lock);
    spin_unlock(&peersk->sk_peer_lock);
    put_pid(old_pid);
    put_cred(old_cred);
}

int unix_listen(struct socket *sock, int backlog)
{
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);

    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (!READ_ONCE(u->addr))
        return -EINVAL;

    int err = -EINVAL;
    unix_state_lock(sk);
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        goto out;
    // Connectors waiting for room retry against the larger queue.
    if (backlog > sk->sk_max_ack_backlog)
        wake_up_interruptible_all(&u->peer_wait);
    sk->sk_max_ack_backlog = backlog;
    WRITE_ONCE(sk->sk_state, TCP_LISTEN);
    init_peercred(sk);
    err = 0;
out:
    unix_state_unlock(sk);
    return err;
}

// The accepted socket passes credentials as its listener does.
static void unix_sock_inherit_flags(const struct socket *old, struct socket *newsock)
{
    static constexpr int bits[] = { SOCK_PASSCRED, SOCK_PASSPIDFD, SOCK_PASSSEC };
    for (int bit : bits)
        if (test_bit(bit, &old->flags))
            set_bit(bit, &newsock->flags);
}

static inline int unix_recvq_full_lockless(const struct sock *sk)
{
    return skb_queue_len_lockless(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}

int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
    struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
    struct sock *sk = sock->sk, *newsk = nullptr, *other = nullptr;
    struct unix_sock *u = unix_sk(sk), *newu, *otheru;
    struct net *net = sock_net(sk);
    struct sk_buff *skb = nullptr;
    unsigned char state;
    long timeo;
    int err;

    if (addr_len <= (int)offsetof(struct sockaddr_un, sun_path) || addr_len > (int)sizeof(*sunaddr) ||
        sunaddr->sun_family != AF_UNIX)
        return -EINVAL;

    if (unix_may_passcred(sk) && !READ_ONCE(u->addr)) {
        err = unix_autobind(sk);
        if (err)
            return err;
    }

    timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

    // Made before the listener is looked up, so that nothing here can sleep
    // for memory while holding it.
    newsk = unix_create1(net, nullptr, 0, sock->type);
    if (IS_ERR(newsk)) {
        err = PTR_ERR(newsk);
        newsk = nullptr;
        goto out;
    }
    err = -ENOMEM;
    skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
    if (!skb)
        goto out;

restart:
    other = unix_find_other(net, sunaddr, addr_len, sk->sk_type);
    if (IS_ERR(other)) {
        err = PTR_ERR(other);
        other = nullptr;
        goto out;
    }

    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD)) {
        unix_state_unlock(other);
        sock_put(other);
        goto restart;
    }

    err = -ECONNREFUSED;
    if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
        goto out_unlock;

    if (unix_recvq_full_lockless(other)) {
        err = -EAGAIN;
        if (!timeo)
            goto out_unlock;
        timeo = unix_wait_for_peer(other, timeo);
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            goto out;
        sock_put(other);
        goto restart;
    }

    // Tested without the lock first to fail early, and again under it.
    state = READ_ONCE(sk->sk_state);
    if (state != TCP_CLOSE) {
        err = state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
        goto out_unlock;
    }
    spin_lock_nested(&unix_sk(sk)->lock, 1);
    if (sk->sk_state != TCP_CLOSE) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
        unix_state_unlock(sk);
        goto out_unlock;
    }

    sock_hold(sk);
    unix_peer(newsk) = sk;
    newsk->sk_state = TCP_ESTABLISHED;
    newsk->sk_type = sk->sk_type;
    init_peercred(newsk);
    newu = unix_sk(newsk);
    RCU_INIT_POINTER(newsk->sk_wq, &newu->peer_wq);
    otheru = unix_sk(other);
    if (otheru->path.dentry) {
        path_get(&otheru->path);
        newu->path = otheru->path;
    }
    refcount_inc(&otheru->addr->refcnt);
    smp_store_release(&newu->addr, otheru->addr);

    copy_peercred(sk, other);

    sock->state = SS_CONNECTED;
    WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
    sock_hold(newsk);
    // The embryo is seen through the peer pointer only once complete.
    smp_mb__after_atomic();
    unix_peer(sk) = newsk;
    unix_state_unlock(sk);

    spin_lock(&other->sk_receive_queue.lock);
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    return 0;

out_unlock:
    unix_state_unlock(other);
out:
    kfree_skb(skb);
    if (newsk)
        unix_release_sock(newsk, 0);
    if (other)
        sock_put(other);
    return err;
}

int unix_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
    struct sock *sk = sock->sk;
    int err = -EOPNOTSUPP;

    if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
        goto out;
    err = -EINVAL;
    if (READ_ONCE(sk->sk_state) != TCP_LISTEN)
        goto out;

    {
        struct sk_buff *skb = skb_recv_datagram(sk, (flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &err);
        if (!skb) {
            // With the receive side shut there is no error to report.
            if (err == 0)
                err = -EINVAL;
            goto out;
        }
        struct sock *tsk = skb->sk;
        skb_free_datagram(sk, skb);
        wake_up_interruptible(&unix_sk(sk)->peer_wait);

        unix_state_lock(tsk);
        newsock->state = SS_CONNECTED;
        sock_graft(tsk, newsock);
        unix_sock_inherit_flags(sock, newsock);
        unix_state_unlock(tsk);
        return 0;
    }
out:
    return err;
}

int unix_socketpair(struct socket *socka, struct socket *sockb)
{
    struct sock *ska = socka->sk, *skb = sockb->sk;

    sock_hold(ska);
    sock_hold(skb);
    unix_peer(ska) = skb;
    unix_peer(skb) = ska;
    init_peercred(ska);
    init_peercred(skb);
    ska->sk_state = TCP_ESTABLISHED;
    skb->sk_state = TCP_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
    return 0;
}

int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
    struct sockaddr_un *sunaddr = (struct sockaddr_un *)addr;
    struct sock *sk = sock->sk;
    struct sock *other;
    int err;

    if (alen < (int)sizeof(sa_family_t))
        return -EINVAL;

    if (addr->sa_family != AF_UNSPEC) {
        if (alen <= (int)offsetof(struct sockaddr_un, sun_path) || alen > (int)sizeof(*sunaddr) ||
            sunaddr->sun_family != AF_UNIX)
            return -EINVAL;
        if (unix_may_passcred(sk) && !READ_ONCE(unix_sk(sk)->addr)) {
            err = unix_autobind(sk);
            if (err)
                return err;
        }
restart:
        other = unix_find_other(sock_net(sk), sunaddr, alen, sock->type);
        if (IS_ERR(other))
            return PTR_ERR(other);

        unix_state_double_lock(sk, other);
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            goto restart;
        }
        err = -EPERM;
        if (!unix_may_send(sk, other)) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            return err;
        }
        WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
        WRITE_ONCE(other->sk_state, TCP_ESTABLISHED);
    } else {
        // Disconnect.
        other = nullptr;
        unix_state_double_lock(sk, other);
    }

    if (struct sock *old_peer = unix_peer(sk)) {
        unix_peer(sk) = other;
        if (!other)
            WRITE_ONCE(sk->sk_state, TCP_CLOSE);
        unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
        unix_state_double_unlock(sk, other);

        if (other != old_peer) {
            unix_dgram_disconnected(sk, old_peer);
            unix_state_lock(old_peer);
            if (!unix_peer(old_peer))
                WRITE_ONCE(old_peer->sk_state, TCP_CLOSE);
            unix_state_unlock(old_peer);
        }
        sock_put(old_peer);
    } else {
        unix_peer(sk) = other;
        unix_state_double_unlock(sk, other);
    }
    return 0;
}

int unix_shutdown(struct socket *sock, int mode)
{
    struct sock *sk = sock->sk;

    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    // SHUT_RD (0) -> RCV_SHUTDOWN (1), SHUT_WR (1) -> SEND_SHUTDOWN (2).
    ++mode;

    unix_state_lock(sk);
    WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | mode);
    struct sock *other = unix_peer(sk);
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);

    if (other && (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET)) {
        int peer_mode = 0;
        const struct proto *prot = READ_ONCE(other->sk_prot);

        if (prot->unhash)
            prot->unhash(other);
        if (mode & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (mode & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        WRITE_ONCE(other->sk_shutdown, other->sk_shutdown | peer_mode);
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
    }
    if (other)
        sock_put(other);
    return 0;
}

void unix_release_sock(struct sock *sk, int embrion)
{
    struct unix_sock *u = unix_sk(sk);
    struct sk_buff *skb;
    struct sock *skpair;
    struct path path;
    unsigned char state;

    unix_remove_socket(sock_net(sk), sk);
    unix_remove_bsd_socket(sk);

    unix_state_lock(sk);
    sock_orphan(sk);
    WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);
    path = u->path;
    u->path.dentry = nullptr;
    u->path.mnt = nullptr;
    state = sk->sk_state;
    WRITE_ONCE(sk->sk_state, TCP_CLOSE);
    skpair = unix_peer(sk);
    unix_peer(sk) = nullptr;
    unix_state_unlock(sk);

    if (u->oob_skb) {
        kfree_skb(u->oob_skb);
        u->oob_skb = nullptr;
    }

    wake_up_interruptible_all(&u->peer_wait);

    if (skpair) {
        if (sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) {
            unix_state_lock(skpair);
            WRITE_ONCE(skpair->sk_shutdown, SHUTDOWN_MASK);
            if (!skb_queue_empty_lockless(&sk->sk_receive_queue) || embrion)
                WRITE_ONCE(skpair->sk_err, ECONNRESET);
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            sk_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
        }
        unix_dgram_peer_wake_disconnect(sk, skpair);
        sock_put(skpair);
    }

    while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, 1);
        // A stream buffer counts as read, whatever was left in it.
        UNIXCB(skb).consumed = skb->len;
        kfree_skb(skb);
    }

    if (path.dentry)
        path_put(&path);
    sock_put(sk);

    if (READ_ONCE(unix_tot_inflight))
        unix_gc();
}

int unix_release(struct socket *sock)
{
    struct sock *sk = sock->sk;

    if (!sk)
        return 0;
    sk->sk_prot->close(sk, 0);
    unix_release_sock(sk, 0);
    sock->sk = nullptr;
    return 0;
}
