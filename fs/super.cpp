// Superblocks: allocation, find-or-create, the two reference counts, the
// born/dying/dead protocol, shutdown and the kill functions, anonymous
// device numbers, iteration and the per-superblock cache shrinker.
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/dcache.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>
#include <norix/writeback.h>
#include <norix/user_namespace.h>
#include <norix/capability.h>
#include <norix/kdev_t.h>
#include <norix/math.h>
#include <norix/cred.h>
#include "internal.h"

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);
static DEFINE_IDA(unnamed_dev_ida);

static const struct super_operations default_op = {};

// What the operation, superblock and mapping pointers of inodes left at
// unmount are set to, so that a later use faults at once.
#define VFS_PTR_POISON ((void *)0xF5)

static const char *const sb_writers_name[SB_FREEZE_LEVELS] = {
    "sb_writers",
    "sb_pagefaults",
    "sb_internal",
};

// ---- Life-cycle bits ----

// Sets one of SB_BORN, SB_DYING, SB_DEAD and wakes whoever waits for it.
static void super_wake(struct super_block *sb, unsigned long flag)
{
    WARN_ON_ONCE((flag & ~(SB_BORN | SB_DYING | SB_DEAD)) || hweight32((u32)flag) != 1);
    smp_store_release(&sb->s_flags, sb->s_flags | flag);
    smp_mb(); // the flag is visible before the waiters are looked for
    wake_up_var(&sb->s_flags);
}

static void super_wait(struct super_block *sb, unsigned long flags)
{
    struct wait_bit_queue_entry wbq_entry;
    wait_queue_head_t *wq_head = __var_waitqueue(&sb->s_flags);

    init_wait_var_entry(&wbq_entry, &sb->s_flags, 0);
    for (;;) {
        prepare_to_wait_event(wq_head, &wbq_entry.wq_entry, TASK_UNINTERRUPTIBLE);
        if (smp_load_acquire(&sb->s_flags) & flags)
            break;
        schedule();
    }
    finish_wait(wq_head, &wbq_entry.wq_entry);
}

static void __super_lock(struct super_block *sb, bool excl)
{
    if (excl)
        down_write(&sb->s_umount);
    else
        down_read(&sb->s_umount);
}

static void super_unlock(struct super_block *sb, bool excl)
{
    if (excl)
        up_write(&sb->s_umount);
    else
        up_read(&sb->s_umount);
}

// Returns with s_umount held in the mode asked for, once the superblock is
// born (true) or dying (false).
bool super_lock(struct super_block *sb, bool excl)
{
    for (;;) {
        __super_lock(sb, excl);
        unsigned long flags = smp_load_acquire(&sb->s_flags);
        if (flags & SB_DYING)
            return false;
        if (flags & SB_BORN)
            return true;
        super_unlock(sb, excl);
        super_wait(sb, SB_BORN | SB_DYING);
    }
}

static inline bool super_lock_shared(struct super_block *sb) { return super_lock(sb, false); }
static inline bool super_lock_excl(struct super_block *sb) { return super_lock(sb, true); }

bool super_trylock_shared(struct super_block *sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!(sb->s_flags & SB_DYING) && sb->s_root && (sb->s_flags & SB_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    return false;
}

// ---- The cache shrinker ----

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    long fs_objects = 0, total_objects, freed = 0, dentries, inodes;

    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_RESULT_STOP;
    if (!super_trylock_shared(sb))
        return SHRINK_RESULT_STOP;

    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb, sc);
    inodes = (long)list_lru_shrink_count(&sb->s_inode_lru, sc);
    dentries = (long)list_lru_shrink_count(&sb->s_dentry_lru, sc);
    total_objects = dentries + inodes + fs_objects + 1;

    dentries = mult_frac((long)sc->nr_to_scan, dentries, total_objects);
    inodes = mult_frac((long)sc->nr_to_scan, inodes, total_objects);
    fs_objects = mult_frac((long)sc->nr_to_scan, fs_objects, total_objects);

    // Each stage scans at least one object.
    sc->nr_to_scan = dentries + 1;
    freed = prune_dcache_sb(sb, sc);
    sc->nr_to_scan = inodes + 1;
    freed += prune_icache_sb(sb, sc);
    if (fs_objects) {
        sc->nr_to_scan = fs_objects + 1;
        freed += sb->s_op->free_cached_objects(sb, sc);
    }
    up_read(&sb->s_umount);
    return freed;
}

static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    long total_objects = 0;

    // A superblock under construction is left alone, without a lock.
    if (!(sb->s_flags & SB_BORN))
        return 0;
    smp_rmb();
    if (sb->s_op && sb->s_op->nr_cached_objects)
        total_objects = sb->s_op->nr_cached_objects(sb, sc);
    total_objects += (long)list_lru_shrink_count(&sb->s_dentry_lru, sc);
    total_objects += (long)list_lru_shrink_count(&sb->s_inode_lru, sc);
    if (!total_objects)
        return SHRINK_RESULT_EMPTY;
    return mult_frac((unsigned long)total_objects, (unsigned long)sysctl_vfs_cache_pressure, 100ul);
}

// ---- Allocation and freeing ----

static void destroy_super_work(struct work_struct *work)
{
    struct super_block *s = container_of(work, struct super_block, destroy_work);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

static void destroy_super_rcu(struct rcu_head *head)
{
    struct super_block *s = container_of(head, struct super_block, rcu);
    INIT_WORK(&s->destroy_work, destroy_super_work);
    schedule_work(&s->destroy_work);
}

// Frees a superblock nobody else has seen.
static void destroy_unused_super(struct super_block *s)
{
    if (!s)
        return;
    up_write(&s->s_umount);
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    put_user_ns(s->s_user_ns);
    kfree(s->s_subtype);
    free_prealloced_shrinker(&s->s_shrink);
    destroy_super_work(&s->destroy_work);
}

static struct super_block *alloc_super(struct file_system_type *type, int flags, struct user_namespace *user_ns)
{
    struct super_block *s = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_USER);
    if (!s)
        return nullptr;

    INIT_LIST_HEAD(&s->s_mounts);
    s->s_user_ns = get_user_ns(user_ns);
    init_rwsem(&s->s_umount);
    // The creator owns the lock until the superblock is published whole.
    down_write(&s->s_umount);

    int i;
    for (i = 0; i < SB_FREEZE_LEVELS; i++)
        if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr))
            goto fail_writers;

    s->s_bdi = &noop_backing_dev_info;
    s->s_flags = (unsigned long)flags;
    if (s->s_user_ns != &init_user_ns)
        s->s_iflags |= SB_I_NODEV;
    INIT_LIST_HEAD(&s->s_instances);
    INIT_HLIST_BL_HEAD(&s->s_roots);
    mutex_init(&s->s_sync_lock);
    INIT_LIST_HEAD(&s->s_inodes);
    spin_lock_init(&s->s_inode_list_lock);
    INIT_LIST_HEAD(&s->s_inodes_wb);
    spin_lock_init(&s->s_inode_wblist_lock);
    mutex_init(&s->s_vfs_rename_mutex);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    s->s_maxbytes = 0x7fffffff;
    s->s_op = &default_op;
    s->s_time_gran = 1000000000;
    s->s_time_min = -TIME64_MAX - 1;
    s->s_time_max = TIME64_MAX;

    s->s_shrink.count_objects = super_cache_count;
    s->s_shrink.scan_objects = super_cache_scan;
    s->s_shrink.batch = 1024;
    s->s_shrink.seeks = 2;
    s->s_shrink.flags = SHRINKER_FLAG_NUMA | SHRINKER_FLAG_MEMCG;
    if (prealloc_shrinker(&s->s_shrink, "sb-%s", type->name))
        goto fail_shrinker;
    if (list_lru_init_memcg(&s->s_dentry_lru, &s->s_shrink))
        goto fail_dentry_lru;
    if (list_lru_init_memcg(&s->s_inode_lru, &s->s_shrink))
        goto fail_inode_lru;
    return s;

fail_inode_lru:
    list_lru_destroy(&s->s_dentry_lru);
fail_dentry_lru:
    free_prealloced_shrinker(&s->s_shrink);
fail_shrinker:
    i = SB_FREEZE_LEVELS;
fail_writers:
    while (i-- > 0)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    up_write(&s->s_umount);
    put_user_ns(s->s_user_ns);
    kfree(s);
    return nullptr;
}

static void __put_super(struct super_block *s)
{
    if (!--s->s_count) {
        list_del_init(&s->s_list);
        WARN_ON(s->s_dentry_lru.node);
        WARN_ON(s->s_inode_lru.node);
        WARN_ON(!list_empty(&s->s_mounts));
        put_user_ns(s->s_user_ns);
        kfree(s->s_subtype);
        call_rcu(&s->rcu, destroy_super_rcu);
    }
}

void put_super(struct super_block *sb)
{
    spin_lock(&sb_lock);
    __put_super(sb);
    spin_unlock(&sb_lock);
}

static void kill_super_notify(struct super_block *sb)
{
    if (sb->s_flags & SB_DEAD)
        return;
    // Off the type's list, then dead: sget waiters now start afresh.
    spin_lock(&sb_lock);
    list_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    super_wake(sb, SB_DEAD);
}

void deactivate_locked_super(struct super_block *s)
{
    struct file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s);
        kill_super_notify(s);
        list_lru_destroy(&s->s_dentry_lru);
        list_lru_destroy(&s->s_inode_lru);
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(struct super_block *s)
{
    if (!atomic_add_unless(&s->s_active, -1, 1)) {
        __super_lock(s, true);
        deactivate_locked_super(s);
    }
}

// Entered with sb_lock held, which it drops: 1 with an active reference
// and s_umount held for writing, 0 with nothing held.
static int grab_super(struct super_block *s)
{
    bool locked;

    s->s_count++;
    spin_unlock(&sb_lock);
    locked = super_lock_excl(s);
    if (locked) {
        if (atomic_inc_not_zero(&s->s_active)) {
            put_super(s);
            return 1;
        }
        super_unlock(s, true);
    } else {
        super_unlock(s, true);
    }
    put_super(s);
    return 0;
}

// As grab_super; on failure waits until the old instance is dead, so the
// caller may create a new one.
static bool grab_super_dead(struct super_block *sb)
{
    sb->s_count++;
    if (grab_super(sb)) {
        put_super(sb);
        return true;
    }
    super_wait(sb, SB_DEAD);
    put_super(sb);
    return false;
}

bool mount_capable(struct fs_context *fc)
{
    if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
        return capable(CAP_SYS_ADMIN);
    return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

// ---- Find or create ----

struct super_block *sget_fc(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
                            int (*set)(struct super_block *, struct fs_context *))
{
    struct super_block *s = nullptr;
    struct super_block *old;
    struct user_namespace *user_ns = fc->global ? &init_user_ns : fc->user_ns;
    int err;

    if (user_ns != &init_user_ns && !(fc->fs_type->fs_flags & FS_USERNS_MOUNT)) {
        errorfc(fc, "VFS: Mounting from non-initial user namespace is not allowed");
        return (struct super_block *)ERR_PTR(-EPERM);
    }

retry:
    spin_lock(&sb_lock);
    if (test) {
        list_for_each_entry(old, &fc->fs_type->fs_supers, s_instances) {
            if (test(old, fc))
                goto share_extant_sb;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(fc->fs_type, (int)fc->sb_flags, user_ns);
        if (!s)
            return (struct super_block *)ERR_PTR(-ENOMEM);
        goto retry;
    }

    s->s_fs_info = fc->s_fs_info;
    err = set(s, fc);
    if (err) {
        s->s_fs_info = nullptr;
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return (struct super_block *)ERR_PTR(err);
    }
    fc->s_fs_info = nullptr;
    s->s_type = fc->fs_type;
    s->s_iflags |= fc->s_iflags;
    strscpy(s->s_id, s->s_type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    list_add(&s->s_instances, &s->s_type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(s->s_type);
    register_shrinker_prepared(&s->s_shrink);
    return s;

share_extant_sb:
    if (user_ns != old->s_user_ns || fc->exclusive) {
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        if (fc->exclusive)
            warnfc(fc, "reusing existing filesystem not allowed");
        else
            warnfc(fc, "reusing existing filesystem in another namespace not allowed");
        return (struct super_block *)ERR_PTR(-EBUSY);
    }
    if (!grab_super_dead(old))
        goto retry;
    destroy_unused_super(s);
    return old;
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data)
{
    struct user_namespace *user_ns = current_user_ns();
    struct super_block *s = nullptr;
    struct super_block *old;
    int err;

    if (flags & SB_SUBMOUNT)
        user_ns = &init_user_ns;

retry:
    spin_lock(&sb_lock);
    if (test) {
        list_for_each_entry(old, &type->fs_supers, s_instances) {
            if (!test(old, data))
                continue;
            if (user_ns != old->s_user_ns) {
                spin_unlock(&sb_lock);
                destroy_unused_super(s);
                return (struct super_block *)ERR_PTR(-EBUSY);
            }
            if (!grab_super_dead(old))
                goto retry;
            destroy_unused_super(s);
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags & ~(int)SB_SUBMOUNT, user_ns);
        if (!s)
            return (struct super_block *)ERR_PTR(-ENOMEM);
        goto retry;
    }

    err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        destroy_unused_super(s);
        return (struct super_block *)ERR_PTR(err);
    }
    s->s_type = type;
    strscpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    list_add(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    register_shrinker_prepared(&s->s_shrink);
    return s;
}

void drop_super(struct super_block *sb)
{
    super_unlock(sb, false);
    put_super(sb);
}

void drop_super_exclusive(struct super_block *sb)
{
    super_unlock(sb, true);
    put_super(sb);
}

// ---- Shutdown ----

void generic_shutdown_super(struct super_block *sb)
{
    const struct super_operations *sop = sb->s_op;

    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        sync_filesystem(sb);
        sb->s_flags &= ~SB_ACTIVE;
        evict_inodes(sb);

        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);

        if (!list_empty(&sb->s_inodes)) {
            struct inode *inode;
            printk(KERN_ERR "VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
            // A later use of a leftover inode faults at once.
            spin_lock(&sb->s_inode_list_lock);
            list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
                inode->i_op = (const struct inode_operations *)VFS_PTR_POISON;
                inode->i_sb = (struct super_block *)VFS_PTR_POISON;
                inode->i_mapping = (struct address_space *)VFS_PTR_POISON;
            }
            spin_unlock(&sb->s_inode_list_lock);
        }
    }
    // Still on the type's list: sget finds it and waits for SB_DEAD.
    super_wake(sb, SB_DYING);
    super_unlock(sb, true);
    if (sb->s_bdi != &noop_backing_dev_info)
        sb->s_bdi = &noop_backing_dev_info;
}

void kill_anon_super(struct super_block *sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    kill_super_notify(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

// ---- Anonymous device numbers ----

int get_anon_bdev(dev_t *p)
{
    int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
    if (dev == -ENOSPC)
        dev = -EMFILE;
    if (dev < 0)
        return dev;
    *p = MKDEV(0, dev);
    return 0;
}

void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

int set_anon_super(struct super_block *s, void *data) { return get_anon_bdev(&s->s_dev); }
int set_anon_super_fc(struct super_block *sb, struct fs_context *fc) { return set_anon_super(sb, nullptr); }
int test_keyed_super(struct super_block *sb, struct fs_context *fc) { return sb->s_fs_info == fc->s_fs_info; }
int test_single_super(struct super_block *s, struct fs_context *fc) { return 1; }
int compare_single(struct super_block *s, void *p) { return 1; }

// ---- Iteration and lookups ----

static void iterate_list(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg)
{
    struct super_block *sb, *p = nullptr;
    struct list_head *head = type ? &type->fs_supers : &super_blocks;

    spin_lock(&sb_lock);
    for (struct list_head *pos = head->next; pos != head; pos = pos->next) {
        sb = type ? list_entry(pos, struct super_block, s_instances) : list_entry(pos, struct super_block, s_list);
        sb->s_count++;
        spin_unlock(&sb_lock);

        bool locked = super_lock_shared(sb);
        if (locked && sb->s_root)
            f(sb, arg);
        super_unlock(sb, false);

        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg) { iterate_list(nullptr, f, arg); }

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg)
{
    iterate_list(type, f, arg);
}

// Every superblock that is not dying, with no lock held (emergency work).
void __iterate_supers(void (*f)(struct super_block *))
{
    struct super_block *sb, *p = nullptr;

    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (smp_load_acquire(&sb->s_flags) & SB_DYING)
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        f(sb);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

struct super_block *user_get_super(dev_t dev, bool excl)
{
    struct super_block *sb;

    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (sb->s_dev != dev)
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        bool locked = super_lock(sb, excl);
        if (locked && sb->s_root)
            return sb;
        super_unlock(sb, excl);
        put_super(sb);
        return nullptr;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

int sb_init_dio_done_wq(struct super_block *sb)
{
    struct workqueue_struct *old;
    struct workqueue_struct *wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    old = cmpxchg(&sb->s_dio_done_wq, (struct workqueue_struct *)nullptr, wq);
    if (old)
        destroy_workqueue(wq);
    return 0;
}
