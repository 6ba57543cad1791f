#pragma once
// Waiting for readiness: the poll table a file's poll operation receives,
// the event bits, and the select/poll machinery (fs/select.cpp).
#include <norix/types.h>
#include <norix/wait.h>
#include <norix/fs.h>
#include <norix/ktime.h>
#include <norix/time64.h>

typedef unsigned int __poll_t;

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLRDHUP 0x2000

// The same values as the kernel's event mask (epoll uses these names).
#define EPOLLIN POLLIN
#define EPOLLPRI POLLPRI
#define EPOLLOUT POLLOUT
#define EPOLLERR POLLERR
#define EPOLLHUP POLLHUP
#define EPOLLNVAL POLLNVAL
#define EPOLLRDNORM POLLRDNORM
#define EPOLLRDBAND POLLRDBAND
#define EPOLLWRNORM POLLWRNORM
#define EPOLLWRBAND POLLWRBAND
#define EPOLLMSG POLLMSG
#define EPOLLRDHUP POLLRDHUP
// Kernel only: asks sockets whether busy polling is possible.
#define POLL_BUSY_LOOP 0x8000

// What a file without a poll operation reports.
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

// _qproc NULL: the poll call only reports and registers nothing.
typedef struct poll_table_struct {
    poll_queue_proc _qproc;
    __poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}
static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }

// Wake-ups that carry the events, for keyed waiters.
#define poll_to_key(m) ((void *)(unsigned long)(m))
#define wake_up_poll(x, m) __wake_up((x), TASK_NORMAL, 1, poll_to_key(m))
#define wake_up_interruptible_poll(x, m) __wake_up((x), TASK_INTERRUPTIBLE, 1, poll_to_key(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, poll_to_key(m))
#define key_to_poll(k) ((__poll_t)(unsigned long)(k))
static inline __poll_t poll_requested_events(const poll_table *p) { return p ? p->_key : ~(__poll_t)0; }
static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~(__poll_t)0;
}
static inline bool file_can_poll(struct file *file) { return file->f_op->poll; }
static inline __poll_t vfs_poll(struct file *file, struct poll_table_struct *pt)
{
    if (!file->f_op->poll)
        return DEFAULT_POLLMASK;
    return file->f_op->poll(file, pt);
}

struct poll_table_entry {
    struct file *filp;
    __poll_t key;
    wait_queue_entry_t wait;
    wait_queue_head_t *wait_address;
};

struct poll_table_page;

#define N_INLINE_POLL_ENTRIES 18

// One select or poll call's registrations, on the caller's stack.
struct poll_wqueues {
    poll_table pt;
    struct poll_table_page *table;
    struct task_struct *polling_task;
    int triggered;
    int error;
    int inline_index;
    struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

struct pollfd {
    int fd;
    short events;
    short revents;
};

// The time forms a select or poll call writes its remaining time back in.
enum poll_time_type {
    PT_TIMEVAL = 0,
    PT_OLD_TIMEVAL = 1,
    PT_TIMESPEC = 2,
    PT_OLD_TIMESPEC = 3,
};

void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
u64 select_estimate_accuracy(struct timespec64 *tv);
int core_sys_select(int n, void *inp, void *outp, void *exp, struct timespec64 *end_time);
int do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec64 *end_time);

struct __kernel_timespec;
struct old_timespec32;
struct sigset_argpack;
long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs);
long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct __kernel_timespec *tsp, const sigset_t *sigmask,
               size_t sigsetsize);
long sys_ppoll_time32(struct pollfd *ufds, unsigned int nfds, struct old_timespec32 *tsp, const sigset_t *sigmask,
                      size_t sigsetsize);
long sys_select(int n, void *inp, void *outp, void *exp, void *tvp);
long sys_old_select(void *arg);
long sys_pselect6(int n, void *inp, void *outp, void *exp, struct __kernel_timespec *tsp, void *sig);
long sys_pselect6_time32(int n, void *inp, void *outp, void *exp, struct old_timespec32 *tsp, void *sig);
