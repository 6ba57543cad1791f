#pragma once
// What the dentry-cache sources share.
#include <norix/dcache.h>

struct dentry_stat_t {
    long nr_dentry;
    long nr_unused;
    long age_limit;   // always 45
    long want_pages;  // always 0
    long nr_negative;
    long dummy;
};
extern struct dentry_stat_t dentry_stat;
void proc_nr_dentry(void);

DECLARE_PER_CPU(long, nr_dentry);
DECLARE_PER_CPU(long, nr_dentry_unused);
DECLARE_PER_CPU(long, nr_dentry_negative);

extern struct kmem_cache *names_cachep;

// A name too long for d_iname, shared by dentries and snapshots.
struct external_name {
    union {
        atomic_t count;
        struct rcu_head head;
    } u;
    unsigned char name[];
};
struct hlist_bl_head *d_hash(unsigned int hash);
void dentry_free(struct dentry *dentry);
void put_external_name(struct external_name *p);
void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned type_flags);
void __d_clear_type_and_inode(struct dentry *dentry);
void fsnotify_update_flags(struct dentry *dentry);
void __d_add(struct dentry *dentry, struct inode *inode);
void in_lookup_hash_init(void);
void __dentry_kill(struct dentry *dentry);
struct dentry *__lock_parent(struct dentry *dentry);
bool shrink_lock_dentry(struct dentry *dentry);
void __dput_to_list(struct dentry *dentry, struct list_head *list);

enum d_walk_ret {
    D_WALK_CONTINUE,
    D_WALK_QUIT,
    D_WALK_NORETRY,
    D_WALK_SKIP,
};
void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *));
enum d_walk_ret find_submount(void *_data, struct dentry *dentry);

#ifdef __NORIX_HOST__
void dcache_hash_init_for_test(unsigned int shift);
#endif
