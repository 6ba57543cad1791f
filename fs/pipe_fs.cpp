// The pipe file system, anonymous pipes (pipe, pipe2), opening FIFOs with
// the rendezvous of readers and writers, and the last close.
#include <norix/pipe_fs_i.h>
#include <norix/poll.h>
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/libfs.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/cred.h>
#include <norix/init.h>
#include <norix/uaccess.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/splice.h>
#include <norix/sysctl.h>

#define PIPEFS_MAGIC 0x50495045
// pipe2's notification-pipe flag: such pipes are not provided.
#define O_NOTIFICATION_PIPE O_EXCL

struct vfsmount *pipe_mnt;

__poll_t pipe_poll(struct file *filp, poll_table *wait);

const struct file_operations pipefifo_fops = {
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
    .splice_write = iter_file_splice_write,
};

// Drops one files reference; the last frees the pipe.
static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
    bool kill = false;
    spin_lock(&inode->i_lock);
    if (!--pipe->files) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->i_lock);
    if (kill)
        free_pipe_info(pipe);
}

int pipe_release(struct inode *inode, struct file *file)
{
    auto *pipe = static_cast<struct pipe_inode_info *>(file->private_data);

    mutex_lock(&pipe->mutex);
    if (file->f_mode & FMODE_READ)
        pipe->readers--;
    if (file->f_mode & FMODE_WRITE)
        pipe->writers--;

    // One side is gone while the other remains: wake both for EOF, EPIPE
    // or the poll state.
    if (!pipe->readers != !pipe->writers) {
        wake_up_interruptible_all(&pipe->rd_wait);
        wake_up_interruptible_all(&pipe->wr_wait);
        kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
        kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
    }
    mutex_unlock(&pipe->mutex);

    put_pipe_info(inode, pipe);
    return 0;
}

// ---- The pipe file system ----

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char name[32];
    int len = snprintf(name, sizeof(name), "pipe:[%lu]", d_inode(dentry)->i_ino);
    if (len >= buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *p = buffer + buflen - len - 1;
    memcpy(p, name, len + 1);
    return p;
}

static const struct dentry_operations pipefs_dentry_operations = {
    .d_dname = pipefs_dname,
};

static const struct super_operations pipefs_ops = {
    .free_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};

static int pipefs_init_fs_context(struct fs_context *fc)
{
    struct pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &pipefs_ops;
    ctx->dops = &pipefs_dentry_operations;
    return 0;
}

static struct file_system_type pipe_fs_type = {
    .name = "pipefs",
    .init_fs_context = pipefs_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = LIST_HEAD_INIT(pipe_fs_type.fs_supers),
};

static struct inode *get_pipe_inode(void)
{
    struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();

    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &pipefifo_fops;

    // Marked dirty for good, so that it never goes on a write-back list:
    // there is nothing to write.
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    simple_inode_init_ts(inode);
    return inode;
}

int create_pipe_files(struct file **res, int flags)
{
    struct inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;

    if (flags & O_NOTIFICATION_PIPE) {
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return -ENOPKG;
    }

    struct file *f = alloc_file_pseudo(inode, pipe_mnt, "", O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)), &pipefifo_fops);
    if (IS_ERR(f)) {
        free_pipe_info(inode->i_pipe);
        inode->i_pipe = nullptr;
        iput(inode);
        return (int)PTR_ERR(f);
    }
    f->private_data = inode->i_pipe;

    // Packet mode belongs to the write end only.
    res[0] = alloc_file_clone(f, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
    if (IS_ERR(res[0])) {
        put_pipe_info(inode, inode->i_pipe);
        fput(f);
        return (int)PTR_ERR(res[0]);
    }
    res[0]->private_data = inode->i_pipe;
    res[1] = f;
    stream_open(inode, res[0]);
    stream_open(inode, res[1]);
    return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE))
        return -EINVAL;

    int error = create_pipe_files(files, flags);
    if (error)
        return error;

    error = get_unused_fd_flags(flags);
    if (error < 0)
        goto err_read_pipe;
    fd[0] = error;
    error = get_unused_fd_flags(flags);
    if (error < 0)
        goto err_fdr;
    fd[1] = error;

    files[0]->f_mode |= FMODE_NOWAIT;
    files[1]->f_mode |= FMODE_NOWAIT;
    return 0;

err_fdr:
    put_unused_fd(fd[0]);
err_read_pipe:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int do_pipe_flags(int *fd, int flags)
{
    struct file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(fd[0], files[0]);
        fd_install(fd[1], files[1]);
    }
    return error;
}

static int do_pipe2(int *fildes, int flags)
{
    struct file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd(fd[0]);
            put_unused_fd(fd[1]);
            error = -EFAULT;
        } else {
            fd_install(fd[0], files[0]);
            fd_install(fd[1], files[1]);
        }
    }
    return error;
}

long sys_pipe2(int *fildes, int flags) { return do_pipe2(fildes, flags); }
long sys_pipe(int *fildes) { return do_pipe2(fildes, 0); }

// ---- FIFOs ----

// Sleeps until the counter moves (a partner opened, even if it has left
// again) or a signal comes; called and returns with the pipe locked.
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
    DEFINE_WAIT(rdwait);
    unsigned int cur = *cnt;

    while (cur == *cnt) {
        prepare_to_wait(&pipe->rd_wait, &rdwait, TASK_INTERRUPTIBLE);
        pipe_unlock(pipe);
        schedule();
        finish_wait(&pipe->rd_wait, &rdwait);
        pipe_lock(pipe);
        if (signal_pending(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

int fifo_open(struct inode *inode, struct file *filp)
{
    // An anonymous pipe reopened through /proc never waits for a partner.
    bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
    struct pipe_inode_info *pipe;
    int ret;

    filp->f_version = 0;

    spin_lock(&inode->i_lock);
    if (inode->i_pipe) {
        pipe = inode->i_pipe;
        pipe->files++;
        spin_unlock(&inode->i_lock);
    } else {
        spin_unlock(&inode->i_lock);
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        spin_lock(&inode->i_lock);
        if (unlikely(inode->i_pipe)) {
            // Another opener won the race: use its pipe.
            inode->i_pipe->files++;
            spin_unlock(&inode->i_lock);
            free_pipe_info(pipe);
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->i_lock);
        }
    }
    filp->private_data = pipe;

    mutex_lock(&pipe->mutex);
    stream_open(inode, filp);

    switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
        pipe->r_counter++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up until a writer has opened.
                filp->f_version = pipe->w_counter;
            } else if (wait_for_partner(pipe, &pipe->w_counter)) {
                goto err_rd;
            }
        }
        break;

    case FMODE_WRITE:
        ret = -ENXIO;
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        pipe->w_counter++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers) {
            if (wait_for_partner(pipe, &pipe->r_counter))
                goto err_wr;
        }
        break;

    case FMODE_READ | FMODE_WRITE:
        // Never waits: this open is its own partner.
        pipe->readers++;
        pipe->writers++;
        pipe->r_counter++;
        pipe->w_counter++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;

    default:
        ret = -EINVAL;
        goto err;
    }

    mutex_unlock(&pipe->mutex);
    return 0;

err_rd:
    if (!--pipe->readers)
        wake_up_interruptible(&pipe->wr_wait);
    ret = -ERESTARTSYS;
    goto err;

err_wr:
    if (!--pipe->writers)
        wake_up_interruptible_all(&pipe->rd_wait);
    ret = -ERESTARTSYS;
    goto err;

err:
    mutex_unlock(&pipe->mutex);
    put_pipe_info(inode, pipe);
    return ret;
}

// ---- Sizing sysctls ----

static int pipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write, void *data)
{
    return do_proc_dopipe_max_size_conv(lvalp, valp, write);
}

// Written sizes are rounded as F_SETPIPE_SZ rounds them.
static int proc_dopipe_max_size(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    return do_proc_douintvec(table, write, buffer, lenp, ppos, pipe_max_size_conv, nullptr);
}

static const struct ctl_table fs_pipe_sysctls[] = {
    {
        .procname = "pipe-max-size",
        .data = &pipe_max_size,
        .maxlen = sizeof(pipe_max_size),
        .mode = 0644,
        .proc_handler = proc_dopipe_max_size,
    },
    {
        .procname = "pipe-user-pages-hard",
        .data = &pipe_user_pages_hard,
        .maxlen = sizeof(pipe_user_pages_hard),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
    {
        .procname = "pipe-user-pages-soft",
        .data = &pipe_user_pages_soft,
        .maxlen = sizeof(pipe_user_pages_soft),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
    },
};

int init_pipe_fs(void)
{
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mnt = kern_mount(&pipe_fs_type);
        if (IS_ERR(pipe_mnt)) {
            err = (int)PTR_ERR(pipe_mnt);
            unregister_filesystem(&pipe_fs_type);
        }
    }
    register_sysctl_init("fs", fs_pipe_sysctls);
    return err;
}
fs_initcall(init_pipe_fs);
