// Waiting for readiness on many descriptors: the poll table and its
// wait-queue registrations, select, pselect6, poll and ppoll with their
// time-out, slack, signal-mask and restart rules.
#include <norix/poll.h>
#include <norix/file.h>
#include <norix/fdtable.h>
#include <norix/fs.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/gfp.h>
#include <norix/uaccess.h>
#include <norix/hrtimer.h>
#include <norix/timekeeping.h>
#include <norix/sched.h>
#include <norix/sched/rt.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/bug.h>

#define MAX_SLACK (100 * NSEC_PER_MSEC)

static long __estimate_accuracy(struct timespec64 *tv)
{
    long slack;
    int divfactor = 1000;

    if (tv->tv_sec < 0)
        return 0;
    if (task_nice(current) > 0)
        divfactor = divfactor / 5;
    if (tv->tv_sec > MAX_SLACK / (NSEC_PER_SEC / divfactor))
        return MAX_SLACK;

    slack = tv->tv_nsec / divfactor;
    slack += tv->tv_sec * (NSEC_PER_SEC / divfactor);
    if (slack > MAX_SLACK)
        return MAX_SLACK;
    return slack;
}

u64 select_estimate_accuracy(struct timespec64 *tv)
{
    // Real-time tasks get no slack.
    if (rt_task(current))
        return 0;

    struct timespec64 now;
    ktime_get_ts64(&now);
    now = timespec64_sub(*tv, now);
    u64 ret = __estimate_accuracy(&now);
    if (ret < current->timer_slack_ns)
        return current->timer_slack_ns;
    return ret;
}

// ---- The poll table ----

struct poll_table_page {
    struct poll_table_page *next;
    struct poll_table_entry *entry;
    struct poll_table_entry entries[];
};

#define POLL_TABLE_FULL(table) ((unsigned long)((table)->entry + 1) > PAGE_SIZE + (unsigned long)(table))

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p);

void poll_initwait(struct poll_wqueues *pwq)
{
    init_poll_funcptr(&pwq->pt, __pollwait);
    pwq->polling_task = current;
    pwq->triggered = 0;
    pwq->error = 0;
    pwq->table = nullptr;
    pwq->inline_index = 0;
}

static void free_poll_entry(struct poll_table_entry *entry)
{
    remove_wait_queue(entry->wait_address, &entry->wait);
    fput(entry->filp);
}

void poll_freewait(struct poll_wqueues *pwq)
{
    struct poll_table_page *p = pwq->table;
    for (int i = 0; i < pwq->inline_index; i++)
        free_poll_entry(pwq->inline_entries + i);
    while (p) {
        struct poll_table_entry *entry = p->entry;
        do {
            entry--;
            free_poll_entry(entry);
        } while (entry > p->entries);
        struct poll_table_page *old = p;
        p = p->next;
        free_page((unsigned long)old);
    }
}

static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
    struct poll_table_page *table = p->table;

    if (p->inline_index < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_index++;

    if (!table || POLL_TABLE_FULL(table)) {
        auto *new_table = (struct poll_table_page *)__get_free_page(GFP_KERNEL);
        if (!new_table) {
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->entry = new_table->entries;
        new_table->next = table;
        p->table = new_table;
        table = new_table;
    }
    return table->entry++;
}

static int __pollwake(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
    auto *pwq = static_cast<struct poll_wqueues *>(wait->private_);
    DEFINE_WAIT_FUNC(dummy_wait, default_wake_function);
    dummy_wait.private_ = pwq->polling_task;

    // The waker's condition store must be seen before triggered: the
    // poller tests triggered before sleeping and the state after.
    smp_wmb();
    pwq->triggered = 1;
    return default_wake_function(&dummy_wait, mode, sync, key);
}

static int pollwake(wait_queue_entry_t *wait, unsigned mode, int sync, void *key)
{
    struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
    if (key && !((unsigned long)key & entry->key))
        return 0;
    return __pollwake(wait, mode, sync, key);
}

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
    struct poll_table_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    entry->filp = get_file(filp);
    entry->wait_address = wait_address;
    entry->key = p->_key;
    init_waitqueue_func_entry(&entry->wait, pollwake);
    entry->wait.private_ = pwq;
    add_wait_queue(wait_address, &entry->wait);
}

// 0 when the time ran out, else woken.
static int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack)
{
    int rc = -EINTR;

    set_current_state(state);
    if (!pwq->triggered)
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);

    // A wake-up after this point must set triggered again before the
    // next test.
    smp_store_mb(pwq->triggered, 0);
    return rc;
}

// ---- Time-outs ----

int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
    struct timespec64 ts = { .tv_sec = sec, .tv_nsec = nsec };

    if (!timespec64_valid(&ts))
        return -EINVAL;

    // Zero means: do not wait at all.
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        ktime_get_ts64(to);
        *to = timespec64_add_safe(*to, ts);
    }
    return 0;
}

struct __kernel_old_timeval {
    long tv_sec;
    long tv_usec;
};

static int poll_select_finish(struct timespec64 *end_time, void *p, enum poll_time_type pt_type, int ret)
{
    struct timespec64 rts;

    // An interrupted call leaves the mask for the signal path to restore.
    if (ret == -ERESTARTNOHAND)
        WARN_ON_ONCE(!signal_pending(current));
    else
        restore_saved_sigmask();

    if (!p)
        return ret;
    if (!end_time->tv_sec && !end_time->tv_nsec)
        return ret;

    ktime_get_ts64(&rts);
    rts = timespec64_sub(*end_time, rts);
    if (rts.tv_sec < 0)
        rts.tv_sec = rts.tv_nsec = 0;

    switch (pt_type) {
    case PT_TIMEVAL:
    case PT_OLD_TIMEVAL: {
        struct __kernel_old_timeval rtv;
        rtv.tv_sec = (long)rts.tv_sec;
        rtv.tv_usec = rts.tv_nsec / NSEC_PER_USEC;
        if (!copy_to_user(p, &rtv, sizeof(rtv)))
            return ret;
        break;
    }
    case PT_TIMESPEC:
        if (!put_timespec64(&rts, (struct __kernel_timespec *)p))
            return ret;
        break;
    case PT_OLD_TIMESPEC:
        if (!put_old_timespec32(&rts, (struct old_timespec32 *)p))
            return ret;
        break;
    default:
        BUG();
    }
    // The time was not written back: a restart would wait the whole
    // time-out again.
    if (ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// ---- select ----

#define FDS_BITPERLONG (8 * sizeof(long))
#define FDS_LONGS(nr) (((nr) + FDS_BITPERLONG - 1) / FDS_BITPERLONG)
#define FDS_BYTES(nr) (FDS_LONGS(nr) * sizeof(long))

struct fd_set_bits {
    unsigned long *in, *out, *ex;
    unsigned long *res_in, *res_out, *res_ex;
};

static inline int get_fd_set(unsigned long nr, void *ufdset, unsigned long *fdset)
{
    nr = FDS_BYTES(nr);
    if (ufdset)
        return copy_from_user(fdset, ufdset, nr) ? -EFAULT : 0;
    memset(fdset, 0, nr);
    return 0;
}

static inline unsigned long set_fd_set(unsigned long nr, void *ufdset, unsigned long *fdset)
{
    if (ufdset)
        return copy_to_user(ufdset, fdset, FDS_BYTES(nr));
    return 0;
}

#define BITS(fds, n) (*__IN(fds, n) | *__OUT(fds, n) | *__EX(fds, n))
#define __IN(fds, n) (fds->in + n)
#define __OUT(fds, n) (fds->out + n)
#define __EX(fds, n) (fds->ex + n)
#define __RES_IN(fds, n) (fds->res_in + n)
#define __RES_OUT(fds, n) (fds->res_out + n)
#define __RES_EX(fds, n) (fds->res_ex + n)

// Checks every requested descriptor is open; returns one more than the
// highest requested.
static int max_select_fd(unsigned long n, struct fd_set_bits *fds)
{
    unsigned long *open_fds, set;
    int max;
    struct fdtable *fdt;

    set = ~(~0UL << (n & (FDS_BITPERLONG - 1)));
    n /= FDS_BITPERLONG;
    fdt = files_fdtable(current->files);
    open_fds = fdt->open_fds + n;
    max = 0;
    if (set) {
        set &= BITS(fds, n);
        if (set) {
            if (!(set & ~*open_fds))
                goto get_max;
            return -EBADF;
        }
    }
    while (n) {
        open_fds--;
        n--;
        set = BITS(fds, n);
        if (!set)
            continue;
        if (set & ~*open_fds)
            return -EBADF;
        if (max)
            continue;
    get_max:
        do {
            max++;
            set >>= 1;
        } while (set);
        max += n * FDS_BITPERLONG;
    }
    return max;
}

#define POLLIN_SET (EPOLLRDNORM | EPOLLRDBAND | EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLNVAL)
#define POLLOUT_SET (EPOLLWRBAND | EPOLLWRNORM | EPOLLOUT | EPOLLERR | EPOLLNVAL)
#define POLLEX_SET (EPOLLPRI | EPOLLNVAL)

static inline __poll_t select_poll_one(int fd, poll_table *wait, __poll_t ll_flag, __poll_t in_mask,
                                       __poll_t out_mask, unsigned long bit)
{
    __poll_t mask;
    struct fd f = fdget(fd);
    if (fd_empty(f))
        return EPOLLNVAL;
    wait->_key = POLLEX_SET | ll_flag;
    if (in_mask & bit)
        wait->_key |= POLLIN_SET;
    if (out_mask & bit)
        wait->_key |= POLLOUT_SET;
    mask = vfs_poll(fd_file(f), wait);
    fdput(f);
    return mask;
}

static int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time)
{
    ktime_t expire, *to = nullptr;
    struct poll_wqueues table;
    poll_table *wait;
    int retval, i, timed_out = 0;
    u64 slack = 0;

    rcu_read_lock();
    retval = max_select_fd(n, fds);
    rcu_read_unlock();
    if (retval < 0)
        return retval;
    n = retval;

    poll_initwait(&table);
    wait = &table.pt;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        wait->_qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    retval = 0;
    for (;;) {
        unsigned long *rinp, *routp, *rexp, *inp, *outp, *exp;

        inp = fds->in;
        outp = fds->out;
        exp = fds->ex;
        rinp = fds->res_in;
        routp = fds->res_out;
        rexp = fds->res_ex;

        for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
            unsigned long in, out, ex, all_bits, bit = 1, j;
            unsigned long res_in = 0, res_out = 0, res_ex = 0;
            __poll_t mask;

            in = *inp++;
            out = *outp++;
            ex = *exp++;
            all_bits = in | out | ex;
            if (all_bits == 0) {
                i += FDS_BITPERLONG;
                continue;
            }

            for (j = 0; j < FDS_BITPERLONG; ++j, ++i, bit <<= 1) {
                if (i >= n)
                    break;
                if (!(bit & all_bits))
                    continue;
                mask = select_poll_one(i, wait, 0, in, out, bit);
                if ((mask & POLLIN_SET) && (in & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->_qproc = nullptr;
                }
            }
            if (res_in)
                *rinp = res_in;
            if (res_out)
                *routp = res_out;
            if (res_ex)
                *rexp = res_ex;
        }
        wait->_qproc = nullptr;
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }

        // The first wait turns the end time into a timer expiry.
        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }

    poll_freewait(&table);
    return retval;
}

// Bitmaps of up to 320 descriptors live on the stack.
#define FRONTEND_STACK_ALLOC 256
#define SELECT_STACK_ALLOC FRONTEND_STACK_ALLOC

int core_sys_select(int n, void *inp, void *outp, void *exp, struct timespec64 *end_time)
{
    struct fd_set_bits fds;
    void *bits;
    int ret, max_fds;
    size_t size, alloc_size;
    struct fdtable *fdt;
    long stack_fds[SELECT_STACK_ALLOC / sizeof(long)];

    ret = -EINVAL;
    if (n < 0)
        goto out_nofds;

    rcu_read_lock();
    fdt = files_fdtable(current->files);
    max_fds = fdt->max_fds;
    rcu_read_unlock();
    if (n > max_fds)
        n = max_fds;

    size = FDS_BYTES(n);
    bits = stack_fds;
    if (size > sizeof(stack_fds) / 6) {
        ret = -ENOMEM;
        if (size > (SIZE_MAX / 6))
            goto out_nofds;
        alloc_size = 6 * size;
        bits = kvmalloc(alloc_size, GFP_KERNEL);
        if (!bits)
            goto out_nofds;
    }
    fds.in = (unsigned long *)bits;
    fds.out = (unsigned long *)((char *)bits + size);
    fds.ex = (unsigned long *)((char *)bits + 2 * size);
    fds.res_in = (unsigned long *)((char *)bits + 3 * size);
    fds.res_out = (unsigned long *)((char *)bits + 4 * size);
    fds.res_ex = (unsigned long *)((char *)bits + 5 * size);

    if ((ret = get_fd_set(n, inp, fds.in)) || (ret = get_fd_set(n, outp, fds.out)) ||
        (ret = get_fd_set(n, exp, fds.ex)))
        goto out;
    memset(fds.res_in, 0, 3 * size);

    ret = do_select(n, &fds, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }

    if (set_fd_set(n, inp, fds.res_in) || set_fd_set(n, outp, fds.res_out) || set_fd_set(n, exp, fds.res_ex))
        ret = -EFAULT;

out:
    if (bits != stack_fds)
        kvfree(bits);
out_nofds:
    return ret;
}

static int kern_select(int n, void *inp, void *outp, void *exp, struct __kernel_old_timeval *tvp)
{
    struct timespec64 end_time, *to = nullptr;
    struct __kernel_old_timeval tv;
    int ret;

    if (tvp) {
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / USEC_PER_SEC),
                                    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

long sys_select(int n, void *inp, void *outp, void *exp, void *tvp)
{
    return kern_select(n, inp, outp, exp, (struct __kernel_old_timeval *)tvp);
}

// The old select reads its five arguments from one user block.
struct sel_arg_struct {
    unsigned long n;
    void *inp, *outp, *exp;
    struct __kernel_old_timeval *tvp;
};

long sys_old_select(void *arg)
{
    struct sel_arg_struct a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    return kern_select((int)a.n, a.inp, a.outp, a.exp, a.tvp);
}

struct sigset_argpack {
    sigset_t *p;
    size_t size;
};

static long do_pselect(int n, void *inp, void *outp, void *exp, void *tsp, const sigset_t *sigmask,
                       size_t sigsetsize, enum poll_time_type type)
{
    struct timespec64 ts, end_time, *to = nullptr;
    int ret;

    if (tsp) {
        switch (type) {
        case PT_TIMESPEC:
            if (get_timespec64(&ts, (struct __kernel_timespec *)tsp))
                return -EFAULT;
            break;
        case PT_OLD_TIMESPEC:
            if (get_old_timespec32(&ts, (struct old_timespec32 *)tsp))
                return -EFAULT;
            break;
        default:
            BUG();
        }
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }

    ret = set_user_sigmask(sigmask, sigsetsize);
    if (ret)
        return ret;

    ret = core_sys_select(n, inp, outp, exp, to);
    return poll_select_finish(&end_time, tsp, type, ret);
}

static int get_sigset_argpack(struct sigset_argpack *to, void *from)
{
    // A NULL argument means no mask.
    if (from) {
        if (copy_from_user(to, from, sizeof(*to)))
            return -EFAULT;
    }
    return 0;
}

long sys_pselect6(int n, void *inp, void *outp, void *exp, struct __kernel_timespec *tsp, void *sig)
{
    struct sigset_argpack x = { nullptr, 0 };
    if (get_sigset_argpack(&x, sig))
        return -EFAULT;
    return do_pselect(n, inp, outp, exp, tsp, x.p, x.size, PT_TIMESPEC);
}

long sys_pselect6_time32(int n, void *inp, void *outp, void *exp, struct old_timespec32 *tsp, void *sig)
{
    struct sigset_argpack x = { nullptr, 0 };
    if (get_sigset_argpack(&x, sig))
        return -EFAULT;
    return do_pselect(n, inp, outp, exp, tsp, x.p, x.size, PT_OLD_TIMESPEC);
}

// ---- poll ----

struct poll_list {
    struct poll_list *next;
    int len;
    struct pollfd entries[];
};

#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd))
#define N_STACK_PPS ((FRONTEND_STACK_ALLOC - sizeof(struct poll_list)) / sizeof(struct pollfd))

static inline __poll_t demangle_poll(u16 val) { return val; }
static inline u16 mangle_poll(__poll_t val) { return (u16)val; }

static inline __poll_t do_pollfd(struct pollfd *pollfd, poll_table *pwait, bool *can_busy_poll, __poll_t busy_flag)
{
    int fd = pollfd->fd;
    __poll_t mask, filter;

    if (fd < 0)
        return 0;

    struct fd f = fdget(fd);
    if (fd_empty(f))
        return EPOLLNVAL;

    // Error and hang-up are always reported.
    filter = demangle_poll(pollfd->events) | EPOLLERR | EPOLLHUP;
    pwait->_key = filter | busy_flag;
    mask = vfs_poll(fd_file(f), pwait);
    if (mask & busy_flag)
        *can_busy_poll = true;
    mask &= filter;
    fdput(f);
    return mask;
}

static int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
    poll_table *pt = &wait->pt;
    ktime_t expire, *to = nullptr;
    int timed_out = 0, count = 0;
    u64 slack = 0;
    bool can_busy_loop = false;

    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        pt->_qproc = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    for (;;) {
        for (struct poll_list *walk = list; walk != nullptr; walk = walk->next) {
            struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;
            for (; pfd != pfd_end; pfd++) {
                __poll_t mask = do_pollfd(pfd, pt, &can_busy_loop, 0);
                pfd->revents = mangle_poll(mask);
                if (mask) {
                    count++;
                    pt->_qproc = nullptr;
                    can_busy_loop = false;
                }
            }
        }
        pt->_qproc = nullptr;
        if (!count) {
            count = wait->error;
            if (signal_pending(current))
                count = -ERESTARTNOHAND;
        }
        if (count || timed_out)
            break;

        if (end_time && !to) {
            expire = timespec64_to_ktime(*end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    return count;
}

int do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec64 *end_time)
{
    struct poll_wqueues table;
    int err = -EFAULT, fdcount;
    // The first chunk of up to 31 entries lives on the stack.
    long stack_pps[FRONTEND_STACK_ALLOC / sizeof(long)];
    struct poll_list *const head = (struct poll_list *)stack_pps;
    struct poll_list *walk = head;
    unsigned int todo = nfds;
    unsigned int len;

    if (nfds > rlimit(RLIMIT_NOFILE))
        return -EINVAL;

    len = min_t(unsigned int, nfds, N_STACK_PPS);
    for (;;) {
        walk->next = nullptr;
        walk->len = len;
        if (!len)
            break;

        if (copy_from_user(walk->entries, ufds + nfds - todo, sizeof(struct pollfd) * walk->len))
            goto out_fds;

        if (walk->len >= todo)
            break;
        todo -= walk->len;

        len = min_t(unsigned int, todo, POLLFD_PER_PAGE);
        walk = walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len,
                                                        GFP_KERNEL);
        if (!walk) {
            err = -ENOMEM;
            goto out_fds;
        }
    }

    poll_initwait(&table);
    fdcount = do_poll(head, &table, end_time);
    poll_freewait(&table);

    // revents go back even when the result is an error or a restart.
    for (walk = head; walk; walk = walk->next) {
        struct pollfd *fds = walk->entries;
        for (int j = walk->len; j; fds++, ufds++, j--)
            if (put_user(fds->revents, &ufds->revents))
                goto out_fds;
    }
    err = fdcount;

out_fds:
    walk = head->next;
    while (walk) {
        struct poll_list *pos = walk;
        walk = walk->next;
        kfree(pos);
    }
    return err;
}

static long do_restart_poll(struct restart_block *restart_block)
{
    struct pollfd *ufds = restart_block->poll.ufds;
    int nfds = restart_block->poll.nfds;
    struct timespec64 *to = nullptr, end_time;
    int ret;

    if (restart_block->poll.has_timeout) {
        end_time.tv_sec = restart_block->poll.tv_sec;
        end_time.tv_nsec = restart_block->poll.tv_nsec;
        to = &end_time;
    }

    ret = do_sys_poll(ufds, nfds, to);
    if (ret == -ERESTARTNOHAND)
        ret = -ERESTART_RESTARTBLOCK;
    return ret;
}

long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs)
{
    struct timespec64 end_time, *to = nullptr;
    int ret;

    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
    }

    ret = do_sys_poll(ufds, nfds, to);

    // A restart keeps the absolute deadline of the first attempt.
    if (ret == -ERESTARTNOHAND) {
        struct restart_block *restart_block = &current->restart_block;
        restart_block->fn = do_restart_poll;
        restart_block->poll.ufds = ufds;
        restart_block->poll.nfds = nfds;
        if (timeout_msecs >= 0) {
            restart_block->poll.tv_sec = (unsigned long)end_time.tv_sec;
            restart_block->poll.tv_nsec = end_time.tv_nsec;
            restart_block->poll.has_timeout = 1;
        } else {
            restart_block->poll.has_timeout = 0;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

static long do_ppoll(struct pollfd *ufds, unsigned int nfds, void *tsp, const sigset_t *sigmask, size_t sigsetsize,
                     enum poll_time_type type)
{
    struct timespec64 ts, end_time, *to = nullptr;
    int ret;

    if (tsp) {
        if (type == PT_TIMESPEC ? get_timespec64(&ts, (struct __kernel_timespec *)tsp)
                                : get_old_timespec32(&ts, (struct old_timespec32 *)tsp))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }

    ret = set_user_sigmask(sigmask, sigsetsize);
    if (ret)
        return ret;

    ret = do_sys_poll(ufds, nfds, to);
    return poll_select_finish(&end_time, tsp, type, ret);
}

long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct __kernel_timespec *tsp, const sigset_t *sigmask,
               size_t sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, PT_TIMESPEC);
}

long sys_ppoll_time32(struct pollfd *ufds, unsigned int nfds, struct old_timespec32 *tsp, const sigset_t *sigmask,
                      size_t sigsetsize)
{
    return do_ppoll(ufds, nfds, tsp, sigmask, sigsetsize, PT_OLD_TIMESPEC);
}
