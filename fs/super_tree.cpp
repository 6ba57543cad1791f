// Turning a context into a mountable root (the get-tree functions and the
// older mount entries), reconfiguring a live superblock, the emergency
// remount and thaw, and freezing with its three levels and two holders.
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/dcache.h>
#include <norix/slab.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/bug.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/wait_bit.h>
#include <norix/writeback.h>
#include <norix/workqueue.h>
#include "internal.h"

// The superblock flags a reconfiguration may change.
#define MS_RMT_MASK (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK | SB_I_VERSION | SB_LAZYTIME)
static_assert(MS_RMT_MASK == 0x2800051);

int vfs_get_tree(struct fs_context *fc)
{
    struct super_block *sb;
    int error;

    if (fc->root)
        return -EBUSY;
    error = fc->ops->get_tree(fc);
    if (error < 0)
        return error;
    if (!fc->root) {
        pr_err("Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
        BUG();
    }
    sb = fc->root->d_sb;
    WARN_ON(!sb->s_bdi);

    // From here on shrinkers and waiters may use the superblock.
    smp_store_release(&sb->s_flags, sb->s_flags | SB_BORN);
    smp_mb();
    wake_up_var(&sb->s_flags);

    WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
         (long long)sb->s_maxbytes);
    return 0;
}

static int vfs_get_super(struct fs_context *fc, int (*test)(struct super_block *, struct fs_context *),
                         int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
    struct super_block *sb;
    int err;

    sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);
    if (!sb->s_root) {
        err = fill_super(sb, fc);
        if (err) {
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    fc->root = dget(sb->s_root);
    return 0;
}

int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
    return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc))
{
    return vfs_get_super(fc, test_single_super, fill_super);
}

int get_tree_keyed(struct fs_context *fc, int (*fill_super)(struct super_block *sb, struct fs_context *fc),
                   void *key)
{
    fc->s_fs_info = key;
    return vfs_get_super(fc, test_keyed_super, fill_super);
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int))
{
    int error;
    struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)ERR_CAST(s);
    error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(error);
    }
    s->s_flags |= SB_ACTIVE;
    return dget(s->s_root);
}

int reconfigure_single(struct super_block *s, int flags, void *data)
{
    struct fs_context *fc;
    int ret;

    fc = fs_context_for_reconfigure(s->s_root, (unsigned int)flags, MS_RMT_MASK);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    ret = parse_monolithic_mount_data(fc, data);
    if (ret < 0)
        goto out;
    ret = reconfigure_super(fc);
out:
    put_fs_context(fc);
    return ret;
}

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *s;
    int error;

    s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)ERR_CAST(s);
    if (!s->s_root) {
        error = fill_super(s, data, flags & SB_SILENT ? 1 : 0);
        if (!error)
            s->s_flags |= SB_ACTIVE;
    } else {
        error = reconfigure_single(s, flags, data);
    }
    if (unlikely(error)) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(error);
    }
    return dget(s->s_root);
}

// ---- Reconfiguration ----

int reconfigure_super(struct fs_context *fc)
{
    struct super_block *sb = fc->root->d_sb;
    int retval;
    bool remount_ro = false;
    bool remount_rw = false;
    bool force = fc->sb_flags & SB_FORCE;

    if (fc->sb_flags_mask & ~MS_RMT_MASK)
        return -EINVAL;
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;

    if (fc->sb_flags_mask & SB_RDONLY) {
        // No block device exists to be read-only underneath.
        remount_rw = !(fc->sb_flags & SB_RDONLY) && sb_rdonly(sb);
        remount_ro = (fc->sb_flags & SB_RDONLY) && !sb_rdonly(sb);
    }

    // No pins exist on superblocks yet, so nothing must be killed before a
    // read-only switch.
    shrink_dcache_sb(sb);

    if (remount_ro) {
        if (force) {
            sb->s_readonly_remount = 1;
            smp_wmb();
        } else {
            retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    } else if (remount_rw) {
        sb->s_readonly_remount = 1;
        smp_wmb();
    }

    if (fc->ops->reconfigure) {
        retval = fc->ops->reconfigure(fc);
        if (retval) {
            if (!force)
                goto cancel_readonly;
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }

    WRITE_ONCE(sb->s_flags, ((sb->s_flags & ~(unsigned long)fc->sb_flags_mask) |
                             (fc->sb_flags & fc->sb_flags_mask)));
    smp_wmb();
    sb->s_readonly_remount = 0;
    return 0;

cancel_readonly:
    smp_wmb();
    sb->s_readonly_remount = 0;
    return retval;
}

// ---- Emergency remount and thaw ----

static void do_emergency_remount_callback(struct super_block *sb)
{
    if (super_lock(sb, true) && sb->s_root && sb->s_bdev && !sb_rdonly(sb)) {
        struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY | SB_FORCE, SB_RDONLY);
        if (!IS_ERR(fc)) {
            if (parse_monolithic_mount_data(fc, nullptr) == 0)
                (void)reconfigure_super(fc);
            put_fs_context(fc);
        }
    }
    up_write(&sb->s_umount);
}

static void do_emergency_remount(struct work_struct *work)
{
    __iterate_supers(do_emergency_remount_callback);
    kfree(work);
    printk("Emergency Remount complete\n");
}

void emergency_remount(void)
{
    struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        schedule_work(work);
    }
}

static int thaw_super_locked(struct super_block *sb, enum freeze_holder who);

static void do_thaw_all_callback(struct super_block *sb)
{
    // No block device can hold a freeze level of its own yet: only the
    // user-space holder's freeze is released.
    if (super_lock(sb, true) && sb->s_root) {
        thaw_super_locked(sb, FREEZE_HOLDER_USERSPACE);
        return;
    }
    up_write(&sb->s_umount);
}

static void do_thaw_all(struct work_struct *work)
{
    __iterate_supers(do_thaw_all_callback);
    kfree(work);
    printk(KERN_WARNING "Emergency Thaw complete\n");
}

void emergency_thaw_all(void)
{
    struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_thaw_all);
        schedule_work(work);
    }
}

// ---- Freezing ----

static void sb_wait_write(struct super_block *sb, int level) { percpu_down_write(sb->s_writers.rw_sem + level - 1); }

static void sb_freeze_unlock(struct super_block *sb, int level)
{
    for (level--; level >= 0; level--)
        percpu_up_write(sb->s_writers.rw_sem + level);
}

static void frozen_changed(struct super_block *sb)
{
    smp_mb();
    wake_up_var(&sb->s_writers.frozen);
}

// Sleeps killably until the freeze level changes from what it was; -EINTR
// on a fatal signal.
static int wait_for_partially_frozen(struct super_block *sb)
{
    int ret = 0;
    unsigned short old = READ_ONCE(sb->s_writers.frozen);

    do {
        up_write(&sb->s_umount);
        struct wait_bit_queue_entry wbq_entry;
        wait_queue_head_t *wq_head = __var_waitqueue(&sb->s_writers.frozen);
        init_wait_var_entry(&wbq_entry, &sb->s_writers.frozen, 0);
        for (;;) {
            long err = prepare_to_wait_event(wq_head, &wbq_entry.wq_entry, TASK_KILLABLE);
            if (READ_ONCE(sb->s_writers.frozen) != old)
                break;
            if (err) {
                ret = -EINTR;
                break;
            }
            schedule();
        }
        finish_wait(wq_head, &wbq_entry.wq_entry);
        down_write(&sb->s_umount);
    } while (!ret && sb->s_writers.frozen != SB_UNFROZEN && sb->s_writers.frozen != SB_FREEZE_COMPLETE);
    return ret;
}

static bool super_lock_excl_warn(struct super_block *sb, const char *msg)
{
    bool born = super_lock(sb, true);
    if (!born)
        WARN(1, "%s", msg);
    return born;
}

int freeze_super(struct super_block *sb, enum freeze_holder who)
{
    int ret;

    atomic_inc(&sb->s_active);
    (void)super_lock_excl_warn(sb, "Dying superblock while freezing!");

retry:
    if (sb->s_writers.frozen == SB_FREEZE_COMPLETE) {
        if (sb->s_writers.freeze_holders & who) {
            deactivate_locked_super(sb);
            return -EBUSY;
        }
        WARN_ON(sb->s_writers.freeze_holders == 0);
        sb->s_writers.freeze_holders |= who;
        up_write(&sb->s_umount);
        return 0;
    }

    if (sb->s_writers.frozen != SB_UNFROZEN) {
        ret = wait_for_partially_frozen(sb);
        if (ret) {
            deactivate_locked_super(sb);
            return -ERESTARTSYS;
        }
        goto retry;
    }

    if (sb_rdonly(sb)) {
        // Nothing to write back: straight to frozen.
        sb->s_writers.freeze_holders |= who;
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        frozen_changed(sb);
        up_write(&sb->s_umount);
        return 0;
    }

    sb->s_writers.frozen = SB_FREEZE_WRITE;
    // The first level ranks above s_umount: wait for writers without it.
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    (void)super_lock_excl_warn(sb, "Dying superblock while freezing!");

    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);

    ret = sync_filesystem(sb);
    if (ret) {
        sb->s_writers.frozen = SB_UNFROZEN;
        sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
        frozen_changed(sb);
        deactivate_locked_super(sb);
        return ret;
    }

    sb->s_writers.frozen = SB_FREEZE_FS;
    sb_wait_write(sb, SB_FREEZE_FS);

    if (sb->s_op->freeze_fs) {
        ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            sb->s_writers.frozen = SB_UNFROZEN;
            sb_freeze_unlock(sb, SB_FREEZE_FS);
            frozen_changed(sb);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.freeze_holders |= who;
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    frozen_changed(sb);
    up_write(&sb->s_umount);
    return 0;
}

static int thaw_super_locked(struct super_block *sb, enum freeze_holder who)
{
    int error;

    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE || !(sb->s_writers.freeze_holders & who)) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (sb->s_writers.freeze_holders & ~who) {
        sb->s_writers.freeze_holders &= ~who;
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb_rdonly(sb)) {
        sb->s_writers.freeze_holders = 0;
        sb->s_writers.frozen = SB_UNFROZEN;
        frozen_changed(sb);
        deactivate_locked_super(sb);
        return 0;
    }
    if (sb->s_op->unfreeze_fs) {
        error = sb->s_op->unfreeze_fs(sb);
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return error;
        }
    }
    sb->s_writers.freeze_holders &= ~who;
    sb->s_writers.frozen = SB_UNFROZEN;
    frozen_changed(sb);
    sb_freeze_unlock(sb, SB_FREEZE_FS);
    deactivate_locked_super(sb);
    return 0;
}

int thaw_super(struct super_block *sb, enum freeze_holder who)
{
    (void)super_lock_excl_warn(sb, "Dying superblock while thawing!");
    return thaw_super_locked(sb, who);
}
