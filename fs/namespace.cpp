// Mount objects: allocation and IDs, the mount and mount-point hashes, the
// per-CPU reference and writer counts, the final release, the constructors
// the kernel uses itself and the start-up of the mount machinery.
#include <norix/sysfs.h>
#include <norix/kernfs.h>
#include <norix/kobject.h>
#include "mount.h"
#include <norix/shmem_fs.h>
#include <norix/fs_context.h>
#include <norix/fs_struct.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/rculist.h>
#include <norix/workqueue.h>
#include <norix/sched.h>
#include <norix/task_work.h>
#include <norix/nsproxy.h>
#include <norix/init.h>

static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);
DEFINE_IDA(mnt_group_ida);
seqlock_t mount_lock = __SEQLOCK_UNLOCKED(mount_lock);

struct hlist_head *mount_hashtable;
struct hlist_head *mountpoint_hashtable;
unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;

static __initdata unsigned long mhash_entries;
static int __init set_mhash_entries(char *str)
{
    if (!str)
        return 0;
    mhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("mhash_entries=", set_mhash_entries);

static __initdata unsigned long mphash_entries;
static int __init set_mphash_entries(char *str)
{
    if (!str)
        return 0;
    mphash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("mphash_entries=", set_mphash_entries);

struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)mnt / HASH_LINE_BYTES);
    tmp += ((unsigned long)dentry / HASH_LINE_BYTES);
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

// ---- Allocation ----

static int mnt_alloc_id(struct mount *mnt)
{
    int res = ida_alloc_range(&mnt_id_ida, 0, 0x7fffffff, GFP_KERNEL);
    if (res < 0)
        return res;
    mnt->mnt_id = res;
    return 0;
}

void mnt_free_id(struct mount *mnt) { ida_free(&mnt_id_ida, mnt->mnt_id); }

struct mount *alloc_vfsmnt(const char *name)
{
    struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
    if (!mnt)
        return nullptr;
    if (mnt_alloc_id(mnt))
        goto out_free_cache;
    if (name) {
        mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL_ACCOUNT);
        if (!mnt->mnt_devname)
            goto out_free_id;
    }
    mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
    if (!mnt->mnt_pcp)
        goto out_free_devname;
    this_cpu_add(mnt->mnt_pcp->mnt_count, 1);

    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_HLIST_NODE(&mnt->mnt_mp_list);
    INIT_LIST_HEAD(&mnt->mnt_umounting);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_HLIST_HEAD(&mnt->mnt_stuck_children);
    INIT_HLIST_HEAD(&mnt->mnt_pins);
    mnt->mnt.mnt_idmap = &nop_mnt_idmap;
    return mnt;

out_free_devname:
    kfree_const(mnt->mnt_devname);
out_free_id:
    mnt_free_id(mnt);
out_free_cache:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

void free_vfsmnt(struct mount *mnt)
{
    mnt_idmap_put(mnt->mnt.mnt_idmap);
    kfree_const(mnt->mnt_devname);
    free_percpu(mnt->mnt_pcp);
    kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(struct rcu_head *head) { free_vfsmnt(container_of(head, struct mount, mnt_rcu)); }

// ---- Reference counts ----

void mnt_add_count(struct mount *mnt, int n) { this_cpu_add(mnt->mnt_pcp->mnt_count, n); }

int mnt_get_count(struct mount *mnt)
{
    int count = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count;
    return count;
}

unsigned int mnt_get_writers(struct mount *mnt)
{
    unsigned int count = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        count += per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers;
    return count;
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

static void cleanup_mnt(struct mount *mnt)
{
    struct hlist_node *p;
    struct mount *m;

    WARN_ON(mnt_get_writers(mnt));
    hlist_for_each_entry_safe(m, p, &mnt->mnt_stuck_children, mnt_umount) {
        hlist_del(&m->mnt_umount);
        mntput(&m->mnt);
    }
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static LLIST_HEAD(delayed_mntput_list);
static void __cleanup_mnt(struct callback_head *head) { cleanup_mnt(container_of(head, struct mount, mnt_rcu)); }

static void delayed_mntput(struct work_struct *unused)
{
    struct llist_node *node = llist_del_all(&delayed_mntput_list);
    struct mount *m, *t;
    llist_for_each_entry_safe(m, t, node, mnt_llist)
        cleanup_mnt(m);
}
static DECLARE_DELAYED_WORK(delayed_mntput_work, delayed_mntput);

// The dentries a release unhashes are put after the mount lock is dropped.
static void release_unhashed_children(struct mount *mnt, struct list_head *dentries)
{
    struct mount *p, *tmp;
    list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) {
        struct mountpoint *mp = p->mnt_mp;
        p->mnt_parent = p;
        p->mnt_mountpoint = p->mnt.mnt_root;
        list_del_init(&p->mnt_child);
        hlist_del_init_rcu(&p->mnt_hash);
        hlist_del_init(&p->mnt_mp_list);
        p->mnt_mp = nullptr;
        if (mp && --mp->m_count == 0) {
            struct dentry *dentry = mp->m_dentry;
            spin_lock(&dentry->d_lock);
            dentry->d_flags &= ~DCACHE_MOUNTED;
            spin_unlock(&dentry->d_lock);
            dput_to_list(dentry, dentries);
            hlist_del(&mp->m_hash);
            kfree(mp);
        }
        hlist_add_head(&p->mnt_umount, &mnt->mnt_stuck_children);
    }
}

void mntput_no_expire(struct mount *mnt)
{
    LIST_HEAD(list);
    int count;

    rcu_read_lock();
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        // Long-term: whoever clears mnt_ns keeps a reference across a
        // grace period, so this cannot be the last one.
        mnt_add_count(mnt, -1);
        rcu_read_unlock();
        return;
    }
    lock_mount_hash();
    smp_mb(); // pairs with the increment in __legitimize_mnt
    mnt_add_count(mnt, -1);
    count = mnt_get_count(mnt);
    if (count != 0) {
        WARN_ON(count < 0);
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    if (unlikely(mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();

    list_del(&mnt->mnt_instance);
    if (unlikely(!list_empty(&mnt->mnt_mounts)))
        release_unhashed_children(mnt, &list);
    unlock_mount_hash();
    shrink_dentry_list(&list);

    if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
        // A user task tears the mount down on its way back to user mode;
        // a kernel thread, or a task past taking task work, leaves it to
        // the work queue.
        struct task_struct *task = current;
        if (likely(!(task->flags & PF_KTHREAD))) {
            init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
            if (!task_work_add(task, &mnt->mnt_rcu, TWA_RESUME))
                return;
        }
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
            schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    cleanup_mnt(mnt);
}

void mntput(struct vfsmount *mnt)
{
    if (mnt) {
        struct mount *m = real_mount(mnt);
        if (unlikely(m->mnt_expiry_mark))
            WRITE_ONCE(m->mnt_expiry_mark, 0);
        mntput_no_expire(m);
    }
}

void mnt_make_shortterm(struct vfsmount *mnt)
{
    if (mnt)
        real_mount(mnt)->mnt_ns = nullptr;
}

// ---- Lock-free lookups ----

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    struct hlist_head *head = m_hash(mnt, dentry);
    struct mount *p;
    hlist_for_each_entry_rcu(p, head, mnt_hash)
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    return nullptr;
}

int __legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
    struct mount *mnt;
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (bastard == nullptr)
        return 0;
    mnt = real_mount(bastard);
    mnt_add_count(mnt, 1);
    smp_mb(); // pairs with the barrier in mntput_no_expire
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
        mnt_add_count(mnt, -1);
        return 1;
    }
    lock_mount_hash();
    if (unlikely(bastard->mnt_flags & MNT_DOOMED)) {
        mnt_add_count(mnt, -1);
        unlock_mount_hash();
        return 1;
    }
    unlock_mount_hash();
    return -1;
}

bool legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
    int res = __legitimize_mnt(bastard, seq);
    if (likely(!res))
        return true;
    if (unlikely(res < 0)) {
        rcu_read_unlock();
        mntput(bastard);
        rcu_read_lock();
    }
    return false;
}

struct vfsmount *lookup_mnt(const struct path *path)
{
    struct mount *child_mnt;
    struct vfsmount *m;
    unsigned seq;

    rcu_read_lock();
    do {
        seq = read_seqbegin(&mount_lock);
        child_mnt = __lookup_mnt(path->mnt, path->dentry);
        m = child_mnt ? &child_mnt->mnt : nullptr;
    } while (!legitimize_mnt(m, seq));
    rcu_read_unlock();
    return m;
}

bool path_is_mountpoint(const struct path *path)
{
    unsigned seq;
    bool res;

    if (!d_mountpoint(path->dentry))
        return false;
    rcu_read_lock();
    do {
        seq = read_seqbegin(&mount_lock);
        struct mount *mnt = __lookup_mnt(path->mnt, path->dentry);
        res = mnt && !(mnt->mnt.mnt_flags & MNT_SYNC_UMOUNT);
    } while (read_seqretry(&mount_lock, seq));
    rcu_read_unlock();
    return res;
}

// ---- Write access ----

bool __mnt_is_readonly(struct vfsmount *mnt) { return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb); }

static int mnt_is_readonly(struct vfsmount *mnt)
{
    if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
        return 1;
    smp_rmb(); // the flag is set before the superblock turns read-only
    return __mnt_is_readonly(mnt);
}

int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int ret = 0;

    preempt_disable();
    this_cpu_add(mnt->mnt_pcp->mnt_writers, 1);
    smp_mb(); // the count is visible before MNT_WRITE_HOLD is read
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
        cpu_relax();
    smp_rmb();
    if (mnt_is_readonly(m)) {
        this_cpu_add(mnt->mnt_pcp->mnt_writers, -1);
        ret = -EROFS;
    }
    preempt_enable();
    return ret;
}

int mnt_want_write(struct vfsmount *m)
{
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

int __mnt_want_write_file(struct file *file)
{
    if (file->f_mode & FMODE_WRITER) {
        if (__mnt_is_readonly(file->f_path.mnt))
            return -EROFS;
        return 0;
    }
    return __mnt_want_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
    sb_start_write(file_inode(file)->i_sb);
    int ret = __mnt_want_write_file(file);
    if (ret)
        sb_end_write(file_inode(file)->i_sb);
    return ret;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
    preempt_disable();
    this_cpu_add(real_mount(mnt)->mnt_pcp->mnt_writers, -1);
    preempt_enable();
}

void mnt_drop_write(struct vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

void __mnt_drop_write_file(struct file *file)
{
    if (!(file->f_mode & FMODE_WRITER))
        __mnt_drop_write(file->f_path.mnt);
}

void mnt_drop_write_file(struct file *file)
{
    __mnt_drop_write_file(file);
    sb_end_write(file_inode(file)->i_sb);
}

int sb_prepare_remount_readonly(struct super_block *sb)
{
    struct mount *mnt;
    int err = 0;

    if (atomic_long_read(&sb->s_remove_count))
        return -EBUSY;
    lock_mount_hash();
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) {
        if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
            smp_mb(); // the hold is visible before the writers are summed
            if (mnt_get_writers(mnt) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    if (!err && atomic_long_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
        if (mnt->mnt.mnt_flags & MNT_WRITE_HOLD)
            mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    unlock_mount_hash();
    return err;
}

// ---- Constructors ----

struct vfsmount *vfs_create_mount(struct fs_context *fc)
{
    struct mount *mnt;

    if (!fc->root)
        return (struct vfsmount *)ERR_PTR(-EINVAL);
    mnt = alloc_vfsmnt(fc->source ? fc->source : "none");
    if (!mnt)
        return (struct vfsmount *)ERR_PTR(-ENOMEM);
    if (fc->sb_flags & SB_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;
    atomic_inc(&fc->root->d_sb->s_active);
    mnt->mnt.mnt_sb = fc->root->d_sb;
    mnt->mnt.mnt_root = dget(fc->root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;

    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &mnt->mnt.mnt_sb->s_mounts);
    unlock_mount_hash();
    return &mnt->mnt;
}

struct vfsmount *fc_mount(struct fs_context *fc)
{
    int err = vfs_get_tree(fc);
    if (!err) {
        up_write(&fc->root->d_sb->s_umount);
        return vfs_create_mount(fc);
    }
    return (struct vfsmount *)ERR_PTR(err);
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
    struct fs_context *fc;
    struct vfsmount *mnt;
    int ret = 0;

    if (!type)
        return (struct vfsmount *)ERR_PTR(-EINVAL);
    fc = fs_context_for_mount(type, flags);
    if (IS_ERR(fc))
        return (struct vfsmount *)fc;
    if (name)
        ret = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!ret)
        ret = parse_monolithic_mount_data(fc, data);
    if (!ret)
        mnt = fc_mount(fc);
    else
        mnt = (struct vfsmount *)ERR_PTR(ret);
    put_fs_context(fc);
    return mnt;
}

struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type, const char *name,
                              void *data)
{
    if (mountpoint->d_sb->s_user_ns != &init_user_ns)
        return (struct vfsmount *)ERR_PTR(-EPERM);
    return vfs_kern_mount(type, SB_SUBMOUNT, name, data);
}

struct vfsmount *kern_mount(struct file_system_type *type)
{
    struct vfsmount *mnt = vfs_kern_mount(type, SB_KERNMOUNT, type->name, nullptr);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = (struct mnt_namespace *)MNT_NS_INTERNAL;
    return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
    if (!IS_ERR(mnt)) {
        mnt_make_shortterm(mnt);
        synchronize_rcu(); // fast-path droppers that saw mnt_ns are done
        mntput(mnt);
    }
}

// A private copy of the path's mount, torn down at once by its last put.
struct vfsmount *mnt_clone_internal(const struct path *path)
{
    struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);
    if (IS_ERR(p))
        return (struct vfsmount *)ERR_CAST(p);
    p->mnt.mnt_flags |= MNT_INTERNAL;
    return &p->mnt;
}

void kern_unmount_array(struct vfsmount *mnt[], unsigned int num)
{
    for (unsigned int i = 0; i < num; i++)
        mnt_make_shortterm(mnt[i]);
    synchronize_rcu_expedited();
    for (unsigned int i = 0; i < num; i++)
        mntput(mnt[i]);
}

// ---- Start-up ----

static void __init init_mount_tree(void)
{
    struct vfsmount *mnt;
    struct mount *m;
    struct mnt_namespace *ns;
    struct path root;

    mnt = vfs_kern_mount(&rootfs_fs_type, 0, "rootfs", nullptr);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");

    ns = alloc_mnt_ns(&init_user_ns, false);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    m = real_mount(mnt);
    ns->root = m;
    ns->mounts = 1;
    list_add(&m->mnt_list, &ns->list);
    m->mnt_ns = ns;
    init_mnt_ns = ns;
    init_nsproxy.mnt_ns = ns;
    get_mnt_ns(ns);

    m->mnt.mnt_flags |= MNT_LOCKED;

    root.mnt = mnt;
    root.dentry = mnt->mnt_root;
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}

struct kobject *fs_kobj;

void __init mnt_init(void)
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
                                  nullptr);

    mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, HASH_ZERO, &m_hash_shift, &m_hash_mask, 0, 0);
    mountpoint_hashtable = (struct hlist_head *)alloc_large_system_hash("Mountpoint-cache", sizeof(struct hlist_head),
                                                                        mphash_entries, 19, HASH_ZERO, &mp_hash_shift,
                                                                        &mp_hash_mask, 0, 0);
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");

    kernfs_init();
    int err = sysfs_init();
    if (err)
        pr_warn("%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        pr_warn("%s: kobj create error\n", __func__);
    // tmpfs starts before the root mount: rootfs may be one.
    shmem_init();
    init_rootfs();
    init_mount_tree();

}

#ifdef __NORIX_HOST__
void mnt_free_id_for_test(struct mount *mnt) { mnt_free_id(mnt); }

void mount_hash_init_for_test(unsigned int shift)
{
    m_hash_shift = mp_hash_shift = shift;
    m_hash_mask = mp_hash_mask = (1u << shift) - 1;
    mount_hashtable = (struct hlist_head *)kcalloc(1u << shift, sizeof(struct hlist_head), GFP_KERNEL);
    mountpoint_hashtable = (struct hlist_head *)kcalloc(1u << shift, sizeof(struct hlist_head), GFP_KERNEL);
    if (!mnt_cache)
        mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN, nullptr);
}
#endif
