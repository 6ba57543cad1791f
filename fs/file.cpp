// Descriptor tables: the lowest free descriptor, growth, installation and
// removal, the lock-free lookups, dup, and the copy at fork.
#include <norix/file.h>
#include <norix/bitops.h>
#include <norix/find.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/printk.h>
#include <norix/rcupdate.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/syscalls.h>
#include "file_internal.h"


// The soft limit on descriptor numbers.
static unsigned long nofile_limit(void) { return READ_ONCE(current->signal->rlim[RLIMIT_NOFILE].rlim_cur); }

void free_fdtable(struct fdtable *fdt)
{
    kvfree(fdt->fd);
    kvfree(fdt->open_fds);
    kfree(fdt);
}

static void free_fdtable_rcu(struct rcu_head *rcu) { free_fdtable(container_of(rcu, struct fdtable, rcu)); }

#define BITBIT_NR(nr) BITS_TO_LONGS(BITS_TO_LONGS(nr))
#define BITBIT_SIZE(nr) (BITBIT_NR(nr) * sizeof(long))

// Copies `count` slots' worth of bitmaps and clears what lies beyond.
void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
    unsigned int cpy = count / BITS_PER_BYTE;
    unsigned int set = (nfdt->max_fds - count) / BITS_PER_BYTE;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset((char *)nfdt->open_fds + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset((char *)nfdt->close_on_exec + cpy, 0, set);
    cpy = BITBIT_SIZE(count);
    set = BITBIT_SIZE(nfdt->max_fds) - cpy;
    memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
    memset((char *)nfdt->full_fds_bits + cpy, 0, set);
}

static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
    size_t cpy = ofdt->max_fds * sizeof(struct file *);
    size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset((char *)nfdt->fd + cpy, 0, set);
    copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// A generation large enough for descriptor `nr`: 256 slots, then doubling,
// cut at nr_open (rounded up to whole words; the caller checks again).
struct fdtable *alloc_fdtable(unsigned int nr)
{
    nr /= 256;
    nr = nr + 1 <= 1 ? 1 : 1u << (32 - __builtin_clz(nr)); // smallest power of two >= nr + 1
    nr *= 256;
    if (unlikely(nr > sysctl_nr_open))
        nr = ((sysctl_nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

    auto *fdt = static_cast<struct fdtable *>(kmalloc(sizeof(struct fdtable), GFP_KERNEL_ACCOUNT));
    if (!fdt)
        return nullptr;
    fdt->max_fds = nr;
    fdt->fd = static_cast<struct file **>(kvmalloc(nr * sizeof(struct file *), GFP_KERNEL_ACCOUNT));
    if (!fdt->fd) {
        kfree(fdt);
        return nullptr;
    }
    size_t bits = 2 * nr / BITS_PER_BYTE + BITBIT_SIZE(nr);
    auto *data = static_cast<char *>(kvmalloc(bits < 64 ? 64 : bits, GFP_KERNEL_ACCOUNT));
    if (!data) {
        kvfree(fdt->fd);
        kfree(fdt);
        return nullptr;
    }
    fdt->open_fds = (unsigned long *)data;
    data += nr / BITS_PER_BYTE;
    fdt->close_on_exec = (unsigned long *)data;
    data += nr / BITS_PER_BYTE;
    fdt->full_fds_bits = (unsigned long *)data;
    return fdt;
}

// Replaces the table's generation by one that holds `nr`. Called with
// file_lock held; drops and retakes it.
static int expand_fdtable(struct files_struct *files, unsigned int nr)
{
    spin_unlock(&files->file_lock);
    struct fdtable *new_fdt = alloc_fdtable(nr);
    // A concurrent fd_install either stored into the old generation before
    // the copy or sees resize_in_progress and takes the lock.
    if (atomic_read(&files->count) > 1)
        synchronize_rcu();
    spin_lock(&files->file_lock);
    if (!new_fdt)
        return -ENOMEM;
    if (unlikely(new_fdt->max_fds <= nr)) {
        free_fdtable(new_fdt);
        return -EMFILE;
    }
    struct fdtable *cur_fdt = files_fdtable(files);
    BUG_ON(nr < cur_fdt->max_fds);
    copy_fdtable(new_fdt, cur_fdt);
    rcu_assign_pointer(files->fdt, new_fdt);
    if (cur_fdt != &files->fdtab)
        call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
    smp_wmb();
    return 1;
}

// 0: nothing needed; 1: the table changed or the lock was dropped (read it
// again); or an error. Called with file_lock held.
static int expand_files(struct files_struct *files, unsigned int nr)
{
    int expanded = 0;
repeat:
    struct fdtable *fdt = files_fdtable(files);
    if (nr < fdt->max_fds)
        return expanded;
    if (nr >= sysctl_nr_open)
        return -EMFILE;
    if (unlikely(files->resize_in_progress)) {
        spin_unlock(&files->file_lock);
        expanded = 1;
        wait_event(files->resize_wait, !files->resize_in_progress);
        spin_lock(&files->file_lock);
        goto repeat;
    }
    files->resize_in_progress = true;
    expanded = expand_fdtable(files, nr);
    files->resize_in_progress = false;
    wake_up_all(&files->resize_wait);
    return expanded;
}

static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt, bool set)
{
    if (set)
        __set_bit(fd, fdt->close_on_exec);
    else if (test_bit(fd, fdt->close_on_exec))
        __clear_bit(fd, fdt->close_on_exec);
}

static inline void __set_open_fd(unsigned int fd, struct fdtable *fdt, bool set)
{
    __set_bit(fd, fdt->open_fds);
    __set_close_on_exec(fd, fdt, set);
    fd /= BITS_PER_LONG;
    if (!~fdt->open_fds[fd])
        __set_bit(fd, fdt->full_fds_bits);
}

static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt) { return test_bit(fd, fdt->open_fds); }

void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
    __clear_open_fd(fd, files_fdtable(files));
    if (fd < files->next_fd)
        files->next_fd = fd;
}

static unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
    unsigned int maxfd = fdt->max_fds;
    unsigned int maxbit = maxfd / BITS_PER_LONG;
    unsigned int bitbit = start / BITS_PER_LONG;
    bitbit = find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
    if (bitbit >= maxfd)
        return maxfd;
    if (bitbit > start)
        start = bitbit;
    return find_next_zero_bit(fdt->open_fds, maxfd, start);
}

// Reserves the lowest free descriptor in [start, end).
static int alloc_fd(unsigned start, unsigned end, unsigned flags)
{
    struct files_struct *files = current->files;
    int error;
    spin_lock(&files->file_lock);
repeat:
    struct fdtable *fdt = files_fdtable(files);
    unsigned int fd = start;
    if (fd < files->next_fd)
        fd = files->next_fd;
    if (fd < fdt->max_fds)
        fd = find_next_fd(fdt, fd);
    error = -EMFILE;
    if (fd >= end)
        goto out;
    error = expand_files(files, fd);
    if (error < 0)
        goto out;
    if (error)
        goto repeat;
    if (start <= files->next_fd)
        files->next_fd = fd + 1;
    __set_open_fd(fd, fdt, flags & O_CLOEXEC);
    error = fd;
    if (fdt->fd[fd]) {
        pr_warn("alloc_fd: slot %d not NULL!\n", fd);
        rcu_assign_pointer(fdt->fd[fd], nullptr);
    }
out:
    spin_unlock(&files->file_lock);
    return error;
}

int __get_unused_fd_flags(unsigned flags, unsigned long nofile)
{
    return alloc_fd(0, nofile > UINT_MAX ? UINT_MAX : (unsigned)nofile, flags);
}

int get_unused_fd_flags(unsigned flags) { return __get_unused_fd_flags(flags, nofile_limit()); }

void put_unused_fd(unsigned int fd)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
}

void fd_install(unsigned int fd, struct file *file)
{
    struct files_struct *files = current->files;
    rcu_read_lock_sched();
    if (unlikely(files->resize_in_progress)) {
        rcu_read_unlock_sched();
        spin_lock(&files->file_lock);
        struct fdtable *fdt = files_fdtable(files);
        BUG_ON(fdt->fd[fd] != nullptr);
        rcu_assign_pointer(fdt->fd[fd], file);
        spin_unlock(&files->file_lock);
        return;
    }
    // Pairs with the publication of a new generation in expand_fdtable.
    smp_rmb();
    struct fdtable *fdt = rcu_dereference_raw(files->fdt);
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], file);
    rcu_read_unlock_sched();
}

// Takes the file out of its slot; under file_lock.
struct file *pick_file(struct files_struct *files, unsigned fd)
{
    struct fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        return nullptr;
    struct file *file = fdt->fd[fd];
    if (file) {
        rcu_assign_pointer(fdt->fd[fd], nullptr);
        __put_unused_fd(files, fd);
    }
    return file;
}

int close_fd(unsigned fd)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *file = pick_file(files, fd);
    spin_unlock(&files->file_lock);
    if (!file)
        return -EBADF;
    return filp_close(file, files);
}

struct file *__close_fd_get_file(unsigned int fd) { return pick_file(current->files, fd); }

struct file *close_fd_get_file(unsigned int fd)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct file *file = pick_file(files, fd);
    spin_unlock(&files->file_lock);
    return file;
}

// ---- Lookups ----

static struct file *__fget_files_rcu(struct files_struct *files, unsigned int fd, fmode_t mask)
{
    for (;;) {
        struct fdtable *fdt = rcu_dereference_raw(files->fdt);
        if (unlikely(fd >= fdt->max_fds))
            return nullptr;
        unsigned int nospec = fd;
        struct file **fdentry = fdt->fd + nospec;
        struct file *file = rcu_dereference_raw(*fdentry);
        if (unlikely(!file))
            return nullptr;
        if (unlikely(file->f_mode & mask))
            return nullptr;
        // A count of 0 is a file being released: it may already be gone
        // from the slot, so look again.
        if (unlikely(!atomic_long_inc_not_zero(&file->f_count)))
            continue;
        if (unlikely(file != rcu_dereference_raw(*fdentry)) ||
            unlikely(rcu_dereference_raw(files->fdt) != fdt)) {
            fput(file);
            continue;
        }
        return file;
    }
}

static struct file *__fget_files(struct files_struct *files, unsigned int fd, fmode_t mask)
{
    rcu_read_lock();
    struct file *file = __fget_files_rcu(files, fd, mask);
    rcu_read_unlock();
    return file;
}

struct file *fget(unsigned int fd) { return __fget_files(current->files, fd, FMODE_PATH); }

struct file *fget_raw(unsigned int fd) { return __fget_files(current->files, fd, 0); }

struct file *fget_task(struct task_struct *task, unsigned int fd)
{
    struct file *file = nullptr;
    task_lock(task);
    if (task->files)
        file = __fget_files(task->files, fd, 0);
    task_unlock(task);
    return file;
}

// A table used by one thread alone needs no reference: nobody else can
// close the descriptor while the caller runs.
static unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
    struct files_struct *files = current->files;
    // Pairs with the decrement in put_files_struct.
    if (likely(smp_load_acquire(&files->count.counter) == 1)) {
        struct fdtable *fdt = files_fdtable(files);
        if (unlikely(fd >= fdt->max_fds))
            return 0;
        struct file *file = fdt->fd[fd];
        if (!file || unlikely(file->f_mode & mask))
            return 0;
        return (unsigned long)file;
    }
    struct file *file = __fget_files(files, fd, mask);
    if (!file)
        return 0;
    return FDPUT_FPUT | (unsigned long)file;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }

unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

// Whether the position needs f_pos_lock: another reference exists, or it
// is a directory, whose readers keep a cursor.
static inline bool file_needs_f_pos_lock(struct file *file)
{
    return (file->f_mode & FMODE_ATOMIC_POS) && (file_count(file) > 1 || file->f_op->iterate_shared);
}

unsigned long __fdget_pos(unsigned int fd)
{
    unsigned long v = __fdget(fd);
    struct file *file = (struct file *)(v & ~3UL);
    if (file && file_needs_f_pos_lock(file)) {
        v |= FDPUT_POS_UNLOCK;
        mutex_lock(&file->f_pos_lock);
    }
    return v;
}

void __f_unlock_pos(struct file *f) { mutex_unlock(&f->f_pos_lock); }

struct file *task_lookup_fd_rcu(struct task_struct *task, unsigned int fd)
{
    struct file *file = nullptr;
    task_lock(task);
    struct files_struct *files = task->files;
    if (files) {
        struct fdtable *fdt = rcu_dereference_raw(files->fdt);
        if (fd < fdt->max_fds)
            file = rcu_dereference_raw(fdt->fd[fd]);
    }
    task_unlock(task);
    return file;
}

struct file *task_lookup_next_fd_rcu(struct task_struct *task, unsigned int *ret_fd)
{
    unsigned int fd = *ret_fd;
    struct file *file = nullptr;
    task_lock(task);
    struct files_struct *files = task->files;
    if (files) {
        struct fdtable *fdt = rcu_dereference_raw(files->fdt);
        for (; fd < fdt->max_fds; fd++) {
            file = rcu_dereference_raw(fdt->fd[fd]);
            if (file)
                break;
        }
    }
    task_unlock(task);
    *ret_fd = fd;
    return file;
}

int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned), const void *p)
{
    int res = 0;
    if (!files)
        return 0;
    spin_lock(&files->file_lock);
    for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
        struct file *file = fdt->fd[n];
        if (!file)
            continue;
        res = f(p, file, n);
        if (res)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

void set_close_on_exec(unsigned int fd, int flag)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    __set_close_on_exec(fd, files_fdtable(files), flag);
    spin_unlock(&files->file_lock);
}

bool get_close_on_exec(unsigned int fd)
{
    rcu_read_lock();
    struct fdtable *fdt = files_fdtable(current->files);
    bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
    rcu_read_unlock();
    return res;
}

// ---- Duplication ----

// Entered with file_lock held; releases it.
static int do_dup2(struct files_struct *files, struct file *file, unsigned fd, unsigned flags)
{
    struct fdtable *fdt = files_fdtable(files);
    struct file *tofree = fdt->fd[fd];
    // Reserved by an open still running in another thread.
    if (!tofree && fd_is_open(fd, fdt)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    get_file(file);
    rcu_assign_pointer(fdt->fd[fd], file);
    __set_open_fd(fd, fdt, flags & O_CLOEXEC);
    spin_unlock(&files->file_lock);
    if (tofree)
        filp_close(tofree, files);
    return fd;
}

int replace_fd(unsigned fd, struct file *file, unsigned flags)
{
    struct files_struct *files = current->files;
    if (!file)
        return close_fd(fd);
    if (fd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return do_dup2(files, file, fd, flags);
}

int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    struct files_struct *files = current->files;
    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= nofile_limit())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, newfd);
    struct fdtable *fdt = files_fdtable(files);
    struct file *file = oldfd < fdt->max_fds ? fdt->fd[oldfd] : nullptr;
    if (unlikely(!file)) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err == -EMFILE ? -EBADF : err;
    }
    return do_dup2(files, file, newfd, flags);
}

long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) { return ksys_dup3(oldfd, newfd, flags); }

long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    if (unlikely(newfd == oldfd)) {
        long retval = -EBADF;
        rcu_read_lock();
        struct fdtable *fdt = rcu_dereference_raw(current->files->fdt);
        if (oldfd < fdt->max_fds && rcu_dereference_raw(fdt->fd[oldfd]))
            retval = oldfd;
        rcu_read_unlock();
        return retval;
    }
    return ksys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes)
{
    struct file *file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install(ret, file);
    else
        fput(file);
    return ret;
}

int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
    unsigned long nofile = nofile_limit();
    if (from >= nofile)
        return -EINVAL;
    int err = alloc_fd(from, nofile > UINT_MAX ? UINT_MAX : (unsigned)nofile, flags);
    if (err >= 0) {
        get_file(file);
        fd_install(err, file);
    }
    return err;
}

int __receive_fd(struct file *file, int *ufd, unsigned int o_flags)
{
    int new_fd = get_unused_fd_flags(o_flags);
    if (new_fd < 0)
        return new_fd;
    if (ufd) {
        int error = put_user(new_fd, ufd);
        if (error) {
            put_unused_fd(new_fd);
            return error;
        }
    }
    fd_install(new_fd, get_file(file));
    return new_fd;
}

int receive_fd(struct file *file, unsigned int o_flags) { return __receive_fd(file, nullptr, o_flags); }

int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags)
{
    return replace_fd(new_fd, file, o_flags);
}
