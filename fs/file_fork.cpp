// Whole descriptor tables: the copy at fork, dropping at exit,
// close-on-exec and close_range.
#include <norix/file.h>
#include <norix/bitops.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/string.h>
#include <norix/syscalls.h>
#include "file_internal.h"

void files_struct_init(struct files_struct *files)
{
    memset(files, 0, sizeof(*files));
    atomic_set(&files->count, 1);
    init_waitqueue_head(&files->resize_wait);
    spin_lock_init(&files->file_lock);
    files->fdtab.max_fds = NR_OPEN_DEFAULT;
    files->fdtab.fd = &files->fd_array[0];
    files->fdtab.close_on_exec = files->close_on_exec_init;
    files->fdtab.open_fds = files->open_fds_init;
    files->fdtab.full_fds_bits = files->full_fds_bits_init;
    files->fdt = &files->fdtab;
}

// Slots up to the last word of open_fds that has a bit set, in whole words.
static unsigned int count_open_files(struct fdtable *fdt)
{
    unsigned int size = fdt->max_fds;
    unsigned int i;
    for (i = size / BITS_PER_LONG; i > 0;) {
        if (fdt->open_fds[--i])
            break;
    }
    return (i + 1) * BITS_PER_LONG;
}

static unsigned int sane_fdtable_size(struct fdtable *fdt, unsigned int max_fds)
{
    unsigned int count = count_open_files(fdt);
    if (max_fds < NR_OPEN_DEFAULT)
        max_fds = NR_OPEN_DEFAULT;
    return ALIGN(count < max_fds ? count : max_fds, BITS_PER_LONG);
}

struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds, int *errorp)
{
    *errorp = -ENOMEM;
    auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!newf)
        return nullptr;
    files_struct_init(newf);
    struct fdtable *new_fdt = &newf->fdtab;

    spin_lock(&oldf->file_lock);
    struct fdtable *old_fdt = files_fdtable(oldf);
    unsigned int open_files = sane_fdtable_size(old_fdt, max_fds);

    // The old table may grow while its lock is dropped for the allocation.
    while (unlikely(open_files > new_fdt->max_fds)) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            free_fdtable(new_fdt);
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            *errorp = -ENOMEM;
            goto out_release;
        }
        if (unlikely(new_fdt->max_fds < open_files)) {
            free_fdtable(new_fdt);
            *errorp = -EMFILE;
            goto out_release;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = files_fdtable(oldf);
        open_files = sane_fdtable_size(old_fdt, max_fds);
    }

    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    {
        struct file **old_fds = old_fdt->fd;
        struct file **new_fds = new_fdt->fd;
        for (unsigned int i = open_files; i != 0; i--) {
            struct file *f = *old_fds++;
            if (f) {
                get_file(f);
            } else {
                // Reserved by an open in progress in another thread: the
                // child does not inherit the number.
                __clear_open_fd(open_files - i, new_fdt);
            }
            rcu_assign_pointer(*new_fds++, f);
        }
    }
    spin_unlock(&oldf->file_lock);
    memset(new_fdt->fd + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
    rcu_assign_pointer(newf->fdt, new_fdt);
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
    return nullptr;
}

static struct fdtable *close_files(struct files_struct *files)
{
    // Nobody else uses the table: it needs no lock.
    struct fdtable *fdt = files->fdt;
    unsigned int i, j = 0;
    for (;;) {
        i = j * BITS_PER_LONG;
        if (i >= fdt->max_fds)
            break;
        unsigned long set = fdt->open_fds[j++];
        while (set) {
            if (set & 1) {
                struct file *file = xchg(&fdt->fd[i], nullptr);
                if (file) {
                    filp_close(file, files);
                }
            }
            i++;
            set >>= 1;
        }
    }
    return fdt;
}

void put_files_struct(struct files_struct *files)
{
    if (atomic_dec_and_test(&files->count)) {
        struct fdtable *fdt = close_files(files);
        if (fdt != &files->fdtab)
            free_fdtable(fdt);
        kmem_cache_free(files_cachep, files);
    }
}

void exit_files(struct task_struct *tsk)
{
    struct files_struct *files = tsk->files;
    if (files) {
        task_lock(tsk);
        tsk->files = nullptr;
        task_unlock(tsk);
        put_files_struct(files);
    }
}

void do_close_on_exec(struct files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned int i = 0;; i++) {
        struct fdtable *fdt = files_fdtable(files);
        unsigned int fd = i * BITS_PER_LONG;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], nullptr);
            __put_unused_fd(files, fd);
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            spin_lock(&files->file_lock);
        }
    }
    spin_unlock(&files->file_lock);
}

// A private copy of the caller's table when it is shared.
int unshare_fd(unsigned long unshare_flags, unsigned int max_fds, struct files_struct **new_fdp)
{
    struct files_struct *fd = current->files;
    int error = 0;
    if ((unshare_flags & CLONE_FILES) && (fd && atomic_read(&fd->count) > 1)) {
        *new_fdp = dup_fd(fd, max_fds, &error);
        if (!*new_fdp)
            return error;
    }
    return 0;
}

static void __range_cloexec(struct files_struct *cur_fds, unsigned int fd, unsigned int max_fd)
{
    spin_lock(&cur_fds->file_lock);
    struct fdtable *fdt = files_fdtable(cur_fds);
    if (max_fd > fdt->max_fds - 1)
        max_fd = fdt->max_fds - 1;
    if (fd <= max_fd)
        bitmap_set(fdt->close_on_exec, fd, max_fd - fd + 1);
    spin_unlock(&cur_fds->file_lock);
}

static void __range_close(struct files_struct *files, unsigned int fd, unsigned int max_fd)
{
    spin_lock(&files->file_lock);
    unsigned int n = files_fdtable(files)->max_fds;
    if (max_fd >= n)
        max_fd = n - 1;
    for (; fd <= max_fd; fd++) {
        struct file *file = pick_file(files, fd);
        if (file) {
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            spin_lock(&files->file_lock);
        } else {
            // The kernel preempts when the lock is dropped.
            __cond_resched_lock(&files->file_lock);
        }
    }
    spin_unlock(&files->file_lock);
}

int __close_range(unsigned fd, unsigned max_fd, unsigned int flags)
{
    struct task_struct *me = current;
    struct files_struct *cur_fds = me->files, *fds = nullptr;

    if (flags & ~(CLOSE_RANGE_UNSHARE | CLOSE_RANGE_CLOEXEC))
        return -EINVAL;
    if (fd > max_fd)
        return -EINVAL;
    if (flags & CLOSE_RANGE_UNSHARE) {
        unsigned int max_unshare_fds = ~0u;
        // Closing everything from fd up: the copy need not hold it.
        if (!(flags & CLOSE_RANGE_CLOEXEC)) {
            rcu_read_lock();
            if (max_fd >= files_fdtable(cur_fds)->max_fds - 1)
                max_unshare_fds = fd;
            rcu_read_unlock();
        }
        int ret = unshare_fd(CLONE_FILES, max_unshare_fds, &fds);
        if (ret)
            return ret;
        if (fds)
            swap(cur_fds, fds);
    }
    if (flags & CLOSE_RANGE_CLOEXEC)
        __range_cloexec(cur_fds, fd, max_fd);
    else
        __range_close(cur_fds, fd, max_fd);
    if (fds) {
        // cur_fds is the private copy; fds the table that was shared.
        task_lock(me);
        me->files = cur_fds;
        task_unlock(me);
        put_files_struct(fds);
    }
    return 0;
}

long sys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags)
{
    return __close_range(fd, max_fd, flags);
}
