// The end of an inode's life: the final put, the LRU of unused inodes with
// its second chance, eviction, and the superblock-wide eviction at unmount.
#include <norix/writeback.h>
#include <norix/cdev.h>
#include <norix/fs.h>
#include <norix/slab.h>
#include <norix/pagemap.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>
#include <norix/printk.h>
#include <norix/maccess.h>
#include <norix/vmstat.h>
#include <norix/bug.h>
#include "internal.h"
#include <norix/dcache.h>

// Dirty, under writeback or on its way out: not for the LRU.
#define I_LRU_EXCLUDED (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)
static_assert(I_LRU_EXCLUDED == 0x8b7);

static void __inode_add_lru(struct inode *inode, bool rotate)
{
    if (inode->i_state & I_LRU_EXCLUDED)
        return;
    if (atomic_read(&inode->i_count))
        return;
    if (!(inode->i_sb->s_flags & SB_ACTIVE))
        return;
    if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
        this_cpu_inc(nr_unused);
    else if (rotate)
        inode->i_state |= I_REFERENCED;
}

void inode_add_lru(struct inode *inode) { __inode_add_lru(inode, false); }

static void inode_lru_list_del(struct inode *inode)
{
    if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
        this_cpu_dec(nr_unused);
}

static void inode_sb_list_del(struct inode *inode)
{
    if (!list_empty(&inode->i_sb_list)) {
        spin_lock(&inode->i_sb->s_inode_list_lock);
        list_del_init(&inode->i_sb_list);
        spin_unlock(&inode->i_sb->s_inode_list_lock);
    }
}

static void inode_pin_lru_isolating(struct inode *inode)
{
    WARN_ON(inode->i_state & (I_LRU_ISOLATING | I_FREEING | I_WILL_FREE));
    inode->i_state |= I_LRU_ISOLATING;
}

static void inode_unpin_lru_isolating(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_LRU_ISOLATING));
    inode->i_state &= ~I_LRU_ISOLATING;
    smp_mb();
    wake_up_bit(&inode->i_state, __I_LRU_ISOLATING);
    spin_unlock(&inode->i_lock);
}

static void inode_wait_for_lru_isolating(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    while (inode->i_state & I_LRU_ISOLATING) {
        struct wait_bit_queue_entry wait;
        wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_LRU_ISOLATING);
        init_wait_bit_entry(&wait, &inode->i_state, __I_LRU_ISOLATING);
        prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
        spin_unlock(&inode->i_lock);
        if (READ_ONCE(inode->i_state) & I_LRU_ISOLATING)
            schedule();
        finish_wait(wq, &wait.wq_entry);
        spin_lock(&inode->i_lock);
    }
    WARN_ON(inode->i_state & I_LRU_ISOLATING);
    spin_unlock(&inode->i_lock);
}

void clear_inode(struct inode *inode)
{
    // A reclaimer removing the last page holds the index lock until done.
    xa_lock_irq(&inode->i_data.i_pages);
    BUG_ON(inode->i_data.nrpages);
    xa_unlock_irq(&inode->i_data.i_pages);
    BUG_ON(!list_empty(&inode->i_data.i_private_list));
    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(inode->i_state & I_CLEAR);
    BUG_ON(!list_empty(&inode->i_wb_list));
    inode->i_state = I_FREEING | I_CLEAR;
}

static void posix_acl_release_cached(struct posix_acl *acl)
{
    // Real ACLs do not exist yet; a cached pointer is a sentinel (odd
    // value or NULL) and owns nothing.
    (void)acl;
}

void __destroy_inode(struct inode *inode)
{
    if (inode->i_nlink == 0) {
        WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    if (inode->i_acl && !((unsigned long)inode->i_acl & 1))
        posix_acl_release_cached(inode->i_acl);
    if (inode->i_default_acl && !((unsigned long)inode->i_default_acl & 1))
        posix_acl_release_cached(inode->i_default_acl);
    this_cpu_dec(nr_inodes);
}

static void i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    if (inode->free_inode)
        inode->free_inode(inode);
    else
        free_inode_nonrcu(inode);
}

void destroy_inode(struct inode *inode)
{
    const struct super_operations *ops = inode->i_sb->s_op;

    BUG_ON(!list_empty(&inode->i_lru));
    __destroy_inode(inode);
    if (ops->destroy_inode) {
        ops->destroy_inode(inode);
        if (!ops->free_inode)
            return;
    }
    inode->free_inode = ops->free_inode;
    call_rcu(&inode->i_rcu, i_callback);
}

static void evict(struct inode *inode)
{
    const struct super_operations *op = inode->i_sb->s_op;

    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));

    if (!list_empty(&inode->i_io_list))
        inode_io_list_del(inode);
    inode_sb_list_del(inode);
    inode_wait_for_lru_isolating(inode);
    inode_wait_for_writeback(inode);

    if (op->evict_inode) {
        op->evict_inode(inode);
    } else {
        truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
    }
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);
    if (!inode_unhashed(inode) && !inode_fake_hashed(inode))
        remove_inode_hash(inode);

    spin_lock(&inode->i_lock);
    wake_up_bit(&inode->i_state, __I_NEW);
    BUG_ON(inode->i_state != (I_FREEING | I_CLEAR));
    spin_unlock(&inode->i_lock);

    destroy_inode(inode);
}

static void dispose_list(struct list_head *head)
{
    while (!list_empty(head)) {
        struct inode *inode = list_first_entry(head, struct inode, i_lru);
        list_del_init(&inode->i_lru);
        evict(inode);
    }
}

int generic_delete_inode(struct inode *inode) { return 1; }

// Called with i_lock held; consumes it.
static void iput_final(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    const struct super_operations *op = sb->s_op;
    unsigned long state;
    int drop;

    WARN_ON(inode->i_state & I_NEW);
    if (op->drop_inode)
        drop = op->drop_inode(inode);
    else
        drop = generic_drop_inode(inode);

    if (!drop && !(inode->i_state & I_DONTCACHE) && (sb->s_flags & SB_ACTIVE)) {
        __inode_add_lru(inode, true);
        spin_unlock(&inode->i_lock);
        return;
    }

    state = inode->i_state;
    if (!drop) {
        WRITE_ONCE(inode->i_state, state | I_WILL_FREE);
        spin_unlock(&inode->i_lock);
        (void)write_inode_now(inode, 1);
        spin_lock(&inode->i_lock);
        state = inode->i_state;
        WARN_ON(state & I_NEW);
        state &= ~I_WILL_FREE;
    }

    WRITE_ONCE(inode->i_state, state | I_FREEING);
    if (!list_empty(&inode->i_lru))
        inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);
    evict(inode);
}

void iput(struct inode *inode)
{
    if (!inode)
        return;
    BUG_ON(inode->i_state & I_CLEAR);
retry:
    if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock)) {
        if (inode->i_nlink && (inode->i_state & I_DIRTY_TIME)) {
            // Lazy timestamps reach the file system before the inode can go.
            atomic_inc(&inode->i_count);
            spin_unlock(&inode->i_lock);
            mark_inode_dirty_sync(inode);
            goto retry;
        }
        iput_final(inode);
    }
}

struct inode *igrab(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}

void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

void inc_nlink(struct inode *inode)
{
    if (unlikely(inode->i_nlink == 0)) {
        WARN_ON(!(inode->i_state & I_LINKABLE));
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    inode->__i_nlink++;
}

void drop_nlink(struct inode *inode)
{
    WARN_ON(inode->i_nlink == 0);
    inode->__i_nlink--;
    if (!inode->i_nlink)
        atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
    if (inode->i_nlink) {
        inode->__i_nlink = 0;
        atomic_long_inc(&inode->i_sb->s_remove_count);
    }
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
    } else {
        if (inode->i_nlink == 0)
            atomic_long_dec(&inode->i_sb->s_remove_count);
        inode->__i_nlink = nlink;
    }
}

// Called under the LRU's node lock: i_lock may only be tried.
static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
                                         void *arg)
{
    struct list_head *freeable = (struct list_head *)arg;
    struct inode *inode = container_of(item, struct inode, i_lru);

    if (!spin_trylock(&inode->i_lock))
        return LRU_SKIP;

    // Used again, or dirty or busy: removed lazily here; the final iput,
    // writeback or the page cache put it back.
    if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
        list_lru_isolate(lru, &inode->i_lru);
        spin_unlock(&inode->i_lock);
        this_cpu_dec(nr_unused);
        return LRU_REMOVED;
    }

    if (inode->i_state & I_REFERENCED) {
        inode->i_state &= ~I_REFERENCED;
        spin_unlock(&inode->i_lock);
        return LRU_ROTATE;
    }

    // Cached pages would pin the inode: drop them first, with no locks held.
    if (inode->i_data.nrpages) {
        inode_pin_lru_isolating(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(lru_lock);
        unsigned long reap = invalidate_mapping_pages(&inode->i_data, 0, -1);
        count_vm_events(PGINODESTEAL, (long)reap);
        inode_unpin_lru_isolating(inode);
        spin_lock(lru_lock);
        return LRU_RETRY;
    }

    WARN_ON(inode->i_state & I_NEW);
    inode->i_state |= I_FREEING;
    list_lru_isolate_move(lru, &inode->i_lru, freeable);
    spin_unlock(&inode->i_lock);
    this_cpu_dec(nr_unused);
    return LRU_REMOVED;
}

long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
    LIST_HEAD(freeable);
    long freed = (long)list_lru_shrink_walk(&sb->s_inode_lru, sc, inode_lru_isolate, &freeable);
    dispose_list(&freeable);
    return freed;
}

static void collect_unused_inodes(struct super_block *sb, bool count_under_lock)
{
    LIST_HEAD(dispose);
    struct inode *inode, *next;
again:
    spin_lock(&sb->s_inode_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        if (!count_under_lock && atomic_read(&inode->i_count))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        if (count_under_lock && atomic_read(&inode->i_count)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        inode->i_state |= I_FREEING;
        inode_lru_list_del(inode);
        spin_unlock(&inode->i_lock);
        list_add(&inode->i_lru, &dispose);

        if (test_tsk_need_resched(current)) {
            spin_unlock(&sb->s_inode_list_lock);
            dispose_list(&dispose);
            goto again;
        }
    }
    spin_unlock(&sb->s_inode_list_lock);
    dispose_list(&dispose);
}

void evict_inodes(struct super_block *sb) { collect_unused_inodes(sb, false); }

int invalidate_inodes(struct super_block *sb)
{
    collect_unused_inodes(sb, true);
    return 0;
}

void inode_dio_wait(struct inode *inode)
{
    if (!atomic_read(&inode->i_dio_count))
        return;
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_DIO_WAKEUP);
    struct wait_bit_queue_entry wait;
    init_wait_bit_entry(&wait, &inode->i_state, __I_DIO_WAKEUP);
    do {
        prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
        if (atomic_read(&inode->i_dio_count))
            schedule();
    } while (atomic_read(&inode->i_dio_count));
    finish_wait(wq, &wait.wq_entry);
}

// Everything here may be stale: each pointer is followed through the
// fault-tolerant copy, and the name is copied before it is printed.
void dump_mapping(const struct address_space *mapping)
{
    struct inode *host;
    const struct address_space_operations *a_ops;
    struct hlist_node *dentry_first;
    struct dentry *dentry_ptr;
    struct dentry dentry;
    char fname[64] = {};
    unsigned long ino;

    if (copy_from_kernel_nofault(&host, &mapping->host, sizeof(host)) ||
        copy_from_kernel_nofault(&a_ops, &mapping->a_ops, sizeof(a_ops))) {
        pr_warn("invalid mapping:%px\n", mapping);
        return;
    }
    if (!host) {
        pr_warn("aops:%ps\n", a_ops);
        return;
    }
    if (copy_from_kernel_nofault(&dentry_first, &host->i_dentry.first, sizeof(dentry_first)) ||
        copy_from_kernel_nofault(&ino, &host->i_ino, sizeof(ino))) {
        pr_warn("aops:%ps invalid inode:%px\n", a_ops, host);
        return;
    }
    if (!dentry_first) {
        pr_warn("aops:%ps ino:%lx\n", a_ops, ino);
        return;
    }
    dentry_ptr = container_of(dentry_first, struct dentry, d_u.d_alias);
    if (copy_from_kernel_nofault(&dentry, dentry_ptr, sizeof(dentry))) {
        pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, dentry_ptr);
        return;
    }
    // The name pointer of the copy may be stale too: copy the bytes and
    // print the copy, never the original.
    if (copy_from_kernel_nofault(fname, dentry.d_name.name, min_t(size_t, dentry.d_name.len, sizeof(fname) - 1))) {
        pr_warn("aops:%ps ino:%lx invalid dentry:%px\n", a_ops, ino, dentry_ptr);
        return;
    }
    pr_warn("aops:%ps ino:%lx dentry name:\"%s\"\n", a_ops, ino, fname);
}

int bmap(struct inode *inode, sector_t *block)
{
    if (!inode->i_mapping->a_ops->bmap)
        return -EINVAL;
    *block = inode->i_mapping->a_ops->bmap(inode->i_mapping, *block);
    return 0;
}

int inode_needs_sync(struct inode *inode)
{
    if (IS_SYNC(inode))
        return 1;
    if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode))
        return 1;
    return 0;
}

void inode_nohighmem(struct inode *inode) { inode->i_mapping->gfp_mask = GFP_USER; }

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
    WARN_ON_ONCE(flags & ~mask);
    unsigned int old = READ_ONCE(inode->i_flags);
    while (!__atomic_compare_exchange_n(&inode->i_flags, &old, (old & ~mask) | flags, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
        ;
}
