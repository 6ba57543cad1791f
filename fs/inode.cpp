// The inode cache: allocation and initialisation, the hash of live inodes
// by (superblock, number or key), and the lookup-or-create protocol in
// which a new inode is published I_NEW and finished by its creator.
#include <norix/sysctl.h>
#include <norix/fs.h>
#include <norix/slab.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/rculist.h>
#include <norix/wait_bit.h>
#include <norix/sched.h>
#include <norix/kstrtox.h>
#include <norix/init.h>
#include <norix/cmdline.h>
#include <norix/mm.h>
#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/pagemap.h>
#include "internal.h"

#define GOLDEN_RATIO_32 0x61c88647u
#define L1_CACHE_SHIFT_HASH 6

static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static struct hlist_head *inode_hashtable;
DEFINE_SPINLOCK(inode_hash_lock);
static struct kmem_cache *inode_cachep;

DEFINE_PER_CPU(unsigned long, nr_inodes);
DEFINE_PER_CPU(unsigned long, nr_unused);

const struct inode_operations empty_iops = {};

static int no_open(struct inode *inode, struct file *file) { return -ENXIO; }
const struct file_operations no_open_fops = { .open = no_open };
const struct address_space_operations empty_aops = {};

struct inodes_stat_t inodes_stat;

static long get_nr_inodes(void)
{
    long sum = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += (long)per_cpu(nr_inodes, cpu);
    return sum < 0 ? 0 : sum;
}

static long get_nr_inodes_unused(void)
{
    long sum = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += (long)per_cpu(nr_unused, cpu);
    return sum < 0 ? 0 : sum;
}

long get_nr_dirty_inodes(void)
{
    long nr_dirty = get_nr_inodes() - get_nr_inodes_unused();
    return nr_dirty > 0 ? nr_dirty : 0;
}

void proc_nr_inodes(void)
{
    inodes_stat.nr_inodes = get_nr_inodes();
    inodes_stat.nr_unused = get_nr_inodes_unused();
}

static unsigned long hash(struct super_block *sb, unsigned long hashval)
{
    u32 v = (u32)hashval;
    u32 t = (v * (u32)(unsigned long)sb) ^ ((v + GOLDEN_RATIO_32) >> L1_CACHE_SHIFT_HASH);
    t = t ^ ((t ^ GOLDEN_RATIO_32) >> i_hash_shift);
    return t & i_hash_mask;
}

void inode_init_once(struct inode *inode)
{
    memset(inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_io_list);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    INIT_LIST_HEAD(&inode->i_sb_list);
    address_space_init_once(&inode->i_data);
    seqcount_init(&inode->i_size_seqcount);
}

static void init_once(void *foo) { inode_init_once((struct inode *)foo); }

int inode_init_always(struct super_block *sb, struct inode *inode)
{
    struct address_space *const mapping = &inode->i_data;

    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    atomic64_set(&inode->i_sequence, 0);
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &no_open_fops;
    inode->i_ino = 0;
    inode->__i_nlink = 1;
    inode->i_opflags = sb->s_xattr ? IOP_XATTR : 0;
    // The ids that 0 maps to in the superblock's namespace: the initial
    // namespace maps every id to itself.
    inode->i_uid = GLOBAL_ROOT_UID;
    inode->i_gid = GLOBAL_ROOT_GID;
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_write_hint = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    spin_lock_init(&inode->i_lock);
    init_rwsem(&inode->i_rwsem);
    atomic_set(&inode->i_dio_count, 0);

    mapping->a_ops = &empty_aops;
    mapping->host = inode;
    mapping->flags = 0;
    mapping->wb_err = 0;
    atomic_set(&mapping->i_mmap_writable, 0);
    mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
    mapping->i_private_data = nullptr;
    mapping->writeback_index = 0;
    init_rwsem(&mapping->invalidate_lock);
    if (sb->s_iflags & SB_I_STABLE_WRITES)
        mapping->flags |= 1ul << AS_STABLE_WRITES;
    inode->i_private = nullptr;
    inode->i_mapping = mapping;
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
    inode->i_fsnotify_mask = 0;
    inode->i_flctx = nullptr;
    this_cpu_inc(nr_inodes);
    return 0;
}

// Give back an object that never became a live inode.
static void free_unused_inode(struct super_block *sb, struct inode *inode)
{
    const struct super_operations *ops = sb->s_op;
    if (ops->destroy_inode) {
        ops->destroy_inode(inode);
        if (!ops->free_inode)
            return;
    }
    inode->free_inode = ops->free_inode;
    if (inode->free_inode)
        inode->free_inode(inode);
    else
        free_inode_nonrcu(inode);
}

struct inode *alloc_inode(struct super_block *sb)
{
    const struct super_operations *ops = sb->s_op;
    struct inode *inode;

    if (ops->alloc_inode)
        inode = ops->alloc_inode(sb);
    else
        inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
    if (!inode)
        return nullptr;
    if (unlikely(inode_init_always(sb, inode))) {
        free_unused_inode(sb, inode);
        return nullptr;
    }
    return inode;
}

void free_inode_nonrcu(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

void inode_sb_list_add(struct inode *inode)
{
    spin_lock(&inode->i_sb->s_inode_list_lock);
    list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
    spin_unlock(&inode->i_sb->s_inode_list_lock);
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
    struct inode *inode = alloc_inode(sb);
    if (inode) {
        spin_lock(&inode->i_lock);
        inode->i_state = 0;
        spin_unlock(&inode->i_lock);
    }
    return inode;
}

struct inode *new_inode(struct super_block *sb)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
    struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);

    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_add_head_rcu(&inode->i_hash, b);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode)
{
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_del_init_rcu(&inode->i_hash);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

// Called with inode_hash_lock and the inode's i_lock held; returns with
// inode_hash_lock held again once eviction has woken us.
static void __wait_on_freeing_inode(struct inode *inode)
{
    struct wait_bit_queue_entry wait;
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_NEW);

    init_wait_bit_entry(&wait, &inode->i_state, __I_NEW);
    prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
    schedule();
    finish_wait(wq, &wait.wq_entry);
    spin_lock(&inode_hash_lock);
}

static struct inode *find_inode(struct super_block *sb, struct hlist_head *head, int (*test)(struct inode *, void *),
                                void *data)
{
    struct inode *inode;
repeat:
    hlist_for_each_entry(inode, head, i_hash) {
        if (inode->i_sb != sb)
            continue;
        if (!test(inode, data))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(inode);
            goto repeat;
        }
        if (unlikely(inode->i_state & I_CREATING)) {
            spin_unlock(&inode->i_lock);
            return (struct inode *)ERR_PTR(-ESTALE);
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
    struct inode *inode;
repeat:
    hlist_for_each_entry(inode, head, i_hash) {
        if (inode->i_ino != ino || inode->i_sb != sb)
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
            __wait_on_freeing_inode(inode);
            goto repeat;
        }
        if (unlikely(inode->i_state & I_CREATING)) {
            spin_unlock(&inode->i_lock);
            return (struct inode *)ERR_PTR(-ESTALE);
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

void wait_on_inode(struct inode *inode)
{
    smp_mb();
    wait_on_bit(&inode->i_state, __I_NEW, TASK_UNINTERRUPTIBLE);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + hash(sb, ino);
    struct inode *inode;
again:
    spin_lock(&inode_hash_lock);
    inode = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (inode) {
        if (IS_ERR(inode))
            return nullptr;
        wait_on_inode(inode);
        if (unlikely(inode_unhashed(inode))) {
            iput(inode);
            goto again;
        }
        return inode;
    }

    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;

    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode_fast(sb, head, ino);
    if (!old) {
        inode->i_ino = ino;
        spin_lock(&inode->i_lock);
        inode->i_state = I_NEW;
        hlist_add_head_rcu(&inode->i_hash, head);
        spin_unlock(&inode->i_lock);
        inode_sb_list_add(inode);
        spin_unlock(&inode_hash_lock);
        return inode;
    }

    // Someone else created it first while we allocated.
    spin_unlock(&inode_hash_lock);
    destroy_inode(inode);
    if (IS_ERR(old))
        return nullptr;
    inode = old;
    wait_on_inode(inode);
    if (unlikely(inode_unhashed(inode))) {
        iput(inode);
        goto again;
    }
    return inode;
}

struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                            int (*set)(struct inode *, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + hash(inode->i_sb, hashval);
    struct inode *old;
again:
    spin_lock(&inode_hash_lock);
    old = find_inode(inode->i_sb, head, test, data);
    if (unlikely(old)) {
        spin_unlock(&inode_hash_lock);
        if (IS_ERR(old))
            return nullptr;
        wait_on_inode(old);
        if (unlikely(inode_unhashed(old))) {
            iput(old);
            goto again;
        }
        return old;
    }

    if (set && unlikely(set(inode, data))) {
        spin_unlock(&inode_hash_lock);
        return nullptr;
    }

    spin_lock(&inode->i_lock);
    inode->i_state |= I_NEW;
    hlist_add_head_rcu(&inode->i_hash, head);
    spin_unlock(&inode->i_lock);
    // Private while I_NEW: nobody else adds it to the list meanwhile.
    if (list_empty(&inode->i_sb_list))
        inode_sb_list_add(inode);
    spin_unlock(&inode_hash_lock);
    return inode;
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                              void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    return IS_ERR(inode) ? nullptr : inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
    struct inode *inode;
again:
    inode = ilookup5_nowait(sb, hashval, test, data);
    if (inode) {
        wait_on_inode(inode);
        if (unlikely(inode_unhashed(inode))) {
            iput(inode);
            goto again;
        }
    }
    return inode;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + hash(sb, ino);
    struct inode *inode;
again:
    spin_lock(&inode_hash_lock);
    inode = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (inode) {
        if (IS_ERR(inode))
            return nullptr;
        wait_on_inode(inode);
        if (unlikely(inode_unhashed(inode))) {
            iput(inode);
            goto again;
        }
    }
    return inode;
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data)
{
    struct inode *inode = ilookup5(sb, hashval, test, data);
    if (!inode) {
        struct inode *new_inode = alloc_inode(sb);
        if (new_inode) {
            new_inode->i_state = 0;
            inode = inode_insert5(new_inode, hashval, test, set, data);
            if (unlikely(inode != new_inode))
                destroy_inode(new_inode);
        }
    }
    return inode;
}

struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    struct inode *inode, *ret_inode = nullptr;

    spin_lock(&inode_hash_lock);
    hlist_for_each_entry(inode, head, i_hash) {
        if (inode->i_sb != sb)
            continue;
        int mval = match(inode, hashval, data);
        if (mval == 0)
            continue;
        if (mval == 1)
            ret_inode = inode;
        break;
    }
    spin_unlock(&inode_hash_lock);
    return ret_inode;
}

struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                             void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    struct inode *inode;

    hlist_for_each_entry_rcu(inode, head, i_hash) {
        if (inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)) && test(inode, data))
            return inode;
    }
    return nullptr;
}

struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + hash(sb, ino);
    struct inode *inode;

    hlist_for_each_entry_rcu(inode, head, i_hash) {
        if (inode->i_ino == ino && inode->i_sb == sb && !(READ_ONCE(inode->i_state) & (I_FREEING | I_WILL_FREE)))
            return inode;
    }
    return nullptr;
}

int insert_inode_locked(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    ino_t ino = inode->i_ino;
    struct hlist_head *head = inode_hashtable + hash(sb, ino);

    while (1) {
        struct inode *old = nullptr;
        spin_lock(&inode_hash_lock);
        hlist_for_each_entry(old, head, i_hash) {
            if (old->i_ino != ino || old->i_sb != sb)
                continue;
            spin_lock(&old->i_lock);
            if (old->i_state & (I_FREEING | I_WILL_FREE)) {
                spin_unlock(&old->i_lock);
                continue;
            }
            break;
        }
        if (likely(!old)) {
            spin_lock(&inode->i_lock);
            inode->i_state |= I_NEW | I_CREATING;
            hlist_add_head_rcu(&inode->i_hash, head);
            spin_unlock(&inode->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        if (unlikely(old->i_state & I_CREATING)) {
            spin_unlock(&old->i_lock);
            spin_unlock(&inode_hash_lock);
            return -EBUSY;
        }
        __iget(old);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        wait_on_inode(old);
        if (unlikely(!inode_unhashed(old))) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
    inode->i_state |= I_CREATING;
    struct inode *old = inode_insert5(inode, hashval, test, nullptr, data);
    if (old != inode) {
        iput(old);
        return -EBUSY;
    }
    return 0;
}

void unlock_new_inode(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~(I_NEW | I_CREATING);
    smp_mb();
    wake_up_bit(&inode->i_state, __I_NEW);
    spin_unlock(&inode->i_lock);
}

void discard_new_inode(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~I_NEW;
    smp_mb();
    wake_up_bit(&inode->i_state, __I_NEW);
    spin_unlock(&inode->i_lock);
    iput(inode);
}

static bool test_inode_iunique(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *b = inode_hashtable + hash(sb, ino);
    struct inode *inode;

    hlist_for_each_entry_rcu(inode, b, i_hash) {
        if (inode->i_ino == ino && inode->i_sb == sb)
            return false;
    }
    return true;
}

ino_t iunique(struct super_block *sb, ino_t max_reserved)
{
    static DEFINE_SPINLOCK(iunique_lock);
    static unsigned int counter;
    ino_t res;

    rcu_read_lock();
    spin_lock(&iunique_lock);
    do {
        if (counter <= max_reserved)
            counter = max_reserved + 1;
        res = counter++;
    } while (!test_inode_iunique(sb, res));
    spin_unlock(&iunique_lock);
    rcu_read_unlock();
    return res;
}

#define LAST_INO_BATCH 1024
static DEFINE_PER_CPU(unsigned int, last_ino);

unsigned int get_next_ino(void)
{
    static atomic_t shared_last_ino;

    preempt_disable();
    unsigned int *p = this_cpu_ptr(&last_ino);
    unsigned int res = *p;
    if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
        res = (unsigned int)atomic_add_return(LAST_INO_BATCH, &shared_last_ino) - LAST_INO_BATCH;
    res++;
    // 0 is not a valid inode number.
    if (unlikely(!res))
        res++;
    *p = res;
    preempt_enable();
    return res;
}

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        inode->i_fop = &def_blk_fops;
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        inode->i_fop = &pipefifo_fops;
    } else if (S_ISSOCK(mode)) {
        ; // opening keeps failing with -ENXIO
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
               inode->i_ino);
    }
}

static __initdata unsigned long ihash_entries;
static int __init set_ihash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtoul(str, 0, &ihash_entries) == 0;
}
__setup("ihash_entries=", set_ihash_entries);

void __init inode_init_early(void)
{
    inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY | HASH_ZERO, &i_hash_shift,
        &i_hash_mask, 0, 0);
}

void __init inode_init(void)
{
    inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT, init_once);
}

#ifdef __NORIX_HOST__
// Host tests size the table themselves.
void inode_hash_init_for_test(unsigned int shift)
{
    i_hash_shift = shift;
    i_hash_mask = (1u << shift) - 1;
    inode_hashtable = (struct hlist_head *)kcalloc(1u << shift, sizeof(struct hlist_head), GFP_KERNEL);
    if (!inode_cachep)
        inode_init();
}
#endif

// ---- Sysctls ----

static int proc_inode_counts(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    proc_nr_inodes();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static const struct ctl_table inodes_sysctls[] = {
    {
        .procname = "inode-nr",
        .data = &inodes_stat,
        .maxlen = 2 * sizeof(long),
        .mode = 0444,
        .proc_handler = proc_inode_counts,
    },
    {
        .procname = "inode-state",
        .data = &inodes_stat,
        .maxlen = 7 * sizeof(long),
        .mode = 0444,
        .proc_handler = proc_inode_counts,
    },
};

static int __init init_fs_inode_sysctls(void)
{
    register_sysctl_init("fs", inodes_sysctls);
    return 0;
}
fs_initcall(init_fs_inode_sysctls);
