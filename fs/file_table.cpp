// Open file objects: the "filp" cache, the system-wide count and its
// limit, allocation, and the final release when the last reference goes.
#include <norix/init.h>
#include <norix/sysctl.h>
#include <norix/file.h>
#include <norix/cdev.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/cred.h>
#include <norix/capability.h>
#include <norix/percpu_counter.h>
#include <norix/slab.h>
#include <norix/mm.h>
#include <norix/vmstat.h>
#include <norix/workqueue.h>
#include <norix/task_work.h>
#include <norix/pid.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/hardirq.h>
#include "internal.h"

struct files_stat_struct files_stat = { .nr_files = 0, .nr_free_files = 0, .max_files = 8192 };
static struct kmem_cache *filp_cachep;
static struct percpu_counter nr_files;

// A file opened by a stacking file system on an underlying path.
struct backing_file {
    struct file file;
    struct path real_path;
};

static struct backing_file *backing_file(struct file *f) { return container_of(f, struct backing_file, file); }

struct path *backing_file_real_path(struct file *f) { return &backing_file(f)->real_path; }

static void file_free_rcu(struct rcu_head *head)
{
    struct file *f = container_of(head, struct file, f_rcuhead);
    put_cred(f->f_cred);
    if (f->f_mode & FMODE_BACKING)
        kfree(backing_file(f));
    else
        kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
    if (f->f_mode & FMODE_BACKING)
        path_put(backing_file_real_path(f));
    if (!(f->f_mode & FMODE_NOACCOUNT))
        percpu_counter_dec(&nr_files);
    call_rcu(&f->f_rcuhead, file_free_rcu);
}

unsigned long get_nr_files(void) { return percpu_counter_read_positive(&nr_files); }

unsigned long get_max_files(void) { return files_stat.max_files; }

// What /proc/sys/fs/file-nr shows: the count is refreshed only when read.
void proc_nr_files(void) { files_stat.nr_files = get_nr_files(); }

static void init_file(struct file *f, int flags, const struct cred *cred)
{
    f->f_cred = get_cred(cred);
    atomic_long_set(&f->f_count, 1);
    rwlock_init(&f->f_owner.lock);
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    f->f_flags = flags;
    f->f_mode = OPEN_FMODE(flags) | (flags & FMODE_NONOTIFY);
}

struct file *alloc_empty_file(int flags, const struct cred *cred)
{
    static unsigned long old_max;

    // Near the limit pay for the exact sum before refusing.
    if (get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        if ((unsigned long)percpu_counter_sum_positive(&nr_files) >= files_stat.max_files) {
            if (get_nr_files() > old_max) {
                pr_info("VFS: file-max limit %lu reached\n", get_max_files());
                old_max = get_nr_files();
            }
            return (struct file *)ERR_PTR(-ENFILE);
        }
    }
    auto *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return (struct file *)ERR_PTR(-ENOMEM);
    init_file(f, flags, cred);
    percpu_counter_inc(&nr_files);
    return f;
}

struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred)
{
    auto *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return (struct file *)ERR_PTR(-ENOMEM);
    init_file(f, flags, cred);
    f->f_mode |= FMODE_NOACCOUNT;
    return f;
}

struct file *alloc_empty_backing_file(int flags, const struct cred *cred)
{
    auto *ff = static_cast<struct backing_file *>(kzalloc(sizeof(struct backing_file), GFP_KERNEL));
    if (!ff)
        return (struct file *)ERR_PTR(-ENOMEM);
    init_file(&ff->file, flags, cred);
    ff->file.f_mode |= FMODE_NOACCOUNT | FMODE_BACKING;
    return &ff->file;
}

// Binds a new file to a path and operations without an open call; the
// caller's path references pass to the file.
static void file_init_path(struct file *file, const struct path *path, const struct file_operations *fop)
{
    file->f_path = *path;
    file->f_inode = path->dentry->d_inode;
    file->f_mapping = file->f_inode->i_mapping;
    file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
    file->f_sb_err = errseq_sample(&file->f_inode->i_sb->s_wb_err);
    if (fop->llseek)
        file->f_mode |= FMODE_LSEEK;
    if ((file->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
        file->f_mode |= FMODE_CAN_READ;
    if ((file->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        file->f_mode |= FMODE_CAN_WRITE;
    file->f_iocb_flags = iocb_flags_of(file->f_flags);
    file->f_mode |= FMODE_OPENED;
    file->f_op = fop;
    if ((file->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        i_readcount_inc(path->dentry->d_inode);
}

struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fops)
{
    struct file *file = alloc_empty_file(flags, current_cred());
    if (!IS_ERR(file))
        file_init_path(file, path, fops);
    return file;
}

struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops)
{
    struct file *f = alloc_file(&base->f_path, flags, fops);
    if (!IS_ERR(f)) {
        path_get(&f->f_path);
        f->f_mapping = base->f_mapping;
    }
    return f;
}

// The last reference is gone: undo the open and free the object.
static void __fput(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct vfsmount *mnt = file->f_path.mnt;
    struct inode *inode = file->f_inode;
    fmode_t mode = file->f_mode;

    if (!(mode & FMODE_OPENED))
        goto out;
    // Watchers, locks and asynchronous notification would be dropped here
    // first; none of them exists yet, so the file has nothing to unhook.
    if (file->f_op->fasync && (file->f_flags & FASYNC))
        file->f_op->fasync(-1, file, 0);
    if (file->f_op->release)
        file->f_op->release(inode, file);
    if (unlikely(inode && S_ISCHR(inode->i_mode) && inode->i_cdev != nullptr && !(mode & FMODE_PATH)))
        cdev_put(inode->i_cdev);
    put_pid(file->f_owner.pid);
    if ((mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        i_readcount_dec(inode);
    if (mode & FMODE_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(mnt);
    }
    dput(dentry);
    if (mode & FMODE_NEED_UNMOUNT)
        dissolve_on_fput(mnt);
    mntput(mnt);
out:
    file_free(file);
}

static LLIST_HEAD(delayed_fput_list);

static void delayed_fput(struct work_struct *unused)
{
    struct llist_node *node = llist_del_all(&delayed_fput_list);
    struct file *f, *t;
    llist_for_each_entry_safe(f, t, node, f_llist) __fput(f);
}

static void ____fput(struct callback_head *work) { __fput(container_of(work, struct file, f_rcuhead)); }

static DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

void flush_delayed_fput(void) { delayed_fput(nullptr); }

void fput(struct file *file)
{
    if (!atomic_long_dec_and_test(&file->f_count))
        return;
    struct task_struct *task = current;
    if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
        init_task_work(&file->f_rcuhead, ____fput);
        if (!task_work_add(task, &file->f_rcuhead, TWA_RESUME))
            return;
        // Past its exit-time flush: the delayed list takes the file.
    }
    if (llist_add(&file->f_llist, &delayed_fput_list))
        schedule_delayed_work(&delayed_fput_work, 1);
}

// For close(2), which returns to user space straight after: the release
// runs in the caller.
void __fput_sync(struct file *file)
{
    if (atomic_long_dec_and_test(&file->f_count))
        __fput(file);
}

void files_init(void)
{
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                    nullptr);
    if (percpu_counter_init(&nr_files, 0, GFP_KERNEL))
        panic("VFS: cannot count open files");
}

// One file per 10 KiB of memory not already in use at start-up (with half
// as much again reserved), and never fewer than 8192.
unsigned long files_max_for_memory(unsigned long total, long free_pages)
{
    unsigned long nr_free = free_pages < 0 ? 0 : (unsigned long)free_pages;
    unsigned long memreserve = ((total - nr_free) * 3) >> 1;
    if (memreserve > total - 1)
        memreserve = total - 1;
    unsigned long n = ((total - memreserve) * (PAGE_SIZE / 1024)) / 10;
    return n > 8192 ? n : 8192;
}

void files_maxfiles_init(void)
{
    files_stat.max_files = files_max_for_memory(totalram_pages(), global_zone_page_state(NR_FREE_PAGES));
}

// ---- Sysctls ----

static const unsigned long file_max_limit = 2147483647;
static const int nr_open_min = 32;
static const int nr_open_max = 0x3fffffe0; // the largest descriptor table

// The count is only refreshed when somebody looks.
static int proc_nr_files(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    files_stat.nr_files = get_nr_files();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static const struct ctl_table fs_stat_sysctls[] = {
    {
        .procname = "file-nr",
        .data = &files_stat,
        .maxlen = sizeof(files_stat),
        .mode = 0444,
        .proc_handler = proc_nr_files,
    },
    {
        .procname = "file-max",
        .data = &files_stat.max_files,
        .maxlen = sizeof(files_stat.max_files),
        .mode = 0644,
        .proc_handler = proc_doulongvec_minmax,
        .extra1 = SYSCTL_LONG_ZERO,
        .extra2 = (void *)&file_max_limit,
    },
    {
        .procname = "nr_open",
        .data = &sysctl_nr_open,
        .maxlen = sizeof(unsigned int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = (void *)&nr_open_min,
        .extra2 = (void *)&nr_open_max,
    },
};

static int __init init_fs_stat_sysctls(void)
{
    register_sysctl_init("fs", fs_stat_sysctls);
    return 0;
}
fs_initcall(init_fs_stat_sysctls);
