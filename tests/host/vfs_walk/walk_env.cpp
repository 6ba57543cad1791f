// The model tree's file system, mount table and calling task, and the
// services of other areas reduced to what the walk tests exercise.
#include "walk_fixture.h"
#include "../../../fs/dcache_internal.h"
#include <norix/user_namespace.h>
#include <norix/capability.h>
#include <norix/signal.h>
#include <norix/sched/signal.h>
#include <norix/pagemap.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <map>
#include <mutex>
#include <algorithm>
#include <cstdlib>

// ---- Identities: the initial namespace maps every id to itself ----
struct user_namespace init_user_ns = {};
kuid_t make_kuid(struct user_namespace *ns, u32 uid) { return KUIDT_INIT(uid); }
kgid_t make_kgid(struct user_namespace *ns, u32 gid) { return KGIDT_INIT(gid); }
u32 from_kuid(struct user_namespace *ns, kuid_t uid) { return __kuid_val(uid); }
u32 from_kgid(struct user_namespace *ns, kgid_t gid) { return __kgid_val(gid); }
void __put_user_ns(struct user_namespace *ns) {}

unsigned long long walk_caps;
bool ns_capable(struct user_namespace *ns, int cap) { return walk_caps & (1ull << cap); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

int send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p) { return 0; }
void truncate_setsize(struct inode *inode, loff_t newsize) { i_size_write(inode, newsize); }

// ---- Files: the walk's placeholders open them; no descriptors ----
struct file *fget(unsigned int fd) { return nullptr; }
void fput(struct file *file)
{
    if (!atomic_long_dec_and_test(&file->f_count))
        return;
    // A file that never opened holds no references on its path.
    if (file->f_mode & FMODE_OPENED) {
        if (file->f_op && file->f_op->release)
            file->f_op->release(file->f_inode, file);
        path_put(&file->f_path);
    }
    put_cred(file->f_cred);
    kfree(file);
}
// A zeroed file with one reference, not yet opened, and an open that binds
// the path and calls the inode's open (the open-file tests cover the real
// ones).
struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred)
{
    auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
    if (!f)
        return (struct file *)ERR_PTR(-ENOMEM);
    atomic_long_set(&f->f_count, 1);
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    f->f_flags = flags;
    f->f_mode = OPEN_FMODE(flags);
    f->f_cred = get_cred(cred);
    return f;
}
struct file *alloc_empty_file(int flags, const struct cred *cred) { return alloc_empty_file_noaccount(flags, cred); }
int vfs_open(const struct path *path, struct file *file)
{
    struct inode *inode = d_inode(path->dentry);
    file->f_path = *path;
    path_get(path);
    file->f_inode = inode;
    file->f_mapping = inode->i_mapping;
    if (!(file->f_flags & O_PATH)) {
        file->f_op = inode->i_fop;
        if (file->f_op && file->f_op->open) {
            int error = file->f_op->open(inode, file);
            if (error) {
                path_put(&file->f_path);
                file->f_path = {};
                return error;
            }
        }
    }
    file->f_mode |= FMODE_OPENED;
    return 0;
}
struct file *fget_raw(unsigned int fd) { return nullptr; }
void __put_cred(struct cred *cred) {}
struct kmem_cache *fs_cachep;
spinlock_t tasklist_lock = __SPIN_LOCK_UNLOCKED(tasklist_lock);
struct task_struct init_task = { .tasks = LIST_HEAD_INIT(init_task.tasks) };
long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    memcpy(dst, src, size);
    return 0;
}

// ---- The mount table ----
seqlock_t mount_lock = __SEQLOCK_UNLOCKED(mount_lock);
namespace {
std::mutex refs_lock;
std::map<struct vfsmount *, long> refs;
std::vector<struct mount *> attached; // oldest first
} // namespace

struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt) {
        std::lock_guard<std::mutex> g(refs_lock);
        refs[mnt]++;
    }
    return mnt;
}
void mntput(struct vfsmount *mnt)
{
    if (mnt) {
        std::lock_guard<std::mutex> g(refs_lock);
        refs[mnt]--;
    }
}
long model_mnt_refs(struct vfsmount *mnt)
{
    std::lock_guard<std::mutex> g(refs_lock);
    return refs[mnt];
}

void model_attach(struct mount *child, struct mount *parent, struct dentry *mountpoint)
{
    write_seqlock(&mount_lock);
    child->mnt_parent = parent;
    child->mnt_mountpoint = mountpoint;
    attached.push_back(child);
    spin_lock(&mountpoint->d_lock);
    mountpoint->d_flags |= DCACHE_MOUNTED;
    spin_unlock(&mountpoint->d_lock);
    write_sequnlock(&mount_lock);
}
void model_detach(struct mount *child)
{
    write_seqlock(&mount_lock);
    attached.erase(std::remove(attached.begin(), attached.end(), child), attached.end());
    struct dentry *mp = child->mnt_mountpoint;
    bool still = std::any_of(attached.begin(), attached.end(), [&](struct mount *m) { return m->mnt_mountpoint == mp; });
    if (!still) {
        spin_lock(&mp->d_lock);
        mp->d_flags &= ~DCACHE_MOUNTED;
        spin_unlock(&mp->d_lock);
    }
    child->mnt_parent = child;
    child->mnt_mountpoint = child->mnt.mnt_root;
    write_sequnlock(&mount_lock);
}

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    for (auto it = attached.rbegin(); it != attached.rend(); ++it)
        if (&(*it)->mnt_parent->mnt == mnt && (*it)->mnt_mountpoint == dentry)
            return *it;
    return nullptr;
}
struct vfsmount *lookup_mnt(const struct path *path)
{
    read_seqlock_excl(&mount_lock);
    struct mount *m = __lookup_mnt(path->mnt, path->dentry);
    struct vfsmount *res = m ? mntget(&m->mnt) : nullptr;
    read_sequnlock_excl(&mount_lock);
    return res;
}
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (!bastard)
        return 0;
    mntget(bastard);
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    return -1;
}
int __mnt_want_write(struct vfsmount *m) { return (m->mnt_flags & MNT_READONLY) || sb_rdonly(m->mnt_sb) ? -EROFS : 0; }
int mnt_want_write(struct vfsmount *m) { return __mnt_want_write(m); }
void __mnt_drop_write(struct vfsmount *mnt) {}
void mnt_drop_write(struct vfsmount *mnt) {}
int __mnt_want_write_file(struct file *file) { return __mnt_want_write(file->f_path.mnt); }
void __mnt_drop_write_file(struct file *file) {}

// ---- The model file system ----
namespace {
struct dentry *model_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    // Everything that exists is in the cache: a miss is a negative entry.
    d_add(dentry, nullptr);
    return nullptr;
}
struct model_fs *fs_of(struct super_block *sb) { return (struct model_fs *)sb->s_fs_info; }

int model_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    struct inode *inode = fs_of(dir->i_sb)->make_inode(mode);
    if (!inode)
        return -ENOMEM;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    d_instantiate(dentry, inode);
    dget(dentry); // pinned like a RAM file system's entries
    return 0;
}
int model_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
    struct inode *inode = fs_of(dir->i_sb)->make_inode(mode);
    if (!inode)
        return -ENOMEM;
    d_tmpfile(file, inode);
    return vfs_open(&file->f_path, file) ? -EINVAL : 0;
}
} // namespace

const struct inode_operations model_dir_iops = {
    .lookup = model_lookup,
    .create = model_create,
    .tmpfile = model_tmpfile,
};
// The body lives in i_link, so the walk never needs to call this.
const struct inode_operations model_link_iops = {
    .get_link = [](struct dentry *, struct inode *inode, struct delayed_call *) -> const char * {
        return inode->i_link;
    },
};
const struct file_operations model_file_fops = {};

model_fs::model_fs()
{
    sb->s_fs_info = this;
    t.ops.evict_inode = [](struct inode *inode) {
        truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
        if (S_ISLNK(inode->i_mode)) {
            kfree(inode->i_link);
            inode->i_link = nullptr;
        }
    };
    sb->s_user_ns = &init_user_ns;
    sb->s_maxbytes = 1ll << 40;
    sb->s_time_gran = 1;
    sb->s_time_min = 0;
    sb->s_time_max = 1ll << 40;
    (void)percpu_init_rwsem(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
    root = d_make_root(make_inode(S_IFDIR | 0755));
    sb->s_root = root;
    mnt.mnt.mnt_root = root;
    mnt.mnt.mnt_sb = sb;
    mnt.mnt.mnt_idmap = &nop_mnt_idmap;
    mnt.mnt_parent = &mnt;
    mnt.mnt_mountpoint = root;
}

model_fs::~model_fs()
{
    // Drop the references that pin the tree, as a RAM file system's
    // unmount does.
    d_genocide(root);
    down_write(&sb->s_umount);
    shrink_dcache_for_umount(sb);
    up_write(&sb->s_umount);
    sb->s_flags &= ~SB_ACTIVE;
    evict_inodes(sb);
    EXPECT_TRUE(list_empty(&sb->s_inodes));
    host_rcu_flush();
    percpu_free_rwsem(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

struct inode *model_fs::make_inode(umode_t mode)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    if (S_ISDIR(mode)) {
        inode->i_op = &model_dir_iops;
        inode->i_opflags |= IOP_LOOKUP;
    } else if (S_ISLNK(mode)) {
        inode->i_op = &model_link_iops;
    } else {
        inode->i_fop = &model_file_fops;
    }
    return inode;
}

struct dentry *model_fs::add(struct dentry *parent, const char *name, umode_t mode, const char *target)
{
    struct dentry *d = d_alloc_name(parent, name);
    struct inode *inode = make_inode(mode);
    if (target) {
        size_t n = strlen(target) + 1;
        inode->i_link = (char *)kmalloc(n, GFP_KERNEL);
        memcpy(inode->i_link, target, n);
    }
    d_add(d, inode);
    return d; // the tree keeps this reference
}

// ---- The calling task ----
void WalkTest::SetUp()
{
    if (!names_cachep)
        names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, 0, nullptr);
    if (!fs_cachep)
        fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0, 0, nullptr);
    walk_caps = 0;
    fs = std::make_unique<model_fs>();
    refcount_set(&cred.usage, 1000);
    cred.user_ns = &init_user_ns;
    groups = (struct group_info *)calloc(1, sizeof(struct group_info) + 16 * sizeof(kgid_t));
    cred.group_info = groups;
    set_ids(0, 0);
    spin_lock_init(&fsx.lock);
    seqcount_init(&fsx.seq);
    fsx.users = 1;
    fsx.umask = 022;
    task = (struct task_struct *)calloc(1, sizeof(struct task_struct) + 4096);
    task->cred = task->real_cred = &cred;
    task->signal = (struct signal_struct *)calloc(1, sizeof(struct signal_struct));
    for (auto &r : task->signal->rlim)
        r.rlim_cur = r.rlim_max = RLIM_INFINITY;
    task->fs = &fsx;
    host_current_task = task;
    struct path rootp = { fs->vfs(), fs->root };
    set_fs_root(&fsx, &rootp);
    set_fs_pwd(&fsx, &rootp);
}

void WalkTest::TearDown()
{
    path_put(&fsx.root);
    path_put(&fsx.pwd);
    fsx.root = fsx.pwd = {};
    host_current_task = nullptr;
    free(task->signal);
    free(task);
    free(groups);
    fs.reset();
}

int WalkTest::walk(const char *name, unsigned flags, struct path *out)
{
    struct path p;
    int err = kern_path(name, flags, &p);
    if (!err) {
        if (out)
            *out = p;
        else
            path_put(&p);
    }
    return err;
}

// The model tree has no automounting file system, and its files take
// attribute changes as the simple helpers would.
int finish_automount(struct vfsmount *m, const struct path *path)
{
    if (!IS_ERR_OR_NULL(m)) {
        mntput(m);
        mntput(m);
    }
    return -ENOENT;
}
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = d_inode(dentry);
    int error = setattr_prepare(idmap, dentry, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & ATTR_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(idmap, inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

// Character devices: no device node is opened in these tests.
#include <norix/cdev.h>
extern const struct file_operations def_chr_fops;
__attribute__((weak)) const struct file_operations def_chr_fops = {};
__attribute__((weak)) void chrdev_init(void) {}
__attribute__((weak)) void cd_forget(struct inode *inode) {}
__attribute__((weak)) void cdev_put(struct cdev *p) {}
// The seq_file cache is not used by these tests.
__attribute__((weak)) void seq_file_init(void) {}
