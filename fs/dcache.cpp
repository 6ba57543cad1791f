// The dentry cache: objects, the global hash keyed by (parent, name), the
// lock-free and locked lookups, attaching inodes, and the start-up of the
// VFS caches.
#include <norix/genhd.h>
#include <norix/sysctl.h>
#include <norix/cdev.h>
#include <norix/dcache.h>
#include <norix/file.h>
#include <norix/mount.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/mm.h>
#include <norix/wait_bit.h>
#include "internal.h"
#include "dcache_internal.h"

long sysctl_vfs_cache_pressure = 100;

DEFINE_SEQLOCK(rename_lock);

const struct qstr empty_name = QSTR_INIT("", 0);
const struct qstr slash_name = QSTR_INIT("/", 1);
const struct qstr dotdot_name = QSTR_INIT("..", 2);

struct dentry_stat_t dentry_stat = { 0, 0, 45, 0, 0, 0 };

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);
DEFINE_PER_CPU(long, nr_dentry_negative);

static struct kmem_cache *dentry_cache;
struct kmem_cache *names_cachep;

static unsigned int d_hash_shift;
static struct hlist_bl_head *dentry_hashtable;

struct hlist_bl_head *d_hash(unsigned int hash) { return dentry_hashtable + (hash >> d_hash_shift); }

static long get_nr_dentry_sum(long *counter)
{
    long sum = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += *per_cpu_ptr(counter, cpu);
    return sum < 0 ? 0 : sum;
}

void proc_nr_dentry(void)
{
    dentry_stat.nr_dentry = get_nr_dentry_sum(&nr_dentry);
    dentry_stat.nr_unused = get_nr_dentry_sum(&nr_dentry_unused);
    dentry_stat.nr_negative = get_nr_dentry_sum(&nr_dentry_negative);
}


static inline struct external_name *external_name(struct dentry *dentry)
{
    return container_of(dentry->d_name.name, struct external_name, name[0]);
}
static inline bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

static void __d_free(struct rcu_head *head)
{
    struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
    kmem_cache_free(dentry_cache, dentry);
}

static void __d_free_external(struct rcu_head *head)
{
    struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
    kfree(external_name(dentry));
    kmem_cache_free(dentry_cache, dentry);
}

static void free_external_name_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct external_name, u.head));
}

void dentry_free(struct dentry *dentry)
{
    WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
    if (unlikely(dname_external(dentry))) {
        struct external_name *p = external_name(dentry);
        if (likely(atomic_dec_and_test(&p->u.count))) {
            call_rcu(&dentry->d_u.d_rcu, __d_free_external);
            return;
        }
    }
    if (dentry->d_flags & DCACHE_NORCU)
        __d_free(&dentry->d_u.d_rcu);
    else
        call_rcu(&dentry->d_u.d_rcu, __d_free);
}

void put_external_name(struct external_name *p)
{
    if (atomic_dec_and_test(&p->u.count))
        call_rcu(&p->u.head, free_external_name_rcu);
}

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    name->name = dentry->d_name;
    if (unlikely(dname_external(dentry))) {
        atomic_inc(&external_name(dentry)->u.count);
    } else {
        memcpy(name->inline_name, dentry->d_iname, dentry->d_name.len + 1);
        name->name.name = name->inline_name;
    }
    spin_unlock(&dentry->d_lock);
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
    if (unlikely(name->name.name != name->inline_name))
        put_external_name(container_of(name->name.name, struct external_name, name[0]));
}

struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
    struct dentry *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
    if (!dentry)
        return nullptr;

    dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
    unsigned char *dname;
    if (unlikely(!name)) {
        name = &slash_name;
        dname = dentry->d_iname;
    } else if (name->len > DNAME_INLINE_LEN - 1) {
        auto *p = (struct external_name *)kmalloc(sizeof(struct external_name) + name->len + 1,
                                                  GFP_KERNEL_ACCOUNT | __GFP_RECLAIMABLE);
        if (!p) {
            kmem_cache_free(dentry_cache, dentry);
            return nullptr;
        }
        atomic_set(&p->u.count, 1);
        dname = p->name;
    } else {
        dname = dentry->d_iname;
    }

    dentry->d_name.len = name->len;
    dentry->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    // A reader that sees the pointer sees the terminated bytes.
    smp_store_release(&dentry->d_name.name, (const unsigned char *)dname);

    dentry->d_lockref.count = 1;
    dentry->d_flags = 0;
    spin_lock_init(&dentry->d_lock);
    seqcount_spinlock_init(&dentry->d_seq, &dentry->d_lock);
    dentry->d_inode = nullptr;
    dentry->d_parent = dentry;
    dentry->d_sb = sb;
    dentry->d_op = nullptr;
    dentry->d_fsdata = nullptr;
    dentry->d_time = 0;
    INIT_HLIST_BL_NODE(&dentry->d_hash);
    INIT_LIST_HEAD(&dentry->d_lru);
    INIT_LIST_HEAD(&dentry->d_subdirs);
    INIT_HLIST_NODE(&dentry->d_u.d_alias);
    INIT_LIST_HEAD(&dentry->d_child);
    d_set_d_op(dentry, sb->s_d_op);

    if (dentry->d_op && dentry->d_op->d_init) {
        if (dentry->d_op->d_init(dentry)) {
            if (dname_external(dentry))
                kfree(external_name(dentry));
            kmem_cache_free(dentry_cache, dentry);
            return nullptr;
        }
    }
    this_cpu_inc(nr_dentry);
    return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry = __d_alloc(parent->d_sb, name);
    if (!dentry)
        return nullptr;
    spin_lock(&parent->d_lock);
    // The child holds a reference on its parent.
    dget_dlock(parent);
    dentry->d_parent = parent;
    list_add(&dentry->d_child, &parent->d_subdirs);
    spin_unlock(&parent->d_lock);
    return dentry;
}

struct dentry *d_alloc_anon(struct super_block *sb) { return __d_alloc(sb, nullptr); }

struct dentry *d_alloc_cursor(struct dentry *parent)
{
    struct dentry *dentry = d_alloc_anon(parent->d_sb);
    if (dentry) {
        dentry->d_flags |= DCACHE_DENTRY_CURSOR;
        dentry->d_parent = dget(parent);
    }
    return dentry;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
    struct dentry *dentry = __d_alloc(sb, name);
    if (likely(dentry))
        dentry->d_flags |= DCACHE_NORCU;
    return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
    struct qstr q;
    q.name = (const unsigned char *)name;
    q.hash_len = hashlen_string(parent, name);
    return d_alloc(parent, &q);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
    WARN_ON_ONCE(dentry->d_op);
    WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
                                    DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
    dentry->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        dentry->d_flags |= DCACHE_OP_HASH;
    if (op->d_compare)
        dentry->d_flags |= DCACHE_OP_COMPARE;
    if (op->d_revalidate)
        dentry->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        dentry->d_flags |= DCACHE_OP_DELETE;
    if (op->d_prune)
        dentry->d_flags |= DCACHE_OP_PRUNE;
    if (op->d_real)
        dentry->d_flags |= DCACHE_OP_REAL;
}

unsigned d_flags_for_inode(struct inode *inode)
{
    unsigned add_flags = DCACHE_REGULAR_TYPE;

    if (!inode)
        return DCACHE_MISS_TYPE;

    if (S_ISDIR(inode->i_mode)) {
        add_flags = DCACHE_DIRECTORY_TYPE;
        if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
            if (unlikely(!inode->i_op->lookup))
                add_flags = DCACHE_AUTODIR_TYPE;
            else
                inode->i_opflags |= IOP_LOOKUP;
        }
        goto type_determined;
    }

    if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
        if (unlikely(inode->i_op->get_link)) {
            add_flags = DCACHE_SYMLINK_TYPE;
            goto type_determined;
        }
        inode->i_opflags |= IOP_NOFOLLOW;
    }

    if (unlikely(!S_ISREG(inode->i_mode)))
        add_flags = DCACHE_SPECIAL_TYPE;

type_determined:
    if (unlikely(IS_AUTOMOUNT(inode)))
        add_flags |= DCACHE_NEED_AUTOMOUNT;
    return add_flags;
}

// Compares word by word, the last partial word under a mask of its valid
// low bytes. Both names are at least `count` bytes long.
static inline int dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned tcount)
{
    while (tcount >= 4) {
        u32 a, b;
        memcpy(&a, cs, 4);
        memcpy(&b, ct, 4);
        if (a != b)
            return 1;
        cs += 4;
        ct += 4;
        tcount -= 4;
    }
    while (tcount--) {
        if (*cs++ != *ct++)
            return 1;
    }
    return 0;
}

static inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned tcount)
{
    // The name may change under an RCU reader: read the pointer once; it
    // always points to a terminated name of at least its old length.
    const unsigned char *cs = READ_ONCE(dentry->d_name.name);
    return dentry_string_cmp(cs, ct, tcount);
}

bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name)
{
    if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
        if (dentry->d_name.len != name->len)
            return false;
        return dentry_cmp(dentry, name->name, name->len) == 0;
    }
    return parent->d_op->d_compare(dentry, dentry->d_name.len, (const char *)dentry->d_name.name, name) == 0;
}

static struct dentry *__d_lookup_rcu_op_compare(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
    u64 hashlen = name->hash_len;
    struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
    struct hlist_bl_node *node;
    struct dentry *dentry;

    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        int tlen;
        const char *tname;
        unsigned seq;
seqretry:
        seq = raw_read_seqcount(&dentry->d_seq) & ~1u;
        if (dentry->d_parent != parent)
            continue;
        if (d_unhashed(dentry))
            continue;
        if (dentry->d_name.hash != hashlen_hash(hashlen))
            continue;
        tlen = (int)READ_ONCE(dentry->d_name.len);
        tname = (const char *)READ_ONCE(dentry->d_name.name);
        // Never hand d_compare an inconsistent (length, name) pair.
        if (read_seqcount_retry(&dentry->d_seq, seq)) {
            cpu_relax();
            goto seqretry;
        }
        if (parent->d_op->d_compare(dentry, (unsigned)tlen, tname, name) != 0)
            continue;
        *seqp = seq;
        return dentry;
    }
    return nullptr;
}

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
    u64 hashlen = name->hash_len;
    const unsigned char *str = name->name;
    struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
    struct hlist_bl_node *node;
    struct dentry *dentry;

    if (unlikely(parent->d_flags & DCACHE_OP_COMPARE))
        return __d_lookup_rcu_op_compare(parent, name, seqp);

    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        // A dentry in mid-change fails the caller's later validation.
        unsigned seq = raw_read_seqcount(&dentry->d_seq) & ~1u;
        if (dentry->d_parent != parent)
            continue;
        if (d_unhashed(dentry))
            continue;
        if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
            continue;
        if (dentry_cmp(dentry, str, hashlen_len(hashlen)) != 0)
            continue;
        *seqp = seq;
        return dentry;
    }
    return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
    unsigned int hash = name->hash;
    struct hlist_bl_head *b = d_hash(hash);
    struct hlist_bl_node *node;
    struct dentry *found = nullptr;
    struct dentry *dentry;

    rcu_read_lock();
    hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
        if (dentry->d_name.hash != hash)
            continue;
        spin_lock(&dentry->d_lock);
        if (dentry->d_parent != parent)
            goto next;
        if (d_unhashed(dentry))
            goto next;
        if (!d_same_name(dentry, parent, name))
            goto next;
        dentry->d_lockref.count++;
        found = dentry;
        spin_unlock(&dentry->d_lock);
        break;
next:
        spin_unlock(&dentry->d_lock);
    }
    rcu_read_unlock();
    return found;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry;
    unsigned seq;

    do {
        seq = read_seqbegin(&rename_lock);
        dentry = __d_lookup(parent, name);
        if (dentry)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
    name->hash = full_name_hash(dir, (const char *)name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (unlikely(err < 0))
            return (struct dentry *)ERR_PTR(err);
    }
    return d_lookup(dir, name);
}

void __d_rehash(struct dentry *entry)
{
    struct hlist_bl_head *b = d_hash(entry->d_name.hash);

    hlist_bl_lock(b);
    hlist_bl_add_head_rcu(&entry->d_hash, b);
    hlist_bl_unlock(b);
}

void d_rehash(struct dentry *entry)
{
    spin_lock(&entry->d_lock);
    __d_rehash(entry);
    spin_unlock(&entry->d_lock);
}

void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned type_flags)
{
    dentry->d_inode = inode;
    unsigned flags = READ_ONCE(dentry->d_flags);
    flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
    flags |= type_flags;
    smp_store_release(&dentry->d_flags, flags);
}

void __d_clear_type_and_inode(struct dentry *dentry)
{
    unsigned flags = READ_ONCE(dentry->d_flags);
    flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
    WRITE_ONCE(dentry->d_flags, flags);
    dentry->d_inode = nullptr;
    if (dentry->d_flags & DCACHE_LRU_LIST && !(dentry->d_flags & DCACHE_SHRINK_LIST))
        this_cpu_inc(nr_dentry_negative);
}

// The parent's inode wants events on its children: the on-child bit and
// any event that can be reported on a child.
#define FS_EVENT_ON_CHILD 0x08000000u
#define FS_EVENTS_POSS_ON_CHILD 0x7103fu

void fsnotify_update_flags(struct dentry *dentry)
{
    struct inode *pinode = dentry->d_parent->d_inode;
    bool watched = pinode && (pinode->i_fsnotify_mask & FS_EVENT_ON_CHILD) &&
                   (pinode->i_fsnotify_mask & FS_EVENTS_POSS_ON_CHILD);
    if (watched)
        dentry->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
    else
        dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

static void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
    unsigned add_flags = d_flags_for_inode(inode);
    WARN_ON(d_in_lookup(dentry));

    spin_lock(&dentry->d_lock);
    // No longer a negative entry of the LRU.
    if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        this_cpu_dec(nr_dentry_negative);
    hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
    write_seqcount_begin(&dentry->d_seq);
    __d_set_inode_and_type(dentry, inode, add_flags);
    write_seqcount_end(&dentry->d_seq);
    fsnotify_update_flags(dentry);
    spin_unlock(&dentry->d_lock);
}

void d_instantiate(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
    if (inode) {
        spin_lock(&inode->i_lock);
        __d_instantiate(entry, inode);
        spin_unlock(&inode->i_lock);
    }
}

void d_instantiate_new(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
    BUG_ON(!inode);
    spin_lock(&inode->i_lock);
    __d_instantiate(entry, inode);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~(I_NEW | I_CREATING);
    smp_mb();
    wake_up_bit(&inode->i_state, __I_NEW);
    spin_unlock(&inode->i_lock);
}

void d_add(struct dentry *entry, struct inode *inode)
{
    if (inode)
        spin_lock(&inode->i_lock);
    __d_add(entry, inode);
}

struct dentry *d_make_root(struct inode *root_inode)
{
    struct dentry *res = nullptr;

    if (root_inode) {
        res = d_alloc_anon(root_inode->i_sb);
        if (res)
            d_instantiate(res, root_inode);
        else
            iput(root_inode);
    }
    return res;
}

static __initdata unsigned long dhash_entries;
static int __init set_dhash_entries(char *str)
{
    if (!str)
        return 0;
    return kstrtoul(str, 0, &dhash_entries) == 0;
}
__setup("dhash_entries=", set_dhash_entries);

void __init dcache_init_early(void)
{
    unsigned int mask;
    dentry_hashtable = (struct hlist_bl_head *)alloc_large_system_hash(
        "Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &d_hash_shift,
        &mask, 0, 0);
    d_hash_shift = 32 - d_hash_shift;
}

void __init dcache_init(void)
{
    dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(struct dentry), alignof(struct dentry),
                                              SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT,
                                              offsetof(struct dentry, d_iname), DNAME_INLINE_LEN, nullptr);
}

void __init vfs_caches_init_early(void)
{
    in_lookup_hash_init();
    dcache_init_early();
    inode_init_early();
}

void __init vfs_caches_init(void)
{
    names_cachep = kmem_cache_create_usercopy("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0,
                                              PATH_MAX, nullptr);
    dcache_init();
    inode_init();
    files_init();
    files_maxfiles_init();
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

#ifdef __NORIX_HOST__
void dcache_hash_init_for_test(unsigned int shift)
{
    d_hash_shift = 32 - shift;
    dentry_hashtable = (struct hlist_bl_head *)kcalloc(1u << shift, sizeof(struct hlist_bl_head), GFP_KERNEL);
    in_lookup_hash_init();
    if (!dentry_cache)
        dcache_init();
}
#endif

// ---- Sysctls ----

static int proc_dentry_state(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    proc_nr_dentry();
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static const struct ctl_table fs_dcache_sysctls[] = {
    {
        .procname = "dentry-state",
        .data = &dentry_stat,
        .maxlen = 6 * sizeof(long),
        .mode = 0444,
        .proc_handler = proc_dentry_state,
    },
};

static int __init init_fs_dcache_sysctls(void)
{
    register_sysctl_init("fs", fs_dcache_sysctls);
    return 0;
}
fs_initcall(init_fs_dcache_sysctls);
