#pragma once
// Mount objects, the mount-point records and the namespaces that hold
// them: what the VFS sources share about the mount tree.
#include <norix/mount.h>
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/list.h>
#include <norix/llist.h>
#include <norix/seqlock_types.h>
#include <norix/percpu.h>
#include <norix/wait.h>
#include <norix/user_namespace.h>
#include <norix/err.h>

struct mnt_namespace {
    struct ns_common ns;
    struct mount *root;
    struct list_head list;        // every mount, in mount order, with reader cursors
    spinlock_t ns_lock;           // guards list against cursor readers
    struct user_namespace *user_ns;
    struct ucounts *ucounts;
    u64 seq;                      // creation order; 0 for an anonymous namespace
    wait_queue_head_t poll;
    u64 event;
    unsigned int mounts;
    unsigned int pending_mounts;  // reserved by an attach in progress
};

struct mnt_pcp {
    int mnt_count;
    int mnt_writers;
};

// The dentry something is mounted on, and the mounts attached there.
struct mountpoint {
    struct hlist_node m_hash;
    struct dentry *m_dentry;
    struct hlist_head m_list;
    int m_count;
};

struct mount {
    struct hlist_node mnt_hash;
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
    union {
        struct rcu_head mnt_rcu;
        struct llist_node mnt_llist;
    };
    struct mnt_pcp *mnt_pcp;
    struct list_head mnt_mounts;  // children
    struct list_head mnt_child;   // in the parent's mnt_mounts
    struct list_head mnt_instance; // in the superblock's s_mounts
    const char *mnt_devname;
    struct list_head mnt_list;
    struct list_head mnt_expire;
    struct list_head mnt_share;
    struct list_head mnt_slave_list;
    struct list_head mnt_slave;
    struct mount *mnt_master;
    struct mnt_namespace *mnt_ns;
    struct mountpoint *mnt_mp;
    union {
        struct hlist_node mnt_mp_list;
        struct hlist_node mnt_umount;
    };
    struct list_head mnt_umounting;
    struct fsnotify_mark_connector *mnt_fsnotify_marks;
    u32 mnt_fsnotify_mask;
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    struct hlist_head mnt_pins;
    struct hlist_head mnt_stuck_children;
};

#include <norix/mnt_idmapping.h>

// The owner of long-term kernel-internal mounts: never a namespace.
#define MNT_NS_INTERNAL ERR_PTR(-EINVAL)

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline int mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline int is_mounted(struct vfsmount *mnt) { return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns); }
static inline bool is_anon_ns(struct mnt_namespace *ns) { return ns->seq == 0; }

// The mount lock: a sequence count for lock-free walkers plus the spinlock
// every change of the tree and the hashes takes.
extern seqlock_t mount_lock;
static inline void lock_mount_hash(void) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash(void) { write_sequnlock(&mount_lock); }

void mnt_add_count(struct mount *mnt, int n);
int mnt_get_count(struct mount *mnt);

// The child mounted on (mnt, dentry), most recent first; no reference.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
// The same with a reference, safe without locks (path's mount and dentry).
struct vfsmount *lookup_mnt(const struct path *path);
// Turn a mount found under RCU into a counted one if mount_lock has not
// moved since seq: 0 held (or NULL), 1 nothing held, -1 held but stale.
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq);
bool legitimize_mnt(struct vfsmount *bastard, unsigned seq);
void mntput_no_expire(struct mount *mnt);
struct mount *alloc_vfsmnt(const char *name);
void free_vfsmnt(struct mount *mnt);

// The tree (namespace_tree.cpp).
extern struct rw_semaphore namespace_sem;
extern u64 mount_event;
extern unsigned int sysctl_mount_max;
extern struct hlist_head *mount_hashtable;
extern struct hlist_head *mountpoint_hashtable;
extern unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
// Both hashes divide addresses by the data-cache line.
static constexpr unsigned long HASH_LINE_BYTES = 64;
struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry);
void namespace_lock(void);
void namespace_unlock(void);
struct mountpoint *lookup_mountpoint(struct dentry *dentry);
struct mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(struct mountpoint *mp);
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void commit_tree(struct mount *mnt);
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
void lock_mnt_tree(struct mount *mnt);
int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp);
int do_add_mount(struct mount *newmnt, struct mountpoint *mp, const struct path *path, int mnt_flags);
enum umount_tree_flags {
    UMOUNT_SYNC = 1,
    UMOUNT_PROPAGATE = 2,
    UMOUNT_CONNECTED = 4,
};
void umount_tree(struct mount *mnt, enum umount_tree_flags how);
int do_umount(struct mount *mnt, int flags);
struct mount *next_mnt(struct mount *p, struct mount *root);
bool __is_local_mountpoint(struct dentry *dentry);
void touch_mnt_namespace(struct mnt_namespace *ns);

// Namespaces.
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void free_mnt_ns(struct mnt_namespace *ns);
void put_mnt_ns(struct mnt_namespace *ns);
static inline void get_mnt_ns(struct mnt_namespace *ns) { refcount_inc(&ns->ns.count); }
extern struct mnt_namespace *init_mnt_ns;

// Propagation state of a mount (pnode.cpp).
#define IS_MNT_SHARED(m) ((m)->mnt.mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(m) ((m)->mnt_master)
#define IS_MNT_NEW(m) (!(m)->mnt_ns || is_anon_ns((m)->mnt_ns))
#define CLEAR_MNT_SHARED(m) ((m)->mnt.mnt_flags &= ~MNT_SHARED)
#define IS_MNT_UNBINDABLE(m) ((m)->mnt.mnt_flags & MNT_UNBINDABLE)
#define IS_MNT_MARKED(m) ((m)->mnt.mnt_flags & MNT_MARKED)
#define SET_MNT_MARK(m) ((m)->mnt.mnt_flags |= MNT_MARKED)
#define CLEAR_MNT_MARK(m) ((m)->mnt.mnt_flags &= ~MNT_MARKED)
#define IS_MNT_LOCKED(m) ((m)->mnt.mnt_flags & MNT_LOCKED)

// Clone flags of clone_mnt and copy_tree.
#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_UNBINDABLE 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_COPY_MNT_NS_FILE 0x40
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

static inline void set_mnt_shared(struct mount *mnt)
{
    mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    mnt->mnt.mnt_flags |= MNT_SHARED;
}

extern struct ida mnt_group_ida;
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
void mnt_release_group_id(struct mount *mnt);
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list);
bool propagation_would_overmount(const struct mount *from, const struct mount *to, const struct mountpoint *mp);
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
void propagate_umount(struct list_head *list);
int get_dominating_id(struct mount *mnt, const struct path *root);

// Copies of mounts and trees (namespace_mount.cpp).
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
struct mount *skip_mnt_tree(struct mount *p);
bool is_mnt_ns_file(struct dentry *dentry);
void mnt_free_id(struct mount *mnt);
unsigned int mnt_get_writers(struct mount *mnt);

// The caller's view (namespace_tree.cpp).
bool check_mnt(struct mount *mnt);
bool may_mount(void);
static inline bool path_mounted(const struct path *path) { return path->mnt->mnt_root == path->dentry; }
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);
struct mountpoint *unhash_mnt(struct mount *mnt);
void umount_mnt(struct mount *mnt);
void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
enum mnt_tree_flags_t {
    MNT_TREE_MOVE = 1,
    MNT_TREE_BENEATH = 2,
};
int attach_recursive_mnt(struct mount *source_mnt, struct mount *top_mnt, struct mountpoint *dest_mp,
                         enum mnt_tree_flags_t flags);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
bool mount_too_revealing(const struct super_block *sb, unsigned int *new_mnt_flags);
bool can_change_locked_flags(struct mount *mnt, unsigned int mnt_flags);
void mnt_warn_timestamp_expiry(const struct path *mountpoint, struct vfsmount *mnt);
int do_move_mount(struct path *old_path, struct path *new_path);
void *copy_mount_options(const void *data);
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs);

// The private record of an open mount listing file.
struct seq_file;
struct seq_operations;
struct proc_mounts {
    struct mnt_namespace *ns;
    struct path root;
    int (*show)(struct seq_file *, struct vfsmount *);
    struct mount cursor;
};
extern const struct seq_operations mounts_op;
void mnt_cursor_del(struct mnt_namespace *ns, struct mount *cursor);

#ifdef __NORIX_HOST__
void mount_hash_init_for_test(unsigned int shift);
void mnt_free_id_for_test(struct mount *mnt);
#endif
