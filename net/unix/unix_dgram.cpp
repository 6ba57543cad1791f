// The Unix datagram data path, shared by sequenced-packet sockets once
// connected.
//
// A datagram is one buffer queued on the receiver. Without a send queue,
// flow control works on the receiver's queue: a blocking sender sleeps on
// the receiver's peer-wait queue, a non-blocking one registers its own
// socket there (the peer-wake entry) so that poll reports it writable as
// soon as the receiver makes room.
#include "af_unix_internal.h"
#include <net/scm.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/uio.h>
#include <norix/mm.h>
#include <norix/pid.h>
#include <norix/signal.h>
#include <norix/poll.h>
#include <norix/timekeeping.h>

static bool unix_peer_wait_has_sleeper(struct unix_sock *u)
{
    // Pairs with the barrier of a sender going to sleep on it.
    smp_mb();
    return waitqueue_active(&u->peer_wait);
}

int unix_dgram_peer_wake_relay(wait_queue_entry_t *q, unsigned mode, int flags, void *key)
{
    struct unix_sock *u = container_of(q, struct unix_sock, peer_wake);
    struct sock *sk = &u->sk;
    wait_queue_head_t *u_sleep;

    list_del_init(&q->entry);
    q->private_ = nullptr;

    // Relay the wake-up to the sender's own waiters, if it still has any.
    if (sk->sk_wq_raw) {
        u_sleep = sk_sleep(sk);
        wake_up_interruptible_poll(u_sleep, key_to_poll(key));
    }
    return 0;
}

static int unix_dgram_peer_wake_connect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);
    int rc = 0;

    spin_lock(&u_other->peer_wait.lock);
    if (!u->peer_wake.private_) {
        u->peer_wake.private_ = other;
        __add_wait_queue(&u_other->peer_wait, &u->peer_wake);
        rc = 1;
    }
    spin_unlock(&u_other->peer_wait.lock);
    return rc;
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
    struct unix_sock *u = unix_sk(sk), *u_other = unix_sk(other);

    spin_lock(&u_other->peer_wait.lock);
    if (u->peer_wake.private_ == other) {
        __remove_wait_queue(&u_other->peer_wait, &u->peer_wake);
        u->peer_wake.private_ = nullptr;
    }
    spin_unlock(&u_other->peer_wait.lock);
}

void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other)
{
    unix_dgram_peer_wake_disconnect(sk, other);
    if (sk->sk_wq_raw)
        wake_up_interruptible_poll(sk_sleep(sk), EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
}

// 1 when the sender must wait: the receiver is alive and its queue full.
static int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other)
{
    int connected = unix_dgram_peer_wake_connect(sk, other);

    // Tested after the registration, so that a receiver making room
    // meanwhile still wakes this sender.
    if (unix_recvq_full_lockless_dgram(other) && !sock_flag(other, SOCK_DEAD))
        return 1;
    if (connected)
        unix_dgram_peer_wake_disconnect(sk, other);
    return 0;
}

void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
    if (!skb_queue_empty(&sk->sk_receive_queue)) {
        skb_queue_purge(&sk->sk_receive_queue);
        wake_up_interruptible_all(&unix_sk(sk)->peer_wait);

        // The old peer still points here: it learns that its messages
        // were dropped.
        if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
            WRITE_ONCE(other->sk_err, ECONNRESET);
            sk_error_report(other);
        }
    }
}

long unix_wait_for_peer(struct sock *other, long timeo)
{
    struct unix_sock *u = unix_sk(other);
    DEFINE_WAIT(wait);

    prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
                 unix_recvq_full_lockless_dgram(other);
    unix_state_unlock(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wait, &wait);
    return timeo;
}

// Up to 16,128 bytes linear, the rest in page fragments.
static constexpr size_t UNIX_DGRAM_HEAD_MAX = 16128;
static constexpr size_t UNIX_DGRAM_FRAGS_MAX = 69632;

int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sockaddr_un *sunaddr = (struct sockaddr_un *)msg->msg_name;
    struct sock *sk = sock->sk, *other = nullptr;
    struct unix_sock *u = unix_sk(sk);
    struct scm_cookie scm;
    struct sk_buff *skb;
    int data_len = 0;
    int sk_locked;
    long timeo;
    int err;

    wait_for_unix_gc();
    err = unix_scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    err = -EOPNOTSUPP;
    if (msg->msg_flags & MSG_OOB)
        goto out;

    if (msg->msg_namelen) {
        err = -EINVAL;
        if (msg->msg_namelen <= (int)offsetof(struct sockaddr_un, sun_path) ||
            msg->msg_namelen > (int)sizeof(struct sockaddr_un) || sunaddr->sun_family != AF_UNIX)
            goto out;
    } else {
        sunaddr = nullptr;
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }

    if (unix_may_passcred(sk) && !READ_ONCE(u->addr)) {
        err = unix_autobind(sk);
        if (err)
            goto out;
    }

    err = -EMSGSIZE;
    if (len > (size_t)READ_ONCE(sk->sk_sndbuf) - 32)
        goto out;

    if (len > UNIX_DGRAM_HEAD_MAX)
        data_len = min_t(size_t, len - UNIX_DGRAM_HEAD_MAX, UNIX_DGRAM_FRAGS_MAX);
    data_len = PAGE_ALIGN(data_len);
    if ((size_t)data_len > len)
        data_len = len;

    skb = sock_alloc_send_pskb(sk, len - data_len, data_len, msg->msg_flags & MSG_DONTWAIT, &err,
                               3);
    if (!skb)
        goto out;

    err = unix_scm_attach(&scm, skb, true);
    if (err < 0)
        goto out_free;

    skb_put(skb, len - data_len);
    skb->data_len = data_len;
    skb->len = len;
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, len);
    if (err)
        goto out_free;

    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);

restart:
    if (!other) {
        err = -ECONNRESET;
        if (!sunaddr)
            goto out_free;
        other = unix_find_other(sock_net(sk), sunaddr, msg->msg_namelen, sk->sk_type);
        if (IS_ERR(other)) {
            err = PTR_ERR(other);
            other = nullptr;
            goto out_free;
        }
    }

    // Socket filters cannot be attached yet: nothing drops the message here.

    sk_locked = 0;
    unix_state_lock(other);
restart_locked:
    err = -EPERM;
    if (!unix_may_send(sk, other))
        goto out_unlock;

    if (unlikely(sock_flag(other, SOCK_DEAD))) {
        // The receiver went away after the lookup.
        unix_state_unlock(other);
        sock_put(other);

        if (!sk_locked)
            unix_state_lock(sk);

        err = 0;
        if (sk->sk_type == SOCK_SEQPACKET) {
            // A sequenced-packet peer is never looked up again.
            err = -EPIPE;
        } else if (unix_peer(sk) == other) {
            unix_peer(sk) = nullptr;
            unix_dgram_peer_wake_disconnect_wakeup(sk, other);
            WRITE_ONCE(sk->sk_state, TCP_CLOSE);
            unix_state_unlock(sk);

            unix_dgram_disconnected(sk, other);
            sock_put(other);
            err = -ECONNREFUSED;
            goto out_free_nolock;
        }
        unix_state_unlock(sk);
        other = nullptr;
        if (err)
            goto out_free;
        goto restart;
    }

    err = -EPIPE;
    if (other->sk_shutdown & RCV_SHUTDOWN)
        goto out_unlock;

    // The queue limit holds only for senders the receiver is not
    // connected back to.
    if (other != sk && unlikely(unix_peer(other) != sk && unix_recvq_full_lockless_dgram(other))) {
        if (timeo) {
            timeo = unix_wait_for_peer(other, timeo);
            err = sock_intr_errno(timeo);
            if (signal_pending(current))
                goto out_free;
            goto restart;
        }

        if (!sk_locked) {
            unix_state_unlock(other);
            unix_state_double_lock(sk, other);
        }
        if (unix_peer(sk) != other || unix_dgram_peer_wake_me(sk, other)) {
            err = -EAGAIN;
            sk_locked = 1;
            goto out_unlock;
        }
        if (!sk_locked) {
            sk_locked = 1;
            goto restart_locked;
        }
    }

    if (unlikely(sk_locked))
        unix_state_unlock(sk);

    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->tstamp = ktime_get_real();
    unix_maybe_add_creds(skb, sk, other);
    unix_scm_stat_add(other, skb);
    skb_queue_tail(&other->sk_receive_queue, skb);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    scm_destroy(&scm);
    return len;

out_unlock:
    if (sk_locked)
        unix_state_unlock(sk);
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&scm);
    return err;
out_free_nolock:
    kfree_skb(skb);
    scm_destroy(&scm);
    return err;
}

int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;

    int err = sock_error(sk);
    if (err)
        return err;
    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
        return -ENOTCONN;
    if (msg->msg_namelen)
        msg->msg_namelen = 0;
    return unix_dgram_sendmsg(sock, msg, len);
}

static int __unix_dgram_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags)
{
    struct scm_cookie scm;
    struct socket *sock = sk->sk_socket;
    struct unix_sock *u = unix_sk(sk);
    struct sk_buff *skb, *last;
    long timeo;
    int skip;
    int err;

    err = -EOPNOTSUPP;
    if (flags & MSG_OOB)
        goto out;

    timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);

    do {
        mutex_lock(&u->iolock);
        skip = sk_peek_offset(sk, flags);
        skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, flags, &skip, &err, &last);
        if (skb) {
            if (!(flags & MSG_PEEK))
                unix_scm_stat_del(sk, skb);
            break;
        }
        mutex_unlock(&u->iolock);
        if (err != -EAGAIN)
            break;
    } while (timeo && !__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, &err, &timeo, last));

    if (!skb) {
        unix_state_lock(sk);
        // A sequenced-packet socket at end of file reads 0.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        unix_state_unlock(sk);
        goto out;
    }

    if (unix_peer_wait_has_sleeper(u))
        wake_up_interruptible_sync_poll(&u->peer_wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);

    if (msg->msg_name)
        unix_copy_addr(msg, skb->sk);

    if (size > skb->len - skip)
        size = skb->len - skip;
    else if (size < skb->len - skip)
        msg->msg_flags |= MSG_TRUNC;

    err = skb_copy_datagram_msg(skb, skip, msg, size);
    if (err)
        goto out_free;

    if (sock_flag(sk, SOCK_RCVTSTAMP))
        __sock_recv_timestamp(msg, sk, skb);

    memset(&scm, 0, sizeof(scm));
    scm.pid = get_pid(UNIXCB(skb).pid);
    scm.creds.uid = UNIXCB(skb).uid;
    scm.creds.gid = UNIXCB(skb).gid;
    scm.creds.pid = pid_vnr(UNIXCB(skb).pid);

    if (!(flags & MSG_PEEK)) {
        if (UNIXCB(skb).fp)
            unix_detach_fds(&scm, skb);
        sk_peek_offset_bwd(sk, skb->len);
    } else {
        sk_peek_offset_fwd(sk, size);
        if (UNIXCB(skb).fp) {
            scm.fp = scm_fp_dup(UNIXCB(skb).fp);
            // See the stream peek: a running collection finishes first.
            spin_lock(&unix_gc_lock);
            spin_unlock(&unix_gc_lock);
        }
    }
    err = (flags & MSG_TRUNC) ? skb->len - skip : size;
    unix_scm_recv(sock, msg, &scm, flags);

out_free:
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->iolock);
out:
    return err;
}

int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    return __unix_dgram_recvmsg(sock->sk, msg, size, flags);
}

int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct sock *sk = sock->sk;

    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(sock, msg, size, flags);
}

__poll_t unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk, *other;
    unsigned int writable;
    unsigned char state;
    __poll_t mask;
    u8 shutdown;

    sock_poll_wait(file, sock, wait);
    mask = 0;
    shutdown = READ_ONCE(sk->sk_shutdown);
    state = READ_ONCE(sk->sk_state);

    if (READ_ONCE(sk->sk_err) || !skb_queue_empty_lockless(&sk->sk_error_queue))
        mask |= EPOLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    if (shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;
    if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (sk->sk_type == SOCK_SEQPACKET && state == TCP_CLOSE)
        mask |= EPOLLHUP;

    if (!(poll_requested_events(wait) & (EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT)))
        return mask;

    writable = unix_writable_now(sk, state);
    if (writable) {
        unix_state_lock(sk);
        other = unix_peer(sk);
        if (other && unix_peer(other) != sk && unix_recvq_full_lockless_dgram(other) &&
            unix_dgram_peer_wake_me(sk, other))
            writable = 0;
        unix_state_unlock(sk);
    }

    if (writable)
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    else
        sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
    return mask;
}
