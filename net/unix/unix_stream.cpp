// The Unix stream data path, and what every Unix receive delivers as
// control messages.
//
// A stream has no send queue: each buffer is charged to the sender and
// queued straight on the receiver, so the receiver's queue is bounded by the
// sender's send buffer. An out-of-band byte travels in a buffer of its own,
// linked in the queue at the mark and remembered in the receiver's oob_skb.
#include "af_unix_internal.h"
#include <net/scm.h>
#include <norix/cred.h>
#include <norix/file.h>
#include <norix/pid.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/uio.h>
#include <norix/fcntl.h>
#include <norix/pipe_fs_i.h>
#include <norix/splice.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/pid.h>
#include <norix/signal.h>
#include <norix/poll.h>

// A linear head of 3,840 bytes plus 32 KiB of page fragments.
static constexpr int UNIX_SKB_FRAGS_SZ = 32768;
// Page fragments of up to eight pages.
static constexpr int UNIX_FRAG_ORDER = 3;
static constexpr int SKB_MAX_HEAD_UNIX = 3840;

void unix_maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other)
{
    if (UNIXCB(skb).pid)
        return;
    // An embryo has no file socket yet: it may still become one that asks.
    if (unix_may_passcred(sk) || unix_may_passcred(other) || !other->sk_socket) {
        UNIXCB(skb).pid = get_pid(task_tgid(current));
        UNIXCB(skb).uid = current_uid();
        UNIXCB(skb).gid = current_gid();
    }
}

static void unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb)
{
    UNIXCB(skb).pid = get_pid(scm->pid);
    UNIXCB(skb).uid = scm->creds.uid;
    UNIXCB(skb).gid = scm->creds.gid;
    UNIXCB(skb).fp = nullptr;
    skb->destructor = unix_destruct_scm;
}

// Attaches the cookie to a buffer about to be sent; fds says whether this
// buffer is the one that carries the descriptors.
int unix_scm_attach(struct scm_cookie *scm, struct sk_buff *skb, bool fds)
{
    unix_scm_to_skb(scm, skb);
    if (fds && scm->fp)
        return unix_attach_fds(scm, skb);
    return 0;
}

// The send cookie: no claimed sender and no ids until a control message
// names them.
int unix_scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm)
{
    memset(scm, 0, sizeof(*scm));
    scm->creds.uid = INVALID_UID;
    scm->creds.gid = INVALID_GID;
    if (msg->msg_controllen <= 0)
        return 0;
    return __scm_send(sock, msg, scm);
}

// A pid descriptor for the sender, as SO_PASSPIDFD asks: the descriptor
// number, or the error when none could be made.
static void unix_scm_pidfd_recv(struct msghdr *msg, struct scm_cookie *scm)
{
    if (msg->msg_controllen < sizeof(struct cmsghdr) + sizeof(int)) {
        msg->msg_flags |= MSG_CTRUNC;
        return;
    }
    if (!scm->pid)
        return;
    struct file *pidfd_file = nullptr;
    int pidfd = pidfd_prepare(scm->pid, 0, &pidfd_file);
    if (put_cmsg(msg, SOL_SOCKET, SCM_PIDFD, sizeof(int), &pidfd)) {
        if (pidfd_file) {
            put_unused_fd(pidfd);
            fput(pidfd_file);
        }
        return;
    }
    if (pidfd_file)
        fd_install(pidfd, pidfd_file);
}

static bool unix_skb_scm_eq(struct sk_buff *skb, struct scm_cookie *scm)
{
    return UNIXCB(skb).pid == scm->pid && uid_eq(UNIXCB(skb).uid, scm->creds.uid) &&
           gid_eq(UNIXCB(skb).gid, scm->creds.gid);
}

// Descriptors carried by buffers queued to a socket.
void unix_scm_stat_add(struct sock *sk, struct sk_buff *skb)
{
    if (struct scm_fp_list *fp = UNIXCB(skb).fp)
        atomic_add(fp->count, &unix_sk(sk)->scm_stat.nr_fds);
}

void unix_scm_stat_del(struct sock *sk, struct sk_buff *skb)
{
    if (struct scm_fp_list *fp = UNIXCB(skb).fp)
        atomic_sub(fp->count, &unix_sk(sk)->scm_stat.nr_fds);
}

void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
    struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);

    if (addr) {
        msg->msg_namelen = addr->len;
        memcpy(msg->msg_name, addr->name, addr->len);
    }
}

void unix_scm_recv(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
    if (!msg->msg_control) {
        if (test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags) || scm->fp)
            msg->msg_flags |= MSG_CTRUNC;
        scm_destroy(scm);
        return;
    }

    if (test_bit(SOCK_PASSCRED, &sock->flags)) {
        struct user_namespace *current_ns = current_user_ns();
        struct ucred ucreds = {
            .pid = (u32)scm->creds.pid,
            .uid = from_kuid_munged(current_ns, scm->creds.uid),
            .gid = from_kgid_munged(current_ns, scm->creds.gid),
        };
        put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucreds), &ucreds);
    }
    if (scm->fp)
        scm_detach_fds(msg, scm);
    if (test_bit(SOCK_PASSPIDFD, &sock->flags))
        unix_scm_pidfd_recv(msg, scm);
    scm_destroy(scm);
}

static void unix_collect_creds(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->pid = get_pid(UNIXCB(skb).pid);
    scm->creds.uid = UNIXCB(skb).uid;
    scm->creds.gid = UNIXCB(skb).gid;
    scm->creds.pid = pid_vnr(UNIXCB(skb).pid);
}

static int queue_oob(struct socket *sock, struct msghdr *msg, struct sock *other, struct scm_cookie *scm,
                     bool fds_sent)
{
    struct unix_sock *ousk = unix_sk(other);
    int err = 0;

    struct sk_buff *skb = sock_alloc_send_skb(sock->sk, 1, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    err = unix_scm_attach(scm, skb, !fds_sent);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    skb_put(skb, 1);
    err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, 1);
    if (err) {
        kfree_skb(skb);
        return err;
    }

    unix_state_lock(other);
    if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
        unix_state_unlock(other);
        kfree_skb(skb);
        return -EPIPE;
    }
    unix_maybe_add_creds(skb, sock->sk, other);
    skb_get(skb);
    unix_scm_stat_add(other, skb);

    spin_lock(&other->sk_receive_queue.lock);
    // The earlier byte, if any, becomes ordinary data.
    if (ousk->oob_skb)
        consume_skb(ousk->oob_skb);
    WRITE_ONCE(ousk->oob_skb, skb);
    __skb_queue_tail(&other->sk_receive_queue, skb);
    spin_unlock(&other->sk_receive_queue.lock);

    sk_send_sigurg(other);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    return err;
}

int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len)
{
    struct sock *sk = sock->sk;
    struct sock *other = nullptr;
    struct scm_cookie scm;
    bool fds_sent = false;
    int err;
    size_t sent = 0;

    wait_for_unix_gc();
    err = unix_scm_send(sock, msg, &scm);
    if (err < 0)
        return err;

    if (msg->msg_flags & MSG_OOB) {
        err = -EOPNOTSUPP;
        if (len == 0)
            goto out_err;
        // The last byte is held back and goes out of band.
        len--;
    }

    if (msg->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;

    if (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < len) {
        int size = len - sent;
        // Two buffers at least fit the send budget.
        size = min_t(int, size, (READ_ONCE(sk->sk_sndbuf) >> 1) - 64);
        size = min_t(int, size, SKB_MAX_HEAD_UNIX + UNIX_SKB_FRAGS_SZ);
        int data_len = max_t(int, 0, size - SKB_MAX_HEAD_UNIX);
        data_len = min_t(int, size, PAGE_ALIGN(data_len));

        struct sk_buff *skb = sock_alloc_send_pskb(sk, size - data_len, data_len, msg->msg_flags & MSG_DONTWAIT,
                                                   &err, UNIX_FRAG_ORDER);
        if (!skb)
            goto out_err;

        err = unix_scm_attach(&scm, skb, !fds_sent);
        if (err < 0) {
            kfree_skb(skb);
            goto out_err;
        }
        fds_sent = true;

        skb_put(skb, size - data_len);
        skb->data_len = data_len;
        skb->len = size;
        err = skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, size);
        if (err) {
            kfree_skb(skb);
            goto out_err;
        }

        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            unix_state_unlock(other);
            kfree_skb(skb);
            goto pipe_err;
        }
        unix_maybe_add_creds(skb, sk, other);
        unix_scm_stat_add(other, skb);
        skb_queue_tail(&other->sk_receive_queue, skb);
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sent += size;
    }

    if (msg->msg_flags & MSG_OOB) {
        err = queue_oob(sock, msg, other, &scm, fds_sent);
        if (err)
            goto out_err;
        sent++;
    }

    scm_destroy(&scm);
    return sent;

pipe_err:
    if (!sent && !(msg->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&scm);
    return sent ? (int)sent : err;
}

struct unix_stream_read_state {
    int (*recv_actor)(struct sk_buff *, int, int, struct unix_stream_read_state *);
    struct socket *socket;
    struct msghdr *msg;
    struct pipe_inode_info *pipe;
    size_t size;
    int flags;
    unsigned int splice_flags;
};

static int unix_stream_recv_urg(struct unix_stream_read_state *state)
{
    struct socket *sock = state->socket;
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    int chunk = 1;

    mutex_lock(&u->iolock);
    unix_state_lock(sk);
    spin_lock(&sk->sk_receive_queue.lock);

    if (sock_flag(sk, SOCK_URGINLINE) || !u->oob_skb) {
        spin_unlock(&sk->sk_receive_queue.lock);
        unix_state_unlock(sk);
        mutex_unlock(&u->iolock);
        return -EINVAL;
    }

    struct sk_buff *oob_skb = u->oob_skb;
    if (!(state->flags & MSG_PEEK))
        WRITE_ONCE(u->oob_skb, nullptr);
    else
        skb_get(oob_skb);

    spin_unlock(&sk->sk_receive_queue.lock);
    unix_state_unlock(sk);

    chunk = state->recv_actor(oob_skb, 0, chunk, state);
    // The emptied buffer stays queued at the mark until a normal read
    // reaches it.
    if (!(state->flags & MSG_PEEK))
        UNIXCB(oob_skb).consumed += 1;
    consume_skb(oob_skb);
    mutex_unlock(&u->iolock);

    if (chunk < 0)
        return -EFAULT;
    state->msg->msg_flags |= MSG_OOB;
    return 1;
}

// The out-of-band rules for the buffer at the head of a read. Called with
// the state lock held; returns the buffer to read from, or none.
static struct sk_buff *manage_oob(struct sk_buff *skb, struct sock *sk, int flags, int copied)
{
    struct unix_sock *u = unix_sk(sk);

    if (!unix_skb_len(skb)) {
        struct sk_buff *unlinked = nullptr;
        spin_lock(&sk->sk_receive_queue.lock);
        if (copied && (!u->oob_skb || skb == u->oob_skb)) {
            skb = nullptr;
        } else if (flags & MSG_PEEK) {
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
        } else {
            unlinked = skb;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            __skb_unlink(unlinked, &sk->sk_receive_queue);
        }
        spin_unlock(&sk->sk_receive_queue.lock);
        consume_skb(unlinked);
        return skb;
    }

    spin_lock(&sk->sk_receive_queue.lock);
    if (skb != u->oob_skb) {
        spin_unlock(&sk->sk_receive_queue.lock);
        return skb;
    }
    if (copied) {
        skb = nullptr;
    } else if (!(flags & MSG_PEEK)) {
        if (sock_flag(sk, SOCK_URGINLINE)) {
            WRITE_ONCE(u->oob_skb, nullptr);
            consume_skb(skb);
        } else {
            // The out-of-band byte is not part of the stream.
            __skb_unlink(skb, &sk->sk_receive_queue);
            WRITE_ONCE(u->oob_skb, nullptr);
            struct sk_buff *unlinked = skb;
            skb = skb_peek(&sk->sk_receive_queue);
            spin_unlock(&sk->sk_receive_queue.lock);
            consume_skb(unlinked);
            consume_skb(unlinked);
            return skb;
        }
    } else if (!sock_flag(sk, SOCK_URGINLINE)) {
        skb = skb_peek_next(skb, &sk->sk_receive_queue);
    }
    spin_unlock(&sk->sk_receive_queue.lock);
    return skb;
}

static long unix_stream_data_wait(struct sock *sk, long timeo, struct sk_buff *last, unsigned int last_len,
                                  bool freezable)
{
    unsigned int state = TASK_INTERRUPTIBLE | (freezable ? TASK_FREEZABLE : 0);
    DEFINE_WAIT(wait);

    unix_state_lock(sk);
    for (;;) {
        prepare_to_wait(sk_sleep(sk), &wait, state);
        struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
        if (tail != last || (tail && tail->len != last_len) || sk->sk_err ||
            (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current) || !timeo)
            break;
        sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD))
            break;
        sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
    }
    finish_wait(sk_sleep(sk), &wait);
    unix_state_unlock(sk);
    return timeo;
}

static int unix_stream_read_generic(struct unix_stream_read_state *state, bool freezable)
{
    struct scm_cookie scm;
    struct socket *sock = state->socket;
    struct sock *sk = sock->sk;
    struct unix_sock *u = unix_sk(sk);
    int copied = 0;
    int flags = state->flags;
    int noblock = flags & MSG_DONTWAIT;
    bool check_creds = false;
    int target;
    int err = 0;
    long timeo;
    int skip;
    size_t size = state->size;
    unsigned int last_len;

    if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
        return -EINVAL;
    if (flags & MSG_OOB)
        return unix_stream_recv_urg(state);

    target = sock_rcvlowat(sk, flags & MSG_WAITALL, size);
    timeo = sock_rcvtimeo(sk, noblock);
    memset(&scm, 0, sizeof(scm));

    mutex_lock(&u->iolock);
    skip = max(sk_peek_offset(sk, flags), 0);

    do {
        struct sk_buff *skb, *last;
        int chunk;

redo:
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            goto unlock;
        }
        last = skb = skb_peek(&sk->sk_receive_queue);
        last_len = last ? last->len : 0;

again:
        if (skb) {
            skb = manage_oob(skb, sk, flags, copied);
            if (!skb && copied) {
                unix_state_unlock(sk);
                break;
            }
        }
        if (!skb) {
            if (copied >= target)
                goto unlock;
            err = sock_error(sk);
            if (err)
                goto unlock;
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                goto unlock;
            unix_state_unlock(sk);
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            mutex_unlock(&u->iolock);
            timeo = unix_stream_data_wait(sk, timeo, last, last_len, freezable);
            if (signal_pending(current)) {
                err = sock_intr_errno(timeo);
                scm_destroy(&scm);
                goto out;
            }
            mutex_lock(&u->iolock);
            goto redo;
unlock:
            unix_state_unlock(sk);
            break;
        }

        while (skip >= (int)unix_skb_len(skb)) {
            skip -= unix_skb_len(skb);
            last = skb;
            last_len = skb->len;
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            if (!skb)
                goto again;
        }

        unix_state_unlock(sk);

        if (check_creds) {
            // Data of different senders never share one read.
            if (!unix_skb_scm_eq(skb, &scm))
                break;
        } else if (test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags)) {
            unix_collect_creds(&scm, skb);
            check_creds = true;
        }

        if (state->msg && state->msg->msg_name)
            unix_copy_addr(state->msg, skb->sk);

        chunk = min_t(unsigned int, unix_skb_len(skb) - skip, size);
        skb_get(skb);
        chunk = state->recv_actor(skb, skip, chunk, state);
        bool drop_skb = !unix_skb_len(skb);
        // The buffer may have been consumed by a concurrent reader.
        consume_skb(skb);
        if (chunk < 0) {
            if (copied == 0)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= chunk;

        if (drop_skb) {
            err = 0;
            break;
        }

        if (!(flags & MSG_PEEK)) {
            UNIXCB(skb).consumed += chunk;
            sk_peek_offset_bwd(sk, chunk);
            if (UNIXCB(skb).fp) {
                unix_scm_stat_del(sk, skb);
                unix_detach_fds(&scm, skb);
            }
            if (unix_skb_len(skb))
                break;
            skb_unlink(skb, &sk->sk_receive_queue);
            consume_skb(skb);
            if (scm.fp)
                break;
        } else {
            // A peek hands out copies of the descriptors; a collection in
            // progress must finish before they can reach a table.
            if (UNIXCB(skb).fp) {
                scm.fp = scm_fp_dup(UNIXCB(skb).fp);
                spin_lock(&unix_gc_lock);
                spin_unlock(&unix_gc_lock);
            }
            sk_peek_offset_fwd(sk, chunk);
            if (UNIXCB(skb).fp)
                break;
            skip = 0;
            last = skb;
            last_len = skb->len;
            unix_state_lock(sk);
            skb = skb_peek_next(skb, &sk->sk_receive_queue);
            if (skb)
                goto again;
            unix_state_unlock(sk);
            break;
        }
    } while (size);

    mutex_unlock(&u->iolock);
    if (state->msg)
        unix_scm_recv(sock, state->msg, &scm, flags);
    else
        scm_destroy(&scm);
out:
    return copied ? copied : err;
}

static int unix_stream_read_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
    int ret = skb_copy_datagram_msg(skb, UNIXCB(skb).consumed + skip, state->msg, chunk);
    return ret ?: chunk;
}

int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
    struct unix_stream_read_state state = {
        .recv_actor = unix_stream_read_actor,
        .socket = sock,
        .msg = msg,
        .pipe = nullptr,
        .size = size,
        .flags = flags,
        .splice_flags = 0,
    };
    return unix_stream_read_generic(&state, true);
}

// Into the pipe a page at a time; the caller holds the pipe's lock.
static int unix_stream_splice_actor(struct sk_buff *skb, int skip, int chunk, struct unix_stream_read_state *state)
{
    int done = 0;

    while (done < chunk) {
        unsigned int n = min_t(unsigned int, chunk - done, PAGE_SIZE);
        struct page *page = alloc_page(GFP_KERNEL);
        if (!page)
            return done ?: -ENOMEM;
        if (skb_copy_bits(skb, UNIXCB(skb).consumed + skip + done, page_address(page), n)) {
            __free_page(page);
            return done ?: -EFAULT;
        }
        struct pipe_buffer buf = { .page = page, .offset = 0, .len = n, .ops = &default_pipe_buf_ops };
        ssize_t ret = add_to_pipe(state->pipe, &buf);
        if (ret < 0)
            return done ?: (int)ret;
        done += n;
    }
    return done;
}

ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
                                unsigned int flags)
{
    if (unlikely(*ppos))
        return -ESPIPE;

    struct unix_stream_read_state state = {
        .recv_actor = unix_stream_splice_actor,
        .socket = sock,
        .msg = nullptr,
        .pipe = pipe,
        .size = size,
        .flags = ((sock->file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK)) ? MSG_DONTWAIT : 0,
        .splice_flags = flags,
    };
    return unix_stream_read_generic(&state, false);
}

__poll_t unix_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    unsigned char state;
    __poll_t mask;
    u8 shutdown;

    sock_poll_wait(file, sock, wait);
    mask = 0;
    shutdown = READ_ONCE(sk->sk_shutdown);
    state = READ_ONCE(sk->sk_state);

    if (READ_ONCE(sk->sk_err))
        mask |= EPOLLERR;
    if (shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (READ_ONCE(unix_sk(sk)->oob_skb))
        mask |= EPOLLPRI;
    if ((sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET) && state == TCP_CLOSE)
        mask |= EPOLLHUP;
    if (unix_writable_now(sk, state))
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    return mask;
}
