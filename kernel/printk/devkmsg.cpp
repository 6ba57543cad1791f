// /dev/kmsg: one log record per read in the machine-readable form (also
// what extended consoles print), records written by user space, and the
// policy that can switch such writes off or rate-limit them.
#include "internal.h"

#include <norix/capability.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memdev.h>
#include <norix/mutex.h>
#include <norix/poll.h>
#include <norix/ratelimit.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/syslog.h>
#include <norix/sysctl.h>
#include <norix/uaccess.h>
#include <norix/uio.h>
#include <norix/wait.h>
#include <norix/devkmsg.h>
#include <norix/fcntl.h>
#include <norix/kstrtox.h>

u64 syslog_clear_seq(void);

int devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;
char devkmsg_log_str[DEVKMSG_STR_MAX_SIZE] = "ratelimit";

int __control_devkmsg(const char *str)
{
    if (!str)
        return -EINVAL;
    size_t len = strlen("on");
    if (!strncmp(str, "on", len)) {
        devkmsg_log = DEVKMSG_LOG_MASK_ON;
        return (int)len;
    }
    len = strlen("off");
    if (!strncmp(str, "off", len)) {
        devkmsg_log = DEVKMSG_LOG_MASK_OFF;
        return (int)len;
    }
    len = strlen("ratelimit");
    if (!strncmp(str, "ratelimit", len)) {
        devkmsg_log = DEVKMSG_LOG_MASK_DEFAULT;
        return (int)len;
    }
    return -EINVAL;
}

static int __init control_devkmsg(char *str)
{
    if (__control_devkmsg(str) < 0) {
        pr_warn("printk: printk.devkmsg: bad option string '%s'\n", str);
        return 1;
    }
    // The sysctl shows what the command line chose; the rate-limit text
    // is already there.
    if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
        strscpy(devkmsg_log_str, "on", sizeof(devkmsg_log_str));
    else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
        strscpy(devkmsg_log_str, "off", sizeof(devkmsg_log_str));
    // The command line wins over later sysctl writes.
    devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
    return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

int devkmsg_sysctl_set_loglvl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char old_str[DEVKMSG_STR_MAX_SIZE];
    unsigned int old = 0;
    size_t old_len = 0;

    if (write) {
        if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK)
            return -EINVAL;
        old = devkmsg_log;
        strscpy(old_str, devkmsg_log_str, DEVKMSG_STR_MAX_SIZE);
        old_len = *lenp;
    }

    int err = proc_dostring(table, write, buffer, lenp, ppos);
    if (err)
        return err;

    if (write) {
        err = __control_devkmsg(devkmsg_log_str);
        // The value and one newline, nothing else.
        if (err < 0 || (size_t)(err + 1) != old_len) {
            devkmsg_log = old;
            strscpy(devkmsg_log_str, old_str, DEVKMSG_STR_MAX_SIZE);
            return -EINVAL;
        }
    }
    return 0;
}

static const struct ctl_table devkmsg_sysctls[] = {
    {
        .procname = "printk_devkmsg",
        .data = devkmsg_log_str,
        .maxlen = DEVKMSG_STR_MAX_SIZE,
        .mode = 0644,
        .proc_handler = devkmsg_sysctl_set_loglvl,
    },
};

static int __init devkmsg_sysctl_init(void)
{
    register_sysctl_init("kernel", devkmsg_sysctls);
    return 0;
}
late_initcall(devkmsg_sysctl_init);

struct devkmsg_user {
    u64 seq; // read and written under the read mutex or with the atomics
    struct ratelimit_state rs;
    struct mutex lock;
    struct printk_buffers pbufs;
};

static u64 devkmsg_seq_read(struct devkmsg_user *user) { return __atomic_load_n(&user->seq, __ATOMIC_RELAXED); }
static void devkmsg_seq_set(struct devkmsg_user *user, u64 seq) { __atomic_store_n(&user->seq, seq, __ATOMIC_RELAXED); }

// The log's facility for records written from user space.
constexpr int LOG_USER_FACILITY = 1;

static int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, nullptr, fmt, args);
    va_end(args);
    return r;
}

static ssize_t devkmsg_write(struct kiocb *iocb, struct iov_iter *from)
{
    int level = default_message_loglevel;
    int facility = LOG_USER_FACILITY;
    struct file *file = iocb->ki_filp;
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    size_t len = iov_iter_count(from);
    ssize_t ret = len;

    if (len > PRINTKRB_RECORD_MAX)
        return -EINVAL;
    // Switched off: writes vanish.
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return len;
    if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
        if (!___ratelimit(&user->rs, current->comm))
            return ret;
    }

    char *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    buf[len] = '\0';
    if (copy_from_iter(buf, len, from) != len) {
        kfree(buf);
        return -EFAULT;
    }

    // "<N>" in front: the low three bits are the level, the rest the
    // facility when not zero.
    char *line = buf;
    if (line[0] == '<') {
        char *endp = nullptr;
        unsigned int u = simple_strtoul(line + 1, &endp, 10);
        if (endp && endp[0] == '>') {
            level = u & 7;
            if ((u >> 3) & 0xff)
                facility = (u >> 3) & 0xff;
            line = endp + 1;
        }
    }

    devkmsg_emit(facility, level, "%s", line);
    kfree(buf);
    return ret;
}

static ssize_t devkmsg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    struct printk_message pmsg = { .pbufs = &user->pbufs, .outbuf_len = 0, .seq = 0, .dropped = 0 };

    int ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;

    if (!printk_get_next_message(&pmsg, devkmsg_seq_read(user), true, false)) {
        if (file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
            goto out;
        }
        // Wait until a record at or after the reader's place exists.
        ret = wait_event_interruptible(log_wait,
                                       printk_get_next_message(&pmsg, devkmsg_seq_read(user), true, false));
        if (ret)
            goto out;
    }

    if (pmsg.dropped) {
        // Records were overwritten: say so once, then go on from the
        // oldest still there.
        devkmsg_seq_set(user, pmsg.seq);
        ret = -EPIPE;
        goto out;
    }

    devkmsg_seq_set(user, pmsg.seq + 1);
    if (pmsg.outbuf_len > count) {
        ret = -EINVAL;
        goto out;
    }
    if (copy_to_user(buf, pmsg.pbufs->outbuf, pmsg.outbuf_len)) {
        ret = -EFAULT;
        goto out;
    }
    ret = pmsg.outbuf_len;
out:
    mutex_unlock(&user->lock);
    return ret;
}

// Only whence moves the reader; offsets make no sense for records.
static loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    if (offset)
        return -ESPIPE;

    switch (whence) {
    case SEEK_SET:
        devkmsg_seq_set(user, prb_first_valid_seq(prb));
        return 0;
    case SEEK_DATA:
        // Where syslog's read-all starts; nothing is cleared.
        devkmsg_seq_set(user, syslog_clear_seq());
        return 0;
    case SEEK_END:
        devkmsg_seq_set(user, prb_next_seq(prb));
        return 0;
    default:
        return -EINVAL;
    }
}

static unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    struct printk_info info;
    unsigned int ret = 0;

    poll_wait(file, &log_wait, wait);
    if (prb_read_valid_info(prb, devkmsg_seq_read(user), &info, nullptr)) {
        ret = EPOLLIN | EPOLLRDNORM;
        if (info.seq != devkmsg_seq_read(user))
            ret |= EPOLLERR | EPOLLPRI;
    }
    return ret;
}

static int devkmsg_open(struct inode *inode, struct file *file)
{
    if (devkmsg_log & DEVKMSG_LOG_MASK_OFF)
        return -EPERM;

    // Writers need no permission to read the log.
    if ((file->f_flags & O_ACCMODE) != O_WRONLY) {
        int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
        if (err)
            return err;
    }

    auto *user = static_cast<struct devkmsg_user *>(kvmalloc(sizeof(struct devkmsg_user), GFP_KERNEL));
    if (!user)
        return -ENOMEM;
    ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
    mutex_init(&user->lock);
    devkmsg_seq_set(user, prb_first_valid_seq(prb));
    file->private_data = user;
    return 0;
}

static int devkmsg_release(struct inode *inode, struct file *file)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    if (user->rs.missed) {
        pr_warn("printk: %s: %d output lines suppressed due to ratelimiting\n", current->comm, user->rs.missed);
        user->rs.missed = 0;
    }
    kvfree(user);
    return 0;
}

const struct file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};
