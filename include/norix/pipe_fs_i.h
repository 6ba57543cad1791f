#pragma once
// Pipes: a ring of page-sized buffers shared by the open files of an
// anonymous pipe or a FIFO, the buffer operation tables, the pipe lock and
// the helpers splice and the FIFO open use.
#include <norix/types.h>
#include <norix/mutex.h>
#include <norix/wait.h>
#include <norix/fs.h>

struct page;
struct fasync_struct;
struct user_struct;
struct pipe_inode_info;

#define PIPE_DEF_BUFFERS 16
// The ring a user over the soft limit gets.
#define PIPE_MIN_DEF_BUFFERS 2

// pipe_buffer flags.
#define PIPE_BUF_FLAG_LRU 0x01
#define PIPE_BUF_FLAG_GIFT 0x04
#define PIPE_BUF_FLAG_PACKET 0x08
#define PIPE_BUF_FLAG_CAN_MERGE 0x10

// Writes of at most this many bytes are never interleaved.
#define PIPE_BUF PAGE_SIZE

struct pipe_buf_operations;

// One slot of the ring.
struct pipe_buffer {
    struct page *page;
    unsigned int offset, len;
    const struct pipe_buf_operations *ops; // NULL: a released slot
    unsigned int flags;
    unsigned long private_;
};

struct pipe_inode_info {
    struct mutex mutex;
    // Readers and FIFO opens waiting for a partner sleep here; its spinlock
    // also covers updates of head and tail.
    wait_queue_head_t rd_wait, wr_wait;
    unsigned int head; // free-running: next slot to fill
    unsigned int tail; // free-running: oldest filled slot
    unsigned int max_usage;
    unsigned int ring_size; // a power of two
    unsigned int nr_accounted;
    unsigned int readers;
    unsigned int writers;
    unsigned int files; // guarded by the inode's i_lock
    unsigned int r_counter;
    unsigned int w_counter;
    bool poll_usage;
    struct page *tmp_page;
    struct fasync_struct *fasync_readers;
    struct fasync_struct *fasync_writers;
    struct pipe_buffer *bufs;
    struct user_struct *user;
};

struct pipe_buf_operations {
    // 0 when the page contents are valid; may be NULL.
    int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
    void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
    // True when the caller may take the page, which is then locked; may be NULL.
    bool (*try_steal)(struct pipe_inode_info *, struct pipe_buffer *);
    bool (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

// Ring arithmetic on the free-running counters.
static inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
static inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
static inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
    return pipe_occupancy(head, tail) >= limit;
}
static inline bool pipe_has_watch_queue(const struct pipe_inode_info *pipe) { return false; }
static inline struct pipe_buffer *pipe_buf(const struct pipe_inode_info *pipe, unsigned int slot)
{
    return &pipe->bufs[slot & (pipe->ring_size - 1)];
}
static inline struct pipe_buffer *pipe_head_buf(const struct pipe_inode_info *pipe) { return pipe_buf(pipe, pipe->head); }
static inline bool pipe_readable(const struct pipe_inode_info *pipe)
{
    unsigned int head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
    return !pipe_empty(head, tail) || !READ_ONCE(pipe->writers);
}
static inline bool pipe_writable(const struct pipe_inode_info *pipe)
{
    unsigned int head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
    return !pipe_full(head, tail, READ_ONCE(pipe->max_usage)) || !READ_ONCE(pipe->readers);
}

static inline bool pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    return buf->ops->get(pipe, buf);
}
// Clears ops first, so that a released slot is never released twice.
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    const struct pipe_buf_operations *ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}
static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}
static inline bool pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    return buf->ops->try_steal ? buf->ops->try_steal(pipe, buf) : false;
}

// ---- The ring (fs/pipe.cpp) ----
extern const struct file_operations pipefifo_fops;
extern const struct pipe_buf_operations anon_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
void pipe_wait_readable(struct pipe_inode_info *pipe);
void pipe_wait_writable(struct pipe_inode_info *pipe);
bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool generic_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to);
ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from);
long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int pipe_fasync(int fd, struct file *filp, int on);
// Wake-ups of the ring's waiters, with the poll keys poll and epoll filter on.
void pipe_wake_readers(struct pipe_inode_info *pipe);
void pipe_wake_writers(struct pipe_inode_info *pipe);

// ---- Creation, FIFOs and sizing (fs/pipe_create.cpp) ----
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;
extern struct vfsmount *pipe_mnt;
unsigned int round_pipe_size(unsigned long size);
unsigned long account_pipe_buffers(struct user_struct *user, unsigned long old, unsigned long nw);
bool too_many_pipe_buffers_soft(unsigned long user_bufs);
bool too_many_pipe_buffers_hard(unsigned long user_bufs);
bool pipe_is_unprivileged_user(void);
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
int fifo_open(struct inode *inode, struct file *filp);
int pipe_release(struct inode *inode, struct file *file);
struct pipe_inode_info *get_pipe_info(struct file *file, bool for_splice);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg);
int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots);
// The conversion of "pipe-max-size": rounds a written value, 0 refused.
int do_proc_dopipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write);
int init_pipe_fs(void);
