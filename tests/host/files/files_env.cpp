#include <norix/readahead.h>
#include "files_env.h"
#include <asm/uaccess.h>
#include <host/layer.h>
#include <norix/slab.h>
#include <norix/uio.h>
#include <norix/task_work.h>
#include <norix/signal.h>
#include <cstring>
#include <cstdlib>
#include <norix/highmem.h>
#include <norix/vmstat.h>
#include <norix/workqueue.h>

struct kmem_cache *files_cachep;
// No page of these tests is a page of the memory map.
int movable_zone;
struct page *mem_map;
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u32 prot) { abort(); }
atomic_long_t _totalram_pages;
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
int __cond_resched_lock(spinlock_t *lock) { return 0; }
// The delayed release list is run by files_run_deferred.
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return true;
}
void delayed_work_timer_fn(struct timer_list *t) {}
unsigned int sysctl_nr_open = 1024 * 1024;
int dput_calls;
int last_sig_sent;
bool test_capable = true;
bool capable(int cap) { return test_capable; }
int tty_hangups;
void tty_vhangup_self(void) { tty_hangups++; }

// The dentries here are owned by their test inodes.
void dput(struct dentry *dentry)
{
    if (dentry)
        dput_calls++;
}
void path_get(const struct path *path) {}
// No walk here: files are opened on the test's inodes directly, and names
// are never found.
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
    return (struct file *)ERR_PTR(-ENOENT);
}
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op)
{
    return (struct file *)ERR_PTR(-ENOENT);
}
static char test_name[64];
struct filename *getname(const char *filename) { return (struct filename *)test_name; }
struct filename *getname_kernel(const char *filename) { return (struct filename *)test_name; }
void putname(struct filename *name) {}
void touch_atime(const struct path *path) {}
// The test files have no mount.
void mntput(struct vfsmount *mnt) {}
int __mnt_want_write(struct vfsmount *mnt) { return 0; }
void __mnt_drop_write(struct vfsmount *mnt) {}
// The host's user memory model is all resident.
size_t fault_in_readable(const void *uaddr, size_t size) { return 0; }
size_t fault_in_safe_writeable(const void *uaddr, size_t size) { return 0; }
void path_put(const struct path *path) { dput(path->dentry); }
pid_t task_pid_nr(struct task_struct *tsk) { return 1; }
void put_pid(struct pid *pid) {}
int send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p)
{
    last_sig_sent = sig;
    return 0;
}

// Task work: queued here and run by files_run_deferred, as on the way
// back to user mode.
static std::vector<struct callback_head *> task_works;
int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify)
{
    task_works.push_back(work);
    return 0;
}
void files_run_deferred()
{
    auto works = task_works;
    task_works.clear();
    for (auto *w : works)
        w->func(w);
    flush_delayed_fput();
}

static mem_inode *mem_of(struct inode *inode) { return container_of(inode, mem_inode, inode); }

static ssize_t mem_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    mem_inode *mi = mem_of(file_inode(iocb->ki_filp));
    if (iocb->ki_pos >= (loff_t)mi->data.size())
        return 0;
    size_t n = std::min(iov_iter_count(to), mi->data.size() - (size_t)iocb->ki_pos);
    size_t done = copy_to_iter(mi->data.data() + iocb->ki_pos, n, to);
    iocb->ki_pos += done;
    return done ? (ssize_t)done : -EFAULT;
}

static ssize_t mem_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    mem_inode *mi = mem_of(file_inode(iocb->ki_filp));
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = mi->data.size();
    size_t n = iov_iter_count(from);
    if (mi->data.size() < iocb->ki_pos + n)
        mi->data.resize(iocb->ki_pos + n);
    size_t done = copy_from_iter(mi->data.data() + iocb->ki_pos, n, from);
    iocb->ki_pos += done;
    mi->inode.i_size = std::max<loff_t>(mi->inode.i_size, iocb->ki_pos);
    return done ? (ssize_t)done : -EFAULT;
}

static int mem_release(struct inode *inode, struct file *file)
{
    mem_of(inode)->releases++;
    return 0;
}

// Entries are at positions 0, 1, 2, ...
static int mem_iterate(struct file *file, struct dir_context *ctx)
{
    mem_inode *mi = mem_of(file_inode(file));
    while (ctx->pos < (loff_t)mi->entries.size()) {
        const mem_entry &e = mi->entries[ctx->pos];
        if (!dir_emit(ctx, e.name.data(), (int)e.name.size(), e.ino, e.type))
            return 0;
        ctx->pos++;
    }
    return 0;
}

const struct file_operations mem_file_fops = { .llseek = generic_file_llseek,
                                               .read_iter = mem_read_iter,
                                               .write_iter = mem_write_iter,
                                               .release = mem_release };
const struct file_operations mem_dir_fops = { .llseek = generic_file_llseek,
                                              .iterate_shared = mem_iterate,
                                              .release = mem_release };

files_task::files_task()
{
    static bool once = [] {
        files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), alignof(struct files_struct), 0, nullptr);
        files_init();
        return true;
    }();
    (void)once;
    for (auto &r : sig.rlim)
        r = { RLIM_INFINITY, RLIM_INFINITY };
    task.signal = &sig;
    task.cred = &init_cred;
    spin_lock_init(&task.alloc_lock);
    task.files = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    files_struct_init(task.files);
    sb.s_maxbytes = 0x7fffffffffffffffLL;
    host_current_task = &task;
    host_user_unmap_all();
    dput_calls = 0;
}

files_task::~files_task()
{
    exit_files(&task);
    files_run_deferred();
    host_rcu_flush();
    host_current_task = nullptr;
    for (auto *mi : inodes)
        delete mi;
    host_user_unmap_all();
}

static mem_inode *new_mem_inode(files_task *t, umode_t mode, const struct file_operations *fops)
{
    auto *mi = new mem_inode;
    mi->inode.i_mode = mode;
    mi->inode.i_sb = &t->sb;
    mi->inode.i_fop = fops;
    mi->inode.i_mapping = &mi->inode.i_data;
    mi->inode.i_data.host = &mi->inode;
    init_rwsem(&mi->inode.i_rwsem);
    mi->dentry.d_inode = &mi->inode;
    t->inodes.push_back(mi);
    return mi;
}

mem_inode *files_task::make_file(const std::string &contents)
{
    mem_inode *mi = new_mem_inode(this, S_IFREG | 0644, &mem_file_fops);
    mi->data.assign(contents.begin(), contents.end());
    mi->inode.i_size = contents.size();
    return mi;
}

mem_inode *files_task::make_dir(const std::vector<mem_entry> &entries)
{
    mem_inode *mi = new_mem_inode(this, S_IFDIR | 0755, &mem_dir_fops);
    mi->entries = entries;
    return mi;
}

struct file *files_task::open_file(mem_inode *mi, int flags)
{
    struct path path = { .mnt = nullptr, .dentry = &mi->dentry };
    struct file *f = alloc_empty_file(flags, current_cred());
    if (IS_ERR(f))
        return f;
    int err = vfs_open(&path, f);
    if (err) {
        fput(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

int files_task::open(mem_inode *mi, int flags)
{
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    struct file *f = open_file(mi, flags);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}

// Character devices: no device node is opened in these tests.
#include <norix/cdev.h>
extern const struct file_operations def_chr_fops;
__attribute__((weak)) const struct file_operations def_chr_fops = {};
__attribute__((weak)) void chrdev_init(void) {}
__attribute__((weak)) void cd_forget(struct inode *inode) {}
__attribute__((weak)) void cdev_put(struct cdev *p) {}

// No page cache here: files start with readahead off.
void file_ra_state_init(struct file_ra_state *ra, struct address_space *)
{
    ra->ra_pages = 0;
    ra->prev_pos = -1;
}
