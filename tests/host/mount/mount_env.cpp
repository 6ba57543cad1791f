// What the mount tests set up once per binary, as at boot, and the calls
// into the page cache and open files that ramfs names in its operation
// tables but these tests never make.
#include <norix/sched/task.h>
#include <map>
#include <string>
#include <gtest/gtest.h>
#include <norix/xarray.h>
#include <norix/vmstat.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/workqueue.h>
#include <norix/timekeeping.h>
#include <norix/ramfs.h>
#include <norix/sched.h>
#include <norix/nsproxy.h>
#include <norix/user_namespace.h>
#include <norix/highmem.h>
#include <norix/mnt_idmapping.h>
#include <norix/cred.h>
#include <norix/cpumask.h>
#include <norix/seq_file.h>
#include <norix/uio.h>
#include <norix/fs_struct.h>
#include <norix/task_work.h>
#include "../../../fs/mount.h"
#include <norix/pid.h>
#include <norix/sched/task.h>
#include <norix/namei.h>
#include "mount_env.h"
#include "../../../fs/internal.h"

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
void dcache_hash_init_for_test(unsigned int shift);

// Delayed teardowns run when the test flushes the work list.
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return queue_work_on(cpu, wq, &dwork->work);
}

// Only empty files are made: no folio ever enters a mapping.
void truncate_inode_pages_final(struct address_space *mapping) {}
void truncate_setsize(struct inode *inode, loff_t newsize) { i_size_write(inode, newsize); }
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end) { return 0; }
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend) { return 0; }
void address_space_init_once(struct address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    init_rwsem(&mapping->i_mmap_rwsem);
    init_rwsem(&mapping->invalidate_lock);
    spin_lock_init(&mapping->i_private_lock);
    INIT_LIST_HEAD(&mapping->i_private_list);
}
void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
    ts->tv_sec = 1000;
    ts->tv_nsec = 0;
}
void *alloc_large_system_hash(const char *, unsigned long, unsigned long, int, int, unsigned int *, unsigned int *,
                              unsigned long, unsigned long)
{
    return nullptr;
}

// The walk and open files, as far as these tests reach them: paths are
// only taken and dropped, names never looked up, files never opened.
void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}
void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}
int user_path_at_empty(int dfd, const char *name, unsigned flags, struct path *path, int *empty) { return -ENOENT; }
// Names the mount calls look up, as the test registered them.
static std::map<std::string, struct path> test_names;
void mount_test_name(const char *name, const struct path *path)
{
    if (path)
        test_names[name] = *path;
    else
        test_names.erase(name);
}
int kern_path(const char *name, unsigned int flags, struct path *path)
{
    auto it = test_names.find(name);
    if (it == test_names.end())
        return -ENOENT;
    *path = it->second;
    path_get(path);
    return 0;
}
int follow_down_one(struct path *path)
{
    struct vfsmount *mounted = lookup_mnt(path);
    if (!mounted)
        return 0;
    path_put(path);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
    return 1;
}
void chroot_fs_refs(const struct path *old_root, const struct path *new_root) {}
// Every process directory is the test task's.
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    get_task_struct(current);
    return current;
}
struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fops)
{
    return (struct file *)ERR_PTR(-ENOMEM);
}

// The listing files are opened on no /proc inode here: the task whose
// records they show is the reader's own.
struct task_struct *get_proc_task(const struct inode *inode)
{
    get_task_struct(current);
    return current;
}

// Path names walked up the mount tree, as far as the listing files need.
static char *walk_path(struct mount *mnt, struct dentry *d, const struct path *root, char *buf, int buflen,
                       bool *reached)
{
    char *end = buf + buflen, *p = end;
    *--p = 0;
    *reached = false;
    for (;;) {
        if (root && d == root->dentry && &mnt->mnt == root->mnt) {
            *reached = true;
            break;
        }
        if (d == mnt->mnt.mnt_root || IS_ROOT(d)) {
            if (!mnt_has_parent(mnt))
                break;
            d = mnt->mnt_mountpoint;
            mnt = mnt->mnt_parent;
            continue;
        }
        int len = (int)d->d_name.len;
        if (p - buf < len + 2)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        p -= len;
        memcpy(p, d->d_name.name, (size_t)len);
        *--p = '/';
        d = d->d_parent;
    }
    if (p == end - 1)
        *--p = '/';
    return p;
}
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    bool reached;
    char *p = walk_path(real_mount(path->mnt), path->dentry, root, buf, buflen, &reached);
    return !IS_ERR(p) && !reached ? nullptr : p;
}
char *d_path(const struct path *path, char *buf, int buflen)
{
    bool reached;
    return walk_path(real_mount(path->mnt), path->dentry, &current->fs->root, buf, buflen, &reached);
}
char *dentry_path(const struct dentry *dentry, char *buf, int buflen)
{
    char *end = buf + buflen, *p = end;
    *--p = 0;
    for (const struct dentry *d = dentry; !IS_ROOT(d); d = d->d_parent) {
        int len = (int)d->d_name.len;
        if (p - buf < len + 2)
            return (char *)ERR_PTR(-ENAMETOOLONG);
        p -= len;
        memcpy(p, d->d_name.name, (size_t)len);
        *--p = '/';
    }
    if (p == end - 1)
        *--p = '/';
    return p;
}
// Binary-format printing is not reached by the listing files.
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf) { ADD_FAILURE(); return 0; }
// The listing files read into one plain buffer.
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    if (bytes > i->count)
        bytes = i->count;
    memcpy((char *)i->ubuf + i->iov_offset, addr, bytes);
    i->iov_offset += bytes;
    i->count -= bytes;
    return bytes;
}
bool current_in_userns(const struct user_namespace *target_ns) { return true; }
time64_t ktime_get_real_seconds(void) { return 0; }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return (unsigned long)kmalloc(PAGE_SIZE << order, gfp); }
void free_pages(unsigned long addr, unsigned int order) { kfree((void *)addr); }
struct filename *getname_kernel(const char *filename) { return (struct filename *)ERR_PTR(-ENOMEM); }
void putname(struct filename *name) {}
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root)
{
    return -ENOENT;
}
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask) { return 0; }
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr) { return 0; }
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr) {}
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *)) { return 0; }
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 || offset > maxsize)
        return -EINVAL;
    file->f_pos = offset;
    return offset;
}
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    return vfs_setpos(file, offset, maxsize);
}
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) { return -EINVAL; }
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter) { return -EINVAL; }
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) { return -EINVAL; }
int generic_file_mmap(struct file *file, struct vm_area_struct *vma) { return -ENODEV; }

// No file system here writes anything back, and work queues of their own
// are never made.
struct backing_dev_info noop_backing_dev_info;
// Host tasks take no task work: a mount's teardown goes to the delayed
// list the tests flush.
int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify)
{
    return -ESRCH;
}
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...) { return nullptr; }
void destroy_workqueue(struct workqueue_struct *wq) {}
void delayed_work_timer_fn(struct timer_list *t) {}
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    memcpy(dst, src, size);
    return 0;
}
struct nsproxy init_nsproxy;

// One user namespace, every capability, and namespace counts that never
// run out.
struct user_namespace init_user_ns;
// The page cache's dirty marking (the memory code, not linked here).
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio)
{
    return !test_and_set_bit(PG_dirty, &folio->page.flags);
}
// The initial namespace maps every id to itself; new inodes' owners come
// through the mount's ID mapping.
kuid_t make_kuid(struct user_namespace *ns, u32 uid) { return KUIDT_INIT(uid); }
kgid_t make_kgid(struct user_namespace *ns, u32 gid) { return KGIDT_INIT(gid); }
u32 from_kuid(struct user_namespace *ns, kuid_t uid) { return __kuid_val(uid); }
u32 from_kgid(struct user_namespace *ns, kgid_t gid) { return __kgid_val(gid); }
bool in_group_p(kgid_t grp) { return gid_eq(grp, current_fsgid()); }
void __put_user_ns(struct user_namespace *ns) {}
bool capable(int cap) { return true; }
bool ns_capable(struct user_namespace *ns, int cap) { return true; }
static struct ucounts test_ucounts;
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type) { return &test_ucounts; }
void dec_ucount(struct ucounts *ucounts, enum ucount_type type) {}
void synchronize_rcu_expedited(void) { synchronize_rcu(); }
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
    char *buf = (char *)kmalloc(len + 1, gfp);
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}
void set_fs_pwd(struct fs_struct *fs, const struct path *path) {}
void set_fs_root(struct fs_struct *fs, const struct path *path) {}

// The page cache is never filled by these tests: reaching it is a failure.
[[noreturn]] static void no_page_cache(const char *what)
{
    ADD_FAILURE() << what << " reached";
    abort();
}
struct folio *__filemap_get_folio(struct address_space *, pgoff_t, fgf_t, gfp_t) { no_page_cache("filemap"); }
struct folio *read_cache_folio(struct address_space *, pgoff_t, filler_t, struct file *) { no_page_cache("read"); }
void __folio_put(struct folio *) { no_page_cache("folio_put"); }
void folio_unlock(struct folio *) { no_page_cache("folio_unlock"); }
bool folio_mark_dirty(struct folio *) { no_page_cache("folio_mark_dirty"); }
void flush_dcache_folio(struct folio *) { no_page_cache("flush_dcache_folio"); }
void *page_address(const struct page *) { no_page_cache("page_address"); }
void *__kmap_local_page_prot(struct page *, unsigned long) { no_page_cache("kmap"); }
void kunmap_local_indexed(const void *) { no_page_cache("kunmap"); }
struct page *mem_map;
int movable_zone;
int file_write_and_wait_range(struct file *, loff_t, loff_t) { return 0; }
int file_check_and_advance_wb_err(struct file *) { return 0; }

void mount_test_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    radix_tree_init();
    // Mount counts are summed over the possible CPUs.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        set_cpu_possible(cpu, true);
    inode_hash_init_for_test(8);
    dcache_hash_init_for_test(8);
    mount_hash_init_for_test(6);
    (void)register_filesystem(&ramfs_fs_type);
    seq_file_init();
    static struct nsproxy test_nsproxy;
    refcount_set(&test_nsproxy.count, 1);
    current->nsproxy = &test_nsproxy;
    init_cred.user_ns = &init_user_ns;
    current->cred = current->real_cred = &init_cred;
}

namespace {
struct MountEnv : ::testing::Environment {
    void SetUp() override { mount_test_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new MountEnv);
} // namespace

// The file caches are the open-file tests' (vfs_caches_init is not run here).
void files_init(void) {}
void files_maxfiles_init(void) {}

// Character devices: no device node is opened in these tests.
#include <norix/cdev.h>
extern const struct file_operations def_chr_fops;
__attribute__((weak)) const struct file_operations def_chr_fops = {};
__attribute__((weak)) void chrdev_init(void) {}
__attribute__((weak)) void cd_forget(struct inode *inode) {}
__attribute__((weak)) void cdev_put(struct cdev *p) {}
// Sysfs and the "fs" object belong to the device-model tests; mnt_init is
// not run here.
#include <norix/kobject.h>
void kernfs_init(void) {}
int sysfs_init(void) { return 0; }
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent) { return nullptr; }
// tmpfs is not linked here: the root file system the mount tests build is
// a RAM file system, as with a root device.
void shmem_init(void) {}
int shmem_init_fs_context(struct fs_context *fc) { return ramfs_init_fs_context(fc); }

// Walks from a given place: "/" stays at the start and, with LOOKUP_DOWN,
// steps onto what is mounted there; other names come from the table of
// mount_test_name.
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path)
{
    if (strcmp(name, "/"))
        return kern_path(name, flags, path);
    path->mnt = mnt;
    path->dentry = dentry;
    path_get(path);
    if (flags & LOOKUP_DOWN)
        while (d_mountpoint(path->dentry) && follow_down_one(path))
            ;
    return 0;
}

// Namespace inode numbers.
static unsigned int next_inum = 0xf0000000U;
int proc_alloc_inum(unsigned int *inum)
{
    *inum = next_inum++;
    return 0;
}
void proc_free_inum(unsigned int inum) {}
bool cred_ns_capable(const struct cred *cred, struct user_namespace *ns, int cap) { return true; }

// No namespace files here: nothing is one.
#include <norix/proc_ns.h>
const struct dentry_operations ns_dentry_operations = {};
struct ns_common *get_proc_ns(const struct inode *inode) { return (struct ns_common *)inode->i_private; }
