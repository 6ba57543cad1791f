// Weak stand-ins for the pipe and splice code, which the VFS, memory and
// task sources refer to but whose tests do not link it: a FIFO inode's
// default operations, the splice entries of page-cache files, and the
// release of a task's splice pipe at exit.
#include <norix/pipe_fs_i.h>
#include <norix/splice.h>
#include <norix/sched.h>
#include <norix/errno.h>

extern const struct file_operations pipefifo_fops;
__attribute__((weak)) const struct file_operations pipefifo_fops = {};
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
__attribute__((weak)) const struct pipe_buf_operations page_cache_pipe_buf_ops = {};
__attribute__((weak)) void exit_splice_pipe(struct task_struct *tsk) {}
__attribute__((weak)) ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                                  size_t len, unsigned int flags)
{
    return -EINVAL;
}
__attribute__((weak)) ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
                                                     size_t len, unsigned int flags)
{
    return -EINVAL;
}
