#pragma once
// Directory entries: the cache that binds (parent, name) to an inode, or
// records that a name does not exist.
#include <norix/fs.h>
#include <norix/list_bl.h>
#include <norix/lockref.h>
#include <norix/seqlock_types.h>
#include <norix/stringhash.h>
#include <norix/wait.h>

struct path;
struct vfsmount;

struct qstr {
    union {
        struct {
            u32 hash;
            u32 len;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};
#define QSTR_INIT(n, l) { { { .hash = 0, .len = (l) } }, (const unsigned char *)(n) }

extern const struct qstr empty_name;
extern const struct qstr slash_name;
extern const struct qstr dotdot_name;

#define DNAME_INLINE_LEN 36

struct dentry {
    unsigned int d_flags;
    seqcount_spinlock_t d_seq;
    struct hlist_bl_node d_hash;
    struct dentry *d_parent;
    struct qstr d_name;
    struct inode *d_inode;
    unsigned char d_iname[DNAME_INLINE_LEN];
    struct lockref d_lockref;
    const struct dentry_operations *d_op;
    struct super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    union {
        struct list_head d_lru;
        wait_queue_head_t *d_wait;
    };
    struct list_head d_child;
    struct list_head d_subdirs;
    union {
        struct hlist_node d_alias;
        struct hlist_bl_node d_in_lookup_hash;
        struct rcu_head d_rcu;
    } d_u;
};
#define d_lock d_lockref.lock

struct dentry_operations {
    int (*d_revalidate)(struct dentry *, unsigned int);
    int (*d_weak_revalidate)(struct dentry *, unsigned int);
    int (*d_hash)(const struct dentry *, struct qstr *);
    int (*d_compare)(const struct dentry *, unsigned int, const char *, const struct qstr *);
    int (*d_delete)(const struct dentry *);
    int (*d_init)(struct dentry *);
    void (*d_release)(struct dentry *);
    void (*d_prune)(struct dentry *);
    void (*d_iput)(struct dentry *, struct inode *);
    char *(*d_dname)(struct dentry *, char *, int);
    struct vfsmount *(*d_automount)(struct path *);
    int (*d_manage)(const struct path *, bool);
    struct dentry *(*d_real)(struct dentry *, const struct inode *);
};

#define DCACHE_OP_HASH 0x1u
#define DCACHE_OP_COMPARE 0x2u
#define DCACHE_OP_REVALIDATE 0x4u
#define DCACHE_OP_DELETE 0x8u
#define DCACHE_OP_PRUNE 0x10u
#define DCACHE_DISCONNECTED 0x20u
#define DCACHE_REFERENCED 0x40u
#define DCACHE_DONTCACHE 0x80u
#define DCACHE_CANT_MOUNT 0x100u
#define DCACHE_GENOCIDE 0x200u
#define DCACHE_SHRINK_LIST 0x400u
#define DCACHE_OP_WEAK_REVALIDATE 0x800u
#define DCACHE_NFSFS_RENAMED 0x1000u
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x4000u
#define DCACHE_DENTRY_KILLED 0x8000u
#define DCACHE_MOUNTED 0x10000u
#define DCACHE_NEED_AUTOMOUNT 0x20000u
#define DCACHE_MANAGE_TRANSIT 0x40000u
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_LRU_LIST 0x80000u
#define DCACHE_ENTRY_TYPE 0x700000u
#define DCACHE_MISS_TYPE 0x000000u
#define DCACHE_WHITEOUT_TYPE 0x100000u
#define DCACHE_DIRECTORY_TYPE 0x200000u
#define DCACHE_AUTODIR_TYPE 0x300000u
#define DCACHE_REGULAR_TYPE 0x400000u
#define DCACHE_SPECIAL_TYPE 0x500000u
#define DCACHE_SYMLINK_TYPE 0x600000u
#define DCACHE_MAY_FREE 0x800000u
#define DCACHE_FALLTHRU 0x1000000u
#define DCACHE_OP_REAL 0x4000000u
#define DCACHE_PAR_LOOKUP 0x10000000u
#define DCACHE_DENTRY_CURSOR 0x20000000u
#define DCACHE_NORCU 0x40000000u

extern seqlock_t rename_lock;

static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
static inline bool d_unhashed(const struct dentry *d) { return hlist_bl_unhashed(&d->d_hash); }
static inline bool d_unlinked(const struct dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }
static inline bool d_in_lookup(const struct dentry *d) { return d->d_flags & DCACHE_PAR_LOOKUP; }
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DCACHE_MOUNTED; }
static inline unsigned __d_entry_type(const struct dentry *d) { return READ_ONCE(d->d_flags) & DCACHE_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_is_special(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
static inline bool d_is_file(const struct dentry *d) { return d_is_reg(d) || d_is_special(d); }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_flags_negative(unsigned flags) { return (flags & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE; }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == nullptr; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != nullptr; }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_inode_rcu(const struct dentry *d) { return READ_ONCE(d->d_inode); }
static inline struct inode *d_backing_inode(const struct dentry *d) { return d->d_inode; }
static inline bool d_managed(const struct dentry *d) { return d->d_flags & DCACHE_MANAGED_DENTRY; }
static inline int d_count(const struct dentry *d) { return d->d_lockref.count; }
static inline bool simple_positive(const struct dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

static inline struct dentry *dget_dlock(struct dentry *d)
{
    d->d_lockref.count++;
    return d;
}
static inline struct dentry *dget(struct dentry *d)
{
    if (d)
        lockref_get(&d->d_lockref);
    return d;
}
static inline void dont_mount(struct dentry *d)
{
    spin_lock(&d->d_lock);
    d->d_flags |= DCACHE_CANT_MOUNT;
    spin_unlock(&d->d_lock);
}
static inline bool cant_mount(const struct dentry *d) { return d->d_flags & DCACHE_CANT_MOUNT; }

struct name_snapshot {
    struct qstr name;
    unsigned char inline_name[DNAME_INLINE_LEN];
};

// Objects, hash and lookup.
struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name);
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_cursor(struct dentry *parent);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
unsigned d_flags_for_inode(struct inode *inode);
bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
void __d_rehash(struct dentry *entry);
void d_rehash(struct dentry *entry);
void d_instantiate(struct dentry *entry, struct inode *inode);
void d_instantiate_new(struct dentry *entry, struct inode *inode);
void d_add(struct dentry *entry, struct inode *inode);
struct dentry *d_make_root(struct inode *root_inode);
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
void release_dentry_name_snapshot(struct name_snapshot *name);
void vfs_caches_init_early(void);
void vfs_caches_init(void);
void dcache_init_early(void);
void dcache_init(void);

// References, killing, LRU and shrinking.
void dput(struct dentry *dentry);
void dput_to_list(struct dentry *dentry, struct list_head *list);
struct dentry *dget_parent(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void ___d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_prune_aliases(struct inode *inode);
void d_mark_dontcache(struct inode *inode);
void d_invalidate(struct dentry *dentry);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_sb(struct super_block *sb);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
void shrink_dcache_for_umount(struct super_block *sb);
int path_has_submounts(const struct path *parent);
int d_set_mounted(struct dentry *dentry);
void d_genocide(struct dentry *parent);
void shrink_dentry_list(struct list_head *list);

// Aliases, parallel lookups and moves.
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, wait_queue_head_t *wq);
wait_queue_head_t *__d_lookup_unhash(struct dentry *dentry);
void __d_lookup_unhash_wake(struct dentry *dentry);
// End the in-lookup state of a dentry whose lookup has finished.
static inline void d_lookup_done(struct dentry *dentry)
{
    if (unlikely(d_in_lookup(dentry)))
        __d_lookup_unhash_wake(dentry);
}
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
struct dentry *d_instantiate_anon(struct dentry *root, struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_alias_rcu(struct inode *inode);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
void d_tmpfile(struct file *file, struct inode *inode);
void d_set_fallthru(struct dentry *dentry);

extern long sysctl_vfs_cache_pressure;
static inline unsigned long vfs_pressure_ratio(unsigned long val) { return val * sysctl_vfs_cache_pressure / 100; }

// Path names of a place in the tree, written at the end of the caller's
// buffer; the result points at the name's start or is an error (a NULL
// from __d_path: the path is not below `root`).
struct path;
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *dentry_path(const struct dentry *dentry, char *buf, int buflen);
