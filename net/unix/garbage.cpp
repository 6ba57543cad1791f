// Descriptors in flight over Unix sockets, and the collector of the
// socket cycles they can form.
//
// A socket is in flight while a reference to its file sits in a buffer
// queued on some Unix socket. When every reference to a socket's file is in
// flight, only other queued buffers keep it alive; if those buffers in turn
// sit on sockets that are themselves only referenced from flight, the whole
// set is unreachable. The collector finds such sets by subtracting the
// references the candidates hold on each other: whatever still counts a
// reference from outside is reachable, and so is everything reachable from it.
#include <net/af_unix.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/net.h>
#include <norix/sched/signal.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <net/scm.h>

DEFINE_SPINLOCK(unix_gc_lock);
static LIST_HEAD(gc_inflight_list);
static LIST_HEAD(gc_candidates);
unsigned int unix_tot_inflight;
static bool gc_in_progress;
static DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

// Past this many sockets in flight a sender collects before sending, which
// bounds what unreachable cycles can pin between releases.
static constexpr unsigned int UNIX_INFLIGHT_TRIGGER_GC = 16000;

struct unix_sock *unix_get_socket(struct file *filp)
{
    struct inode *inode = file_inode(filp);

    if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FMODE_PATH))
        return nullptr;
    struct socket *sock = SOCKET_I(inode);
    struct sock *sk = sock->sk;
    if (!sk || !sock->ops || sock->ops->family != PF_UNIX)
        return nullptr;
    return unix_sk(sk);
}

void unix_inflight(struct user_struct *user, struct file *fp)
{
    guard<spinlock_t> g(&unix_gc_lock);
    if (struct unix_sock *u = unix_get_socket(fp)) {
        if (!u->inflight++) {
            BUG_ON(!list_empty(&u->link));
            list_add_tail(&u->link, &gc_inflight_list);
        }
        WRITE_ONCE(unix_tot_inflight, unix_tot_inflight + 1);
    }
    WRITE_ONCE(user->unix_inflight, user->unix_inflight + 1);
}

void unix_notinflight(struct user_struct *user, struct file *fp)
{
    guard<spinlock_t> g(&unix_gc_lock);
    if (struct unix_sock *u = unix_get_socket(fp)) {
        BUG_ON(!u->inflight);
        BUG_ON(list_empty(&u->link));
        if (!--u->inflight)
            list_del_init(&u->link);
        WRITE_ONCE(unix_tot_inflight, unix_tot_inflight - 1);
    }
    WRITE_ONCE(user->unix_inflight, user->unix_inflight - 1);
}

// The limit is checked before this message's descriptors are counted, so a
// user may pass it by the descriptors of one message.
static bool too_many_unix_fds(struct user_struct *user)
{
    if (READ_ONCE(user->unix_inflight) > rlimit(RLIMIT_NOFILE))
        return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
    return false;
}

int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    if (too_many_unix_fds(scm->fp->user))
        return -ETOOMANYREFS;
    // The buffer keeps its own copy: the sender's list is released when the
    // send returns, whatever became of the buffer.
    struct scm_fp_list *fpl = scm_fp_dup(scm->fp);
    if (!fpl)
        return -ENOMEM;
    UNIXCB(skb).fp = fpl;
    for (int i = fpl->count - 1; i >= 0; i--)
        unix_inflight(fpl->user, fpl->fp[i]);
    return 0;
}

void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
    scm->fp = UNIXCB(skb).fp;
    UNIXCB(skb).fp = nullptr;
    for (int i = scm->fp->count - 1; i >= 0; i--)
        unix_notinflight(scm->fp->user, scm->fp->fp[i]);
}

void unix_destruct_scm(struct sk_buff *skb)
{
    struct scm_cookie scm = {};

    scm.pid = UNIXCB(skb).pid;
    UNIXCB(skb).pid = nullptr;
    if (UNIXCB(skb).fp)
        unix_detach_fds(&scm, skb);
    scm_destroy(&scm);
    sock_wfree(skb);
}

// Kept apart from unix_destruct_scm only so that the collector can tell
// buffers that io_uring owns from the family's own.
void io_uring_destruct_scm(struct sk_buff *skb)
{
    unix_destruct_scm(skb);
}

using gc_action = void (*)(struct unix_sock *);

static void scan_inflight(struct unix_sock *x, gc_action func, struct sk_buff_head *hitlist)
{
    struct sk_buff *skb, *next;

    spin_lock(&x->sk.sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk.sk_receive_queue, skb, next) {
        struct scm_fp_list *fpl = UNIXCB(skb).fp;
        if (!fpl)
            continue;
        bool hit = false;
        for (int i = 0; i < fpl->count; i++) {
            struct unix_sock *u = unix_get_socket(fpl->fp[i]);
            // Sockets queued after the collection began are no candidates.
            if (u && test_bit(UNIX_GC_CANDIDATE, &u->gc_flags)) {
                hit = true;
                func(u);
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->sk.sk_receive_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
    spin_unlock(&x->sk.sk_receive_queue.lock);
}

// A listener's queue holds connection buffers owned by embryos; the
// descriptors sent over a not yet accepted connection sit on the embryo.
static void scan_children(struct unix_sock *x, gc_action func, struct sk_buff_head *hitlist)
{
    if (x->sk.sk_state != TCP_LISTEN) {
        scan_inflight(x, func, hitlist);
        return;
    }

    LIST_HEAD(embryos);
    struct sk_buff *skb, *next;
    spin_lock(&x->sk.sk_receive_queue.lock);
    skb_queue_walk_safe(&x->sk.sk_receive_queue, skb, next) {
        struct unix_sock *u = unix_sk(skb->sk);
        BUG_ON(!list_empty(&u->link));
        list_add_tail(&u->link, &embryos);
    }
    spin_unlock(&x->sk.sk_receive_queue.lock);

    while (!list_empty(&embryos)) {
        struct unix_sock *u = list_first_entry(&embryos, struct unix_sock, link);
        scan_inflight(u, func, hitlist);
        list_del_init(&u->link);
    }
}

static void dec_inflight(struct unix_sock *usk) { usk->inflight--; }

static void inc_inflight(struct unix_sock *usk) { usk->inflight++; }

static void inc_inflight_move_tail(struct unix_sock *u)
{
    u->inflight++;
    // Still unrestored: visit it again from the tail, now that a reachable
    // socket was found to hold it.
    if (test_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags))
        list_move_tail(&u->link, &gc_candidates);
}

void unix_gc(void)
{
    struct unix_sock *u, *next;
    struct sk_buff_head hitlist;
    LIST_HEAD(not_cycle_list);
    struct list_head cursor;

    spin_lock(&unix_gc_lock);
    if (gc_in_progress)
        goto out;
    WRITE_ONCE(gc_in_progress, true);

    list_for_each_entry_safe(u, next, &gc_inflight_list, link) {
        long total_refs = file_count(u->sk.sk_socket->file);

        BUG_ON(!u->inflight);
        BUG_ON(total_refs < u->inflight);
        if (total_refs == u->inflight) {
            list_move_tail(&u->link, &gc_candidates);
            __set_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
            __set_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            // A connection being queued on the listener completes before
            // the scans look at its queue.
            if (u->sk.sk_state == TCP_LISTEN) {
                unix_state_lock(&u->sk);
                unix_state_unlock(&u->sk);
            }
        }
    }

    list_for_each_entry(u, &gc_candidates, link)
        scan_children(u, dec_inflight, nullptr);

    // The cursor walks behind sockets moved to the tail, so those are
    // visited too.
    list_add(&cursor, &gc_candidates);
    while (cursor.next != &gc_candidates) {
        u = list_entry(cursor.next, struct unix_sock, link);
        list_move(&cursor, &u->link);
        if (u->inflight) {
            list_move_tail(&u->link, &not_cycle_list);
            __clear_bit(UNIX_GC_MAYBE_CYCLE, &u->gc_flags);
            scan_children(u, inc_inflight_move_tail, nullptr);
        }
    }
    list_del(&cursor);

    skb_queue_head_init(&hitlist);
    list_for_each_entry(u, &gc_candidates, link) {
        scan_children(u, inc_inflight, &hitlist);
        // The buffer stays referenced by its queue (or the hit list).
        if (u->oob_skb) {
            kfree_skb(u->oob_skb);
            u->oob_skb = nullptr;
        }
    }

    while (!list_empty(&not_cycle_list)) {
        u = list_first_entry(&not_cycle_list, struct unix_sock, link);
        __clear_bit(UNIX_GC_CANDIDATE, &u->gc_flags);
        list_move_tail(&u->link, &gc_inflight_list);
    }

    spin_unlock(&unix_gc_lock);

    // io_uring releases its registered files through its own path: its
    // buffers go back where they were.
    {
        struct sk_buff *skb, *next_skb;
        skb_queue_walk_safe(&hitlist, skb, next_skb) {
            if (skb->destructor == io_uring_destruct_scm) {
                __skb_unlink(skb, &hitlist);
                skb_queue_tail(&skb->sk->sk_receive_queue, skb);
            }
        }
    }
    __skb_queue_purge(&hitlist);

    spin_lock(&unix_gc_lock);
    list_splice_tail_init(&gc_candidates, &gc_inflight_list);
    WRITE_ONCE(gc_in_progress, false);
    wake_up(&unix_gc_wait);
out:
    spin_unlock(&unix_gc_lock);
}

void wait_for_unix_gc(void)
{
    if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
        unix_gc();
    wait_event(unix_gc_wait, !READ_ONCE(gc_in_progress));
}
