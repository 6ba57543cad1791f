#pragma once
// Moving pages between pipes and files without copying them through user
// memory: splice, tee, vmsplice and the direct file-to-file splice that
// sendfile and copy_file_range use (fs/splice.cpp).
#include <norix/types.h>
#include <norix/pipe_fs_i.h>

struct file;
struct page;
struct iovec;

#define SPLICE_F_MOVE 0x01
#define SPLICE_F_NONBLOCK 0x02
#define SPLICE_F_MORE 0x04
#define SPLICE_F_GIFT 0x08
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

// Producers keep this many page slots on the stack.
#define PIPE_DEF_SPD_PAGES PIPE_DEF_BUFFERS

// The progress of one splice through an actor.
struct splice_desc {
    size_t total_len; // bytes left to move
    unsigned int len; // bytes of the current buffer offered to the actor
    unsigned int flags;
    union {
        void *data;
        struct file *file;
    } u;
    void (*splice_eof)(struct splice_desc *sd);
    loff_t pos;
    loff_t *opos;
    size_t num_spliced;
    bool need_wakeup;
};

struct partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_;
};

// Pages a producer wants to put into a pipe.
struct splice_pipe_desc {
    struct page **pages;
    struct partial_page *partial;
    int nr_pages;
    unsigned int nr_pages_max;
    const struct pipe_buf_operations *ops;
    void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations user_page_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
long vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len, unsigned int flags);
long splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset, size_t len,
                         unsigned int flags);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len, unsigned int flags,
                         splice_actor *actor);
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len, unsigned int flags);
ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len, unsigned int flags);
long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
// Frees the task's private splice pipe at exit.
void exit_splice_pipe(struct task_struct *tsk);

// The page-cache producer (mm/filemap_read.cpp).
ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                            unsigned int flags);
size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos, size_t size);

long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *uiov, unsigned long nr_segs, unsigned int flags);
