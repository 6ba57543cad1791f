// fcntl: descriptor and status flags, duplication, file owners and the
// SIGIO/SIGURG they receive, and the asynchronous-notification lists.
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/pipe_fs_i.h>
#include <norix/pid.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/user_namespace.h>
#include <norix/mnt_idmapping.h>
#include <norix/slab.h>
#include <norix/uaccess.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/signal.h>
#include <norix/printk.h>
#include <norix/init.h>
#include <norix/bug.h>

struct flock;
struct flock64;
// Record locks, leases, directory notification and seals: their own areas.
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock);
int fcntl_setlease(unsigned int fd, struct file *filp, int arg);
int fcntl_getlease(struct file *filp);
int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg);
long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg);

// The user forms of the record-lock argument (16 and 32 bytes).
struct flock {
    short l_type;
    short l_whence;
    long l_start;
    long l_len;
    int l_pid;
};
struct flock64 {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_pid;
};
static_assert(sizeof(struct flock) == 16 && sizeof(struct flock64) == 32);

static int setfl(int fd, struct file *filp, unsigned int arg)
{
    struct inode *inode = file_inode(filp);
    int error;

    if (((arg ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
        return -EPERM;

    if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
        if (!inode_owner_or_capable(mnt_idmap(filp->f_path.mnt), inode))
            return -EPERM;

    // For FIFOs O_DIRECT selects packet mode.
    if ((arg & O_DIRECT) && !S_ISFIFO(inode->i_mode) && !(filp->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;

    if (filp->f_op->check_flags) {
        error = filp->f_op->check_flags(arg);
        if (error)
            return error;
    }

    // The fasync operation sets or clears FASYNC itself.
    if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
        error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
        if (error < 0)
            return error;
    }

    spin_lock(&filp->f_lock);
    filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
    filp->f_iocb_flags = iocb_flags_of(filp->f_flags);
    spin_unlock(&filp->f_lock);
    return 0;
}

// ---- Owners ----

static void f_modown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
    write_lock_irq(&filp->f_owner.lock);
    if (force || !filp->f_owner.pid) {
        put_pid(filp->f_owner.pid);
        filp->f_owner.pid = get_pid(pid);
        filp->f_owner.pid_type = type;
        if (pid) {
            const struct cred *cred = current_cred();
            filp->f_owner.uid = cred->uid;
            filp->f_owner.euid = cred->euid;
        }
    }
    write_unlock_irq(&filp->f_owner.lock);
}

void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force)
{
    f_modown(filp, pid, type, force);
}

int f_setown(struct file *filp, int who, int force)
{
    enum pid_type type;
    struct pid *pid = nullptr;
    int ret = 0;

    // The negation of the minimum int would overflow.
    if (who == INT_MIN)
        return -EINVAL;
    type = PIDTYPE_TGID;
    if (who < 0) {
        type = PIDTYPE_PGID;
        who = -who;
    }

    rcu_read_lock();
    if (who) {
        pid = find_vpid(who);
        if (!pid)
            ret = -ESRCH;
    }
    if (!ret)
        __f_setown(filp, pid, type, force);
    rcu_read_unlock();
    return ret;
}

void f_delown(struct file *filp) { f_modown(filp, nullptr, PIDTYPE_TGID, 1); }

pid_t f_getown(struct file *filp)
{
    pid_t pid = 0;

    read_lock_irq(&filp->f_owner.lock);
    rcu_read_lock();
    if (pid_task(filp->f_owner.pid, (enum pid_type)filp->f_owner.pid_type)) {
        pid = pid_vnr(filp->f_owner.pid);
        if (filp->f_owner.pid_type == PIDTYPE_PGID)
            pid = -pid;
    }
    rcu_read_unlock();
    read_unlock_irq(&filp->f_owner.lock);
    return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner;
    enum pid_type type;

    if (copy_from_user(&owner, (void *)arg, sizeof(owner)))
        return -EFAULT;

    switch (owner.type) {
    case F_OWNER_TID:
        type = PIDTYPE_PID;
        break;
    case F_OWNER_PID:
        type = PIDTYPE_TGID;
        break;
    case F_OWNER_PGRP:
        type = PIDTYPE_PGID;
        break;
    default:
        return -EINVAL;
    }

    int ret = 0;
    rcu_read_lock();
    struct pid *pid = find_vpid(owner.pid);
    if (owner.pid && !pid)
        ret = -ESRCH;
    else
        __f_setown(filp, pid, type, 1);
    rcu_read_unlock();
    return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
    struct f_owner_ex owner = {};
    int ret = 0;

    read_lock_irq(&filp->f_owner.lock);
    rcu_read_lock();
    if (pid_task(filp->f_owner.pid, (enum pid_type)filp->f_owner.pid_type))
        owner.pid = pid_vnr(filp->f_owner.pid);
    rcu_read_unlock();
    switch (filp->f_owner.pid_type) {
    case PIDTYPE_PID:
        owner.type = F_OWNER_TID;
        break;
    case PIDTYPE_TGID:
        owner.type = F_OWNER_PID;
        break;
    case PIDTYPE_PGID:
        owner.type = F_OWNER_PGRP;
        break;
    default:
        WARN_ON(1);
        ret = -EINVAL;
        break;
    }
    read_unlock_irq(&filp->f_owner.lock);

    if (!ret && copy_to_user((void *)arg, &owner, sizeof(owner)))
        ret = -EFAULT;
    return ret;
}

static int f_getowner_uids(struct file *filp, unsigned long arg)
{
    struct user_namespace *user_ns = current_user_ns();
    u32 src[2];

    read_lock_irq(&filp->f_owner.lock);
    src[0] = from_kuid(user_ns, filp->f_owner.uid);
    src[1] = from_kuid(user_ns, filp->f_owner.euid);
    read_unlock_irq(&filp->f_owner.lock);

    if (copy_to_user((void *)arg, src, sizeof(src)))
        return -EFAULT;
    return 0;
}

// Write-life hints: not set, none, short, medium, long, extreme.
#define WRITE_LIFE_EXTREME 5

static long fcntl_rw_hint(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(file);
    u64 *argp = (u64 *)arg;
    u64 hint;

    switch (cmd) {
    case F_GET_RW_HINT:
        hint = inode->i_write_hint;
        if (copy_to_user(argp, &hint, sizeof(*argp)))
            return -EFAULT;
        return 0;
    case F_SET_RW_HINT:
        if (copy_from_user(&hint, argp, sizeof(hint)))
            return -EFAULT;
        if (hint > WRITE_LIFE_EXTREME)
            return -EINVAL;
        inode_lock(inode);
        inode->i_write_hint = (u8)hint;
        inode_unlock(inode);
        return 0;
    default:
        return -EINVAL;
    }
}

static long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
    void *argp = (void *)arg;
    struct flock flock;
    long err = -EINVAL;

    switch (cmd) {
    case F_DUPFD:
        err = f_dupfd((unsigned int)arg, filp, 0);
        break;
    case F_DUPFD_CLOEXEC:
        err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
        break;
    case F_GETFD:
        err = get_close_on_exec(fd) ? FD_CLOEXEC : 0;
        break;
    case F_SETFD:
        err = 0;
        set_close_on_exec(fd, arg & FD_CLOEXEC);
        break;
    case F_GETFL:
        err = filp->f_flags;
        break;
    case F_SETFL:
        err = setfl(fd, filp, (unsigned int)arg);
        break;
    case F_GETLK:
        if (copy_from_user(&flock, argp, sizeof(flock)))
            return -EFAULT;
        err = fcntl_getlk(filp, cmd, &flock);
        if (!err && copy_to_user(argp, &flock, sizeof(flock)))
            return -EFAULT;
        break;
    case F_SETLK:
    case F_SETLKW:
        if (copy_from_user(&flock, argp, sizeof(flock)))
            return -EFAULT;
        err = fcntl_setlk(fd, filp, cmd, &flock);
        break;
    case F_GETOWN:
        // Process-group ids come back negative, which is also how an
        // error looks; callers tell them apart by errno.
        err = f_getown(filp);
        break;
    case F_SETOWN:
        err = f_setown(filp, (int)arg, 1);
        break;
    case F_GETOWN_EX:
        err = f_getown_ex(filp, arg);
        break;
    case F_SETOWN_EX:
        err = f_setown_ex(filp, arg);
        break;
    case F_GETOWNER_UIDS:
        err = f_getowner_uids(filp, arg);
        break;
    case F_GETSIG:
        err = filp->f_owner.signum;
        break;
    case F_SETSIG:
        if (arg > _NSIG)
            break;
        err = 0;
        filp->f_owner.signum = (int)arg;
        break;
    case F_GETLEASE:
        err = fcntl_getlease(filp);
        break;
    case F_SETLEASE:
        err = fcntl_setlease(fd, filp, (int)arg);
        break;
    case F_NOTIFY:
        err = fcntl_dirnotify(fd, filp, (unsigned int)arg);
        break;
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        err = pipe_fcntl(filp, cmd, (unsigned int)arg);
        break;
    case F_ADD_SEALS:
    case F_GET_SEALS:
        err = memfd_fcntl(filp, cmd, (unsigned int)arg);
        break;
    case F_GET_RW_HINT:
    case F_SET_RW_HINT:
        err = fcntl_rw_hint(filp, cmd, arg);
        break;
    default:
        break;
    }
    return err;
}

static bool check_fcntl_cmd(unsigned int cmd)
{
    switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
    case F_GETFD:
    case F_SETFD:
    case F_GETFL:
        return true;
    }
    return false;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget_raw(fd);
    long err = -EBADF;

    if (fd_empty(f))
        return err;
    if (unlikely(fd_file(f)->f_mode & FMODE_PATH)) {
        if (!check_fcntl_cmd(cmd))
            goto out;
    }
    err = do_fcntl(fd, cmd, arg, fd_file(f));
out:
    fdput(f);
    return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    void *argp = (void *)arg;
    struct fd f = fdget_raw(fd);
    struct flock64 flock;
    long err = -EBADF;

    if (fd_empty(f))
        return err;
    if (unlikely(fd_file(f)->f_mode & FMODE_PATH)) {
        if (!check_fcntl_cmd(cmd))
            goto out;
    }

    switch (cmd) {
    case F_GETLK64:
    case F_OFD_GETLK:
        err = -EFAULT;
        if (copy_from_user(&flock, argp, sizeof(flock)))
            break;
        err = fcntl_getlk64(fd_file(f), cmd, &flock);
        if (!err && copy_to_user(argp, &flock, sizeof(flock)))
            err = -EFAULT;
        break;
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        err = -EFAULT;
        if (copy_from_user(&flock, argp, sizeof(flock)))
            break;
        err = fcntl_setlk64(fd, fd_file(f), cmd, &flock);
        break;
    default:
        err = do_fcntl(fd, cmd, arg, fd_file(f));
        break;
    }
out:
    fdput(f);
    return err;
}

// ---- SIGIO delivery ----

// si_band of each reason code.
static const s32 band_table[6] = {
    0x41,  // POLL_IN: in, normal read
    0x304, // POLL_OUT: out, normal and band write
    0x441, // POLL_MSG: in, normal read, message
    0x8,   // POLL_ERR
    0x82,  // POLL_PRI: priority, band read
    0x18,  // POLL_HUP: hang-up, error
};

// The owner may signal the target when either of its ids matches.
static bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
    const struct cred *cred = __task_cred(p);
    return (uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
            uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid));
}

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason,
                               enum pid_type type)
{
    // Read once: F_SETSIG may change it without the owner lock.
    int signum = READ_ONCE(fown->signum);

    if (!sigio_perm(p, fown, signum))
        return;

    if (signum) {
        kernel_siginfo_t si;
        clear_siginfo(&si);
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = reason;
        // Signals whose codes mean something of their own get SI_SIGIO.
        switch (signum) {
        case SIGILL:
        case SIGTRAP:
        case SIGBUS:
        case SIGFPE:
        case SIGSEGV:
        case SIGCHLD:
        case SIGSYS:
            si.si_code = SI_SIGIO;
            break;
        }
        BUG_ON((reason < POLL_IN) || (reason > POLL_HUP));
        si.si_band = band_table[reason - POLL_IN];
        si.si_fd = fd;
        if (!do_send_sig_info(signum, &si, p, type))
            return;
    }
    do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, type);
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
    struct task_struct *p;
    unsigned long flags;

    read_lock_irqsave(&fown->lock, flags);
    enum pid_type type = (enum pid_type)fown->pid_type;
    struct pid *pid = fown->pid;
    if (!pid)
        goto out_unlock_fown;

    if (type <= PIDTYPE_TGID) {
        rcu_read_lock();
        p = pid_task(pid, PIDTYPE_PID);
        if (!p && type == PIDTYPE_TGID)
            p = pid_task(pid, PIDTYPE_TGID);
        if (p)
            send_sigio_to_task(p, fown, fd, band, type);
        rcu_read_unlock();
    } else {
        spin_lock(&tasklist_lock);
        do_each_pid_task(pid, type, p) {
            send_sigio_to_task(p, fown, fd, band, type);
        }
        spin_unlock(&tasklist_lock);
    }
out_unlock_fown:
    read_unlock_irqrestore(&fown->lock, flags);
}

static void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, enum pid_type type)
{
    if (sigio_perm(p, fown, SIGURG))
        do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type);
}

int send_sigurg(struct fown_struct *fown)
{
    struct task_struct *p;
    unsigned long flags;
    int ret = 0;

    read_lock_irqsave(&fown->lock, flags);
    enum pid_type type = (enum pid_type)fown->pid_type;
    struct pid *pid = fown->pid;
    if (!pid)
        goto out_unlock_fown;

    ret = 1;
    if (type <= PIDTYPE_TGID) {
        rcu_read_lock();
        p = pid_task(pid, PIDTYPE_PID);
        if (!p && type == PIDTYPE_TGID)
            p = pid_task(pid, PIDTYPE_TGID);
        if (p)
            send_sigurg_to_task(p, fown, type);
        rcu_read_unlock();
    } else {
        spin_lock(&tasklist_lock);
        do_each_pid_task(pid, type, p) {
            send_sigurg_to_task(p, fown, type);
        }
        spin_unlock(&tasklist_lock);
    }
out_unlock_fown:
    read_unlock_irqrestore(&fown->lock, flags);
    return ret;
}

// ---- Asynchronous-notification lists ----

static DEFINE_SPINLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
    struct fasync_struct *fa, **fp;
    int result = 0;

    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        write_lock_irq(&fa->fa_lock);
        fa->fa_file = nullptr;
        write_unlock_irq(&fa->fa_lock);
        *fp = fa->fa_next;
        kfree_rcu(fa, fa_rcu);
        filp->f_flags &= ~FASYNC;
        result = 1;
        break;
    }
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return result;
}

struct fasync_struct *fasync_alloc(void)
{
    return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(struct fasync_struct *nw) { kmem_cache_free(fasync_cache, nw); }

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *nw)
{
    struct fasync_struct *fa, **fp;

    spin_lock(&filp->f_lock);
    spin_lock(&fasync_lock);
    for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
        if (fa->fa_file != filp)
            continue;
        write_lock_irq(&fa->fa_lock);
        fa->fa_fd = fd;
        write_unlock_irq(&fa->fa_lock);
        goto out;
    }

    rwlock_init(&nw->fa_lock);
    nw->magic = FASYNC_MAGIC;
    nw->fa_file = filp;
    nw->fa_fd = fd;
    nw->fa_next = *fapp;
    rcu_assign_pointer(*fapp, nw);
    filp->f_flags |= FASYNC;
out:
    spin_unlock(&fasync_lock);
    spin_unlock(&filp->f_lock);
    return fa;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
    struct fasync_struct *nw = fasync_alloc();
    if (!nw)
        return -ENOMEM;
    // Already registered: the descriptor was updated, nothing changed.
    if (fasync_insert_entry(fd, filp, fapp, nw)) {
        fasync_free(nw);
        return 0;
    }
    return 1;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
    if (!on)
        return fasync_remove_entry(filp, fapp);
    return fasync_add_entry(fd, filp, fapp);
}

static void kill_fasync_rcu(struct fasync_struct *fa, int sig, int band)
{
    while (fa) {
        unsigned long flags;
        if (fa->magic != FASYNC_MAGIC) {
            pr_err("kill_fasync: bad magic number in fasync_struct!\n");
            return;
        }
        read_lock_irqsave(&fa->fa_lock, flags);
        if (fa->fa_file) {
            struct fown_struct *fown = &fa->fa_file->f_owner;
            // SIGURG has its own delivery unless a signal was chosen.
            if (!(sig == SIGURG && fown->signum == 0))
                send_sigio(fown, fa->fa_fd, band);
        }
        read_unlock_irqrestore(&fa->fa_lock, flags);
        fa = rcu_dereference(fa->fa_next);
    }
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
    // Lock-free when nobody registered: the common case for pipes.
    if (*fp) {
        rcu_read_lock();
        kill_fasync_rcu(rcu_dereference(*fp), sig, band);
        rcu_read_unlock();
    }
}

static int __init fcntl_init(void)
{
    fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC | SLAB_ACCOUNT,
                                     nullptr);
    return 0;
}
device_initcall(fcntl_init);
