#pragma once
// Kernfs: the in-memory tree of directories, files and links behind sysfs.
// Nodes live apart from any mounted super block; every call into an
// owner's callback holds an active reference on the node, and removal waits
// until the active references are gone, so a removed object is never called
// again once its removal has returned.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/rbtree.h>
#include <norix/idr.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/rwsem.h>
#include <norix/wait.h>
#include <norix/err.h>
#include <norix/time64.h>
#include <norix/uidgid.h>

struct dentry;
struct iattr;
struct vm_operations_struct;

struct file;
struct seq_file;
struct vm_area_struct;
struct kernfs_open_node;
struct kernfs_iattrs;
struct kernfs_root;
struct super_block;
struct file_system_type;
struct fs_context;
struct poll_table_struct;

enum kernfs_node_type {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
};
#define KERNFS_TYPE_MASK 0x000f

enum kernfs_node_flag {
    KERNFS_ACTIVATED = 0x0010,
    KERNFS_NS = 0x0020,
    KERNFS_HAS_SEQ_SHOW = 0x0040,
    KERNFS_HAS_MMAP = 0x0080,
    KERNFS_LOCKDEP = 0x0100,
    KERNFS_HIDDEN = 0x0200,
    KERNFS_SUICIDAL = 0x0400,
    KERNFS_SUICIDED = 0x0800,
    KERNFS_EMPTY_DIR = 0x1000,
    KERNFS_HAS_RELEASE = 0x2000,
    KERNFS_REMOVING = 0x4000,
};

enum kernfs_root_flag {
    KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
    KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
    KERNFS_ROOT_SUPPORT_EXPORTOP = 0x0004,
    KERNFS_ROOT_SUPPORT_USER_XATTR = 0x0008,
};

// Added to `active` on deactivation; a drained node holds exactly this.
#define KN_DEACTIVATED_BIAS (INT_MIN + 1)

struct kernfs_elem_dir {
    unsigned long subdirs;
    struct rb_root children;
    struct kernfs_root *root;
    unsigned long rev;
};

struct kernfs_elem_symlink {
    struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
    const struct kernfs_ops *ops;
    struct kernfs_open_node *open;
    loff_t size;
    struct kernfs_node *notify_next;
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    struct kernfs_node *parent;
    const char *name;
    struct rb_node rb;
    const void *ns;
    unsigned int hash;
    union {
        struct kernfs_elem_dir dir;
        struct kernfs_elem_symlink symlink;
        struct kernfs_elem_attr attr;
    };
    void *priv;
    u64 id;
    unsigned short flags;
    umode_t mode;
    struct kernfs_iattrs *iattr;
    struct rcu_head rcu;
};

struct kernfs_syscall_ops {
    int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
    int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(struct kernfs_node *kn);
    int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
    int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
    struct kernfs_node *kn;
    unsigned int flags;
    struct idr ino_idr;
    u32 last_id_lowbits;
    u32 id_highbits;
    const struct kernfs_syscall_ops *syscall_ops;
    struct list_head supers;
    wait_queue_head_t deactivate_waitq;
    struct rw_semaphore kernfs_rwsem;
    struct rw_semaphore kernfs_iattr_rwsem;
    struct rw_semaphore kernfs_supers_rwsem;
    struct rcu_head rcu;
};

// One open file of a kernfs file node.
struct kernfs_open_file {
    struct kernfs_node *kn;
    struct file *file;
    struct seq_file *seq_file;
    void *priv;
    struct mutex mutex;
    struct mutex prealloc_mutex;
    int event;
    struct list_head list;
    char *prealloc_buf;
    size_t atomic_write_len;
    bool mmapped : 1;
    bool released : 1;
    const struct vm_operations_struct *vm_ops;
};

struct kernfs_ops {
    int (*open)(struct kernfs_open_file *of);
    void (*release)(struct kernfs_open_file *of);
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len;
    bool prealloc;
    ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    unsigned int (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
    int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
    loff_t (*llseek)(struct kernfs_open_file *of, loff_t offset, int whence);
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
    return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}

static inline unsigned long kernfs_ino(const struct kernfs_node *kn) { return (u32)kn->id; }
static inline u32 kernfs_gen(const struct kernfs_node *kn) { return (u32)(kn->id >> 32); }

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KERNFS_NS; }
static inline void kernfs_enable_ns(struct kernfs_node *kn) { kn->flags |= KERNFS_NS; }

// The nodes of the tree (fs/kernfs/dir.cpp).
struct kernfs_root *kernfs_create_root(const struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_root_to_node(struct kernfs_root *root);
struct kernfs_root *kernfs_root(const struct kernfs_node *kn);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                         kgid_t gid, void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                    kgid_t gid, unsigned flags);
[[nodiscard]] int kernfs_add_one(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_show(struct kernfs_node *kn, bool show);
void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
unsigned int kernfs_name_hash(const char *name, const void *ns);
bool kernfs_active(const struct kernfs_node *kn);

// Names, paths, lookup and rename (fs/kernfs/dir_lookup.cpp).
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
static inline int kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
    return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const unsigned char *name, const void *ns);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns);
static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
    return kernfs_rename_ns(kn, new_parent, new_name, nullptr);
}
struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos);
struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root);

// Files (fs/kernfs/file.cpp).
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
                                         kgid_t gid, loff_t size, const struct kernfs_ops *ops, void *priv,
                                         const void *ns);
void kernfs_notify(struct kernfs_node *kn);
void kernfs_drain_open_files(struct kernfs_node *kn);
bool kernfs_should_drain_open_files(struct kernfs_node *kn);
extern const struct file_operations kernfs_file_fops;

// Links (fs/kernfs/symlink.cpp).
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);
extern const struct inode_operations kernfs_symlink_iops;

// Attributes, inodes and mounting (fs/kernfs/inode.cpp, mount.cpp).
struct kernfs_iattrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    struct timespec64 ia_atime;
    struct timespec64 ia_mtime;
    struct timespec64 ia_ctime;
};
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
void kernfs_init(void);

struct kernfs_fs_context {
    struct kernfs_root *root;
    void *ns_tag;
    unsigned long magic;
    bool new_sb_created;
};
int kernfs_get_tree(struct fs_context *fc);
void kernfs_free_fs_context(struct fs_context *fc);
void kernfs_kill_sb(struct super_block *sb);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);
