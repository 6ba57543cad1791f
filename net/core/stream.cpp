// Waits and clean-ups shared by connection-oriented protocols: waiting for
// the connection, for send-queue space and for the close handshake, the
// write-space wake-up, EPIPE reporting and the final queue purge.
#include <net/sock.h>
#include <norix/net.h>
#include <norix/poll.h>
#include <norix/random.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/bug.h>

void sk_stream_write_space(struct sock *sk)
{
    struct socket *sock = sk->sk_socket;
    if (__sk_stream_memory_free(sk, 1) && sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sock) {
        clear_bit(SOCK_NOSPACE, &sock->flags);
        rcu_read_lock();
        struct socket_wq *wq = rcu_dereference(sk->sk_wq);
        if (skwq_has_sleeper(wq))
            __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 0, (void *)(unsigned long)(EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND));
        if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
            sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
        rcu_read_unlock();
    }
}

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    int done;

    do {
        int err = sock_error(sk);
        if (err)
            return err;
        if ((1 << sk->sk_state) & ~((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV)))
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return sock_intr_errno(*timeo_p);

        add_wait_queue(sk_sleep(sk), &wait);
        sk->sk_write_pending++;
        done = sk_wait_event(sk, timeo_p,
                             !READ_ONCE(sk->sk_err) &&
                                 !((1 << READ_ONCE(sk->sk_state)) & ~((1 << TCP_ESTABLISHED) | (1 << TCP_CLOSE_WAIT))),
                             &wait);
        remove_wait_queue(sk_sleep(sk), &wait);
        sk->sk_write_pending--;
    } while (!done);
    return done < 0 ? done : 0;
}

static bool sk_stream_closing(const struct sock *sk)
{
    return (1 << READ_ONCE(sk->sk_state)) & ((1 << TCP_FIN_WAIT1) | (1 << TCP_CLOSING) | (1 << TCP_LAST_ACK));
}

void sk_stream_wait_close(struct sock *sk, long timeout)
{
    if (timeout) {
        DEFINE_WAIT_FUNC(wait, woken_wake_function);
        add_wait_queue(sk_sleep(sk), &wait);
        do {
            if (sk_wait_event(sk, &timeout, !sk_stream_closing(sk), &wait))
                break;
        } while (!signal_pending(current) && timeout);
        remove_wait_queue(sk_sleep(sk), &wait);
    }
}

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
    int ret, err = 0;
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);

    // Refused by something other than its own buffer (the protocol's pool):
    // a short pause before trying again.
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = (long)(get_random_u32() % (HZ / 5)) + 2;

    add_wait_queue(sk_sleep(sk), &wait);
    while (1) {
        sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
            goto do_error;
        if (!*timeo_p)
            goto do_eagain;
        if (signal_pending(current))
            goto do_interrupted;
        sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
        if (sk_stream_memory_free(sk) && !vm_wait)
            break;

        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
        sk->sk_write_pending++;
        ret = sk_wait_event(sk, &current_timeo,
                            READ_ONCE(sk->sk_err) || (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) ||
                                (sk_stream_memory_free(sk) && !vm_wait),
                            &wait);
        sk->sk_write_pending--;
        if (ret < 0)
            goto do_error;

        if (vm_wait) {
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT_SOCK && (current_timeo -= vm_wait) < 0)
                current_timeo = 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
out:
    if (!sock_flag(sk, SOCK_DEAD))
        remove_wait_queue(sk_sleep(sk), &wait);
    return err;

do_error:
    err = -EPIPE;
    goto out;
do_eagain:
    // A later acknowledgement that frees space must raise a write-space
    // event for poll.
    set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
    err = -EAGAIN;
    goto out;
do_interrupted:
    err = sock_intr_errno(*timeo_p);
    goto out;
}

int sk_stream_error(struct sock *sk, int flags, int err)
{
    if (err == -EPIPE)
        err = sock_error(sk) ?: -EPIPE;
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}

void sk_stream_kill_queues(struct sock *sk)
{
    __skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_error_queue);
    WARN_ON_ONCE(!skb_queue_empty(&sk->sk_write_queue));
    sk_mem_reclaim_final(sk);
    WARN_ON_ONCE(sk->sk_wmem_queued);
}
