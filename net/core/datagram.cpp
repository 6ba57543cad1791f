// The receive engine of datagram-style sockets: taking or peeking the next
// packet of a queue, waiting for one, freeing after the copy, the copies
// between packets and user buffers, and the datagram poll mask.
#include <net/sock.h>
#include <norix/net.h>
#include <norix/netdevice.h>
#include <norix/highmem.h>
#include <norix/checksum.h>
#include <norix/poll.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/uio.h>
#include <norix/bug.h>

static inline int connection_based(struct sock *sk)
{
    return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// Datagram readers only care for data and errors: a wake-up for writers
// leaves them asleep.
static int receiver_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
    unsigned long bits = (unsigned long)key;
    if (bits && !(bits & (EPOLLIN | EPOLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err, long *timeo_p,
                                const struct sk_buff *skb)
{
    int error;
    DEFINE_WAIT_FUNC(wait, receiver_wake_function);

    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);

    error = sock_error(sk);
    if (error)
        goto out_err;
    if (READ_ONCE(queue->prev) != skb)
        goto out;
    if (READ_ONCE(sk->sk_shutdown) & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
        goto out_err;
    if (signal_pending(current))
        goto interrupted;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(sk_sleep(sk), &wait);
    return 0;
interrupted:
    error = sock_intr_errno(*timeo_p);
out_err:
    *err = error;
    finish_wait(sk_sleep(sk), &wait);
    return error;
out_noerr:
    *err = 0;
    error = 1;
    finish_wait(sk_sleep(sk), &wait);
    return error;
}

struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
                                          int *off, int *err, struct sk_buff **last)
{
    bool peek_at_off = false;
    struct sk_buff *skb;
    int _off = 0;

    if (unlikely((flags & MSG_PEEK) && *off >= 0)) {
        peek_at_off = true;
        _off = *off;
    }
    *last = queue->prev;
    skb_queue_walk(queue, skb)
    {
        if (flags & MSG_PEEK) {
            // A zero-length packet is returned once at offset 0 and skipped
            // by later peeks.
            if (peek_at_off && _off >= (int)skb->len && (_off || skb->peeked)) {
                _off -= skb->len;
                continue;
            }
            if (!skb->len && !skb->peeked) {
                if (skb_shared(skb)) {
                    struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
                    if (!nskb) {
                        *err = -ENOMEM;
                        return nullptr;
                    }
                    nskb->prev = skb->prev;
                    nskb->next = skb->next;
                    skb->prev->next = nskb;
                    skb->next->prev = nskb;
                    consume_skb(skb);
                    skb = nskb;
                }
                skb->peeked = 1;
            }
            refcount_inc(&skb->users);
        } else {
            __skb_unlink(skb, queue);
        }
        *off = _off;
        return skb;
    }
    return nullptr;
}

struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags, int *off,
                                        int *err, struct sk_buff **last)
{
    int error = sock_error(sk);
    if (error)
        goto no_packet;

    do {
        unsigned long cpu_flags;
        spin_lock_irqsave(&queue->lock, cpu_flags);
        struct sk_buff *skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, last);
        spin_unlock_irqrestore(&queue->lock, cpu_flags);
        if (error)
            goto no_packet;
        if (skb)
            return skb;
        // Busy polling needs a NAPI context of the socket; none is ever
        // recorded here (sk_napi_id stays below 3), so there is nothing to
        // spin on.
        break;
    } while (READ_ONCE(queue->prev) != *last);

    error = -EAGAIN;
no_packet:
    *err = error;
    return nullptr;
}

struct sk_buff *__skb_recv_datagram(struct sock *sk, struct sk_buff_head *sk_queue, unsigned int flags, int *off,
                                    int *err)
{
    struct sk_buff *skb, *last;
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    do {
        skb = __skb_try_recv_datagram(sk, sk_queue, flags, off, err, &last);
        if (skb)
            return skb;
        if (*err != -EAGAIN)
            break;
    } while (timeo && !__skb_wait_for_more_packets(sk, sk_queue, err, &timeo, last));
    return nullptr;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err)
{
    int off = 0;
    return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags, &off, err);
}

void skb_free_datagram(struct sock *sk, struct sk_buff *skb) { consume_skb(skb); }

void __skb_free_datagram_locked(struct sock *sk, struct sk_buff *skb, int len)
{
    if (!skb_unref(skb)) {
        sk_peek_offset_bwd(sk, len);
        return;
    }
    // The destructor runs under the lock, so that the receive memory is
    // uncharged there.
    bool slow = lock_sock_fast(sk);
    sk_peek_offset_bwd(sk, len);
    skb_orphan(skb);
    unlock_sock_fast(sk, slow);
    __kfree_skb(skb);
}

int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *sk_queue, struct sk_buff *skb, unsigned int flags,
                        void (*destructor)(struct sock *sk, struct sk_buff *skb))
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_lock_bh(&sk_queue->lock);
        if (skb->next) {
            __skb_unlink(skb, sk_queue);
            refcount_dec(&skb->users);
            if (destructor)
                destructor(sk, skb);
            err = 0;
        }
        spin_unlock_bh(&sk_queue->lock);
    }
    atomic_inc(&sk->sk_drops);
    return err;
}

int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags)
{
    int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);
    kfree_skb(skb);
    return err;
}

// ---- Copies ----

typedef size_t (*datagram_copy_cb)(const void *from, size_t len, void *data, struct iov_iter *to);

static size_t simple_copy_to_iter(const void *addr, size_t bytes, void *data, struct iov_iter *i)
{
    if (WARN_ON_ONCE(bytes > INT_MAX))
        return 0;
    return copy_to_iter(addr, bytes, i);
}

static int __skb_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, bool fault_short,
                               datagram_copy_cb cb, void *data)
{
    int start = skb_headlen(skb);
    int i, copy = start - offset, start_off = offset, n;
    struct sk_buff *frag_iter;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        n = (int)cb(skb->data + offset, copy, data, to);
        offset += n;
        if (n != copy)
            goto short_copy;
        if ((len -= copy) == 0)
            return 0;
    }

    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int end;
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        end = start + skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            struct page *page = skb_frag_page(frag);
            unsigned int p_off = skb_frag_off(frag) + offset - start;
            if (copy > len)
                copy = len;
            // A page above the direct map is mapped one page at a time.
            n = 0;
            while (n < copy) {
                struct page *p = page + (p_off + n) / PAGE_SIZE;
                unsigned int po = (p_off + n) % PAGE_SIZE;
                unsigned int chunk = min_t(unsigned int, copy - n, PageHighMem(p) ? PAGE_SIZE - po : copy - n);
                char *vaddr = (char *)kmap_local_page(p);
                size_t done = cb(vaddr + po, chunk, data, to);
                kunmap_local(vaddr);
                n += done;
                if (done != chunk)
                    break;
            }
            offset += n;
            if (n != copy)
                goto short_copy;
            if (!(len -= copy))
                return 0;
        }
        start = end;
    }

    skb_walk_frags(skb, frag_iter)
    {
        int end;
        WARN_ON(start > offset + len);
        end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (__skb_datagram_iter(frag_iter, offset - start, to, copy, fault_short, cb, data))
                goto fault;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
        }
        start = end;
    }
    if (!len)
        return 0;

fault:
    iov_iter_revert(to, offset - start_off);
    return -EFAULT;

short_copy:
    if (fault_short || iov_iter_count(to))
        goto fault;
    return 0;
}

int skb_copy_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len)
{
    return __skb_datagram_iter(skb, offset, to, len, false, simple_copy_to_iter, nullptr);
}

int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len)
{
    int start = skb_headlen(skb);
    int i, copy = start - offset;
    struct sk_buff *frag_iter;

    if (copy > 0) {
        if (copy > len)
            copy = len;
        if (copy_from_iter(skb->data + offset, copy, from) != (size_t)copy)
            goto fault;
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
    }

    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int end;
        const skb_frag_t *frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        end = start + skb_frag_size(frag);
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            struct page *page = skb_frag_page(frag);
            unsigned int p_off = skb_frag_off(frag) + offset - start;
            int n = 0;
            while (n < copy) {
                struct page *p = page + (p_off + n) / PAGE_SIZE;
                unsigned int po = (p_off + n) % PAGE_SIZE;
                unsigned int chunk = min_t(unsigned int, copy - n, PAGE_SIZE - po);
                char *vaddr = (char *)kmap_local_page(p);
                size_t done = copy_from_iter(vaddr + po, chunk, from);
                kunmap_local(vaddr);
                if (done != chunk)
                    goto fault;
                n += chunk;
            }
            if (!(len -= copy))
                return 0;
            offset += copy;
        }
        start = end;
    }

    skb_walk_frags(skb, frag_iter)
    {
        int end;
        WARN_ON(start > offset + len);
        end = start + frag_iter->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_copy_datagram_from_iter(frag_iter, offset - start, from, copy))
                goto fault;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
        }
        start = end;
    }
    if (!len)
        return 0;
fault:
    return -EFAULT;
}

struct csum_copy_state {
    __wsum csum;
    size_t off;
};

static size_t csum_copy_cb(const void *from, size_t len, void *data, struct iov_iter *to)
{
    auto *st = static_cast<struct csum_copy_state *>(data);
    __wsum part = csum_partial(from, len, 0);
    size_t n = copy_to_iter(from, len, to);
    if (n == len) {
        st->csum = csum_block_add(st->csum, part, st->off);
        st->off += len;
    }
    return n;
}

int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg)
{
    int chunk = skb->len - hlen;
    if (!chunk)
        return 0;

    if (msg_data_left(msg) < (size_t)chunk) {
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        if (skb_copy_datagram_msg(skb, hlen, msg, chunk))
            goto fault;
    } else {
        struct csum_copy_state st;
        st.csum = csum_partial(skb->data, hlen, skb->csum);
        st.off = hlen;
        if (__skb_datagram_iter(skb, hlen, &msg->msg_iter, chunk, true, csum_copy_cb, &st))
            goto fault;
        if (csum_fold(st.csum)) {
            iov_iter_revert(&msg->msg_iter, chunk);
            return -EINVAL;
        }
        if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
            netdev_rx_csum_fault(nullptr, skb);
    }
    return 0;
fault:
    return -EFAULT;
}

// ---- Poll ----

__poll_t datagram_poll(struct file *file, struct socket *sock, poll_table *wait)
{
    struct sock *sk = sock->sk;
    __poll_t mask;
    u8 shutdown;

    sock_poll_wait(file, sock, wait);
    mask = 0;

    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= EPOLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);

    shutdown = READ_ONCE(sk->sk_shutdown);
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    if (shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;

    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= EPOLLIN | EPOLLRDNORM;

    if (connection_based(sk)) {
        int state = READ_ONCE(sk->sk_state);
        if (state == TCP_CLOSE)
            mask |= EPOLLHUP;
        if (state == TCP_SYN_SENT)
            return mask;
    }

    if (sock_writeable(sk))
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    else
        sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
    return mask;
}
