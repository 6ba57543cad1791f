// pidfds: descriptors that name a process by its identifier object, so
// that it can be waited for, polled for its exit or have a descriptor
// taken from it without the races of reused numbers.
#include <norix/pid.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/fcntl.h>
#include <norix/anon_inodes.h>
#include <norix/poll.h>
#include <norix/ptrace.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/rwsem.h>
#include <norix/syscalls.h>
#include <norix/err.h>
#include <norix/errno.h>

static int pidfd_release(struct inode *inode, struct file *file)
{
    auto *pid = static_cast<struct pid *>(file->private_data);
    file->private_data = nullptr;
    put_pid(pid);
    return 0;
}

// Readable once the process has exited.
static unsigned int pidfd_poll(struct file *file, struct poll_table_struct *pts)
{
    auto *pid = static_cast<struct pid *>(file->private_data);
    poll_wait(file, &pid->wait_pidfd, pts);
    return thread_group_exited(pid) ? (EPOLLIN | EPOLLRDNORM) : 0;
}

static const struct file_operations pidfd_fops = {
    .poll = pidfd_poll,
    .release = pidfd_release,
};

struct pid *pidfd_pid(const struct file *file)
{
    if (file->f_op == &pidfd_fops)
        return static_cast<struct pid *>(file->private_data);
    return (struct pid *)ERR_PTR(-EBADF);
}

struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
    struct fd f = fdget(fd);
    if (!fd_file(f))
        return (struct pid *)ERR_PTR(-EBADF);
    struct pid *pid = pidfd_pid(fd_file(f));
    if (!IS_ERR(pid)) {
        get_pid(pid);
        *flags = fd_file(f)->f_flags;
    }
    fdput(f);
    return pid;
}

// A reserved descriptor and its file, not yet installed.
static int __pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
    if (flags & ~(O_NONBLOCK | O_RDWR | O_CLOEXEC))
        return -EINVAL;
    int pidfd = get_unused_fd_flags(O_CLOEXEC);
    if (pidfd < 0)
        return pidfd;
    struct file *file = anon_inode_getfile("[pidfd]", &pidfd_fops, pid, (int)(flags | O_RDWR));
    if (IS_ERR(file)) {
        put_unused_fd(pidfd);
        return (int)PTR_ERR(file);
    }
    get_pid(pid);
    *ret = file;
    return pidfd;
}

// Only a thread-group leader is named by a pidfd.
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret)
{
    if (!pid || hlist_empty(&pid->tasks[PIDTYPE_TGID]))
        return -EINVAL;
    return __pidfd_prepare(pid, flags, ret);
}

static int pidfd_create(struct pid *pid, unsigned int flags)
{
    struct file *file;
    int pidfd = pidfd_prepare(pid, flags, &file);
    if (pidfd < 0)
        return pidfd;
    fd_install((unsigned int)pidfd, file);
    return pidfd;
}

long sys_pidfd_open(pid_t upid, unsigned int flags)
{
    if (flags & ~O_NONBLOCK)
        return -EINVAL;
    if (upid <= 0)
        return -EINVAL;
    struct pid *p = find_get_pid(upid);
    if (!p)
        return -ESRCH;
    int fd = pidfd_create(p, flags);
    put_pid(p);
    return fd;
}

// A descriptor of the process behind a pidfd, for a caller allowed to
// trace it.
long sys_pidfd_getfd(int pidfd, int fd, unsigned int flags)
{
    if (flags)
        return -EINVAL;
    unsigned int f_flags;
    struct pid *pid = pidfd_get_pid((unsigned int)pidfd, &f_flags);
    if (IS_ERR(pid))
        return PTR_ERR(pid);
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    put_pid(pid);
    if (!task)
        return -ESRCH;

    struct file *file;
    if (down_read_killable(&task->signal->exec_update_lock)) {
        put_task_struct(task);
        return -EINTR;
    }
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS))
        file = (struct file *)ERR_PTR(-EPERM);
    else
        file = fget_task(task, (unsigned int)fd);
    up_read(&task->signal->exec_update_lock);
    put_task_struct(task);
    if (!file)
        return -EBADF;
    if (IS_ERR(file))
        return PTR_ERR(file);
    int ret = receive_fd(file, O_CLOEXEC);
    fput(file);
    return ret;
}
