#pragma once
// What the /proc sources share: the entry record, the /proc inode, the
// process-directory tables and the helpers around them.
#include <norix/proc_fs.h>
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/rbtree.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/rwlock.h>
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/pid.h>
#include <norix/sched.h>
#include <norix/seq_file.h>

struct completion;
struct ctl_table_header;
struct ctl_table;
struct proc_ns_operations;
struct mm_struct;

#define PROC_ROOT_INO 1
#define PDE_NAME_INLINE_LEN 16
// in_use once removal has begun.
#define PDE_BIAS (-2147483647 - 1)

struct proc_dir_entry {
    atomic_t in_use;
    refcount_t refcnt;
    struct list_head pde_openers;
    spinlock_t pde_unload_lock;
    struct completion *pde_unload_completion;
    const struct inode_operations *proc_iops;
    union {
        const struct proc_ops *proc_ops;
        const struct file_operations *proc_dir_ops;
    };
    const struct dentry_operations *proc_dops;
    union {
        const struct seq_operations *seq_ops;
        int (*single_show)(struct seq_file *, void *);
    };
    proc_write_t write;
    void *data;
    unsigned int state_size;
    unsigned int low_ino;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    struct proc_dir_entry *parent;
    struct rb_root subdir;
    struct rb_node subdir_node;
    char *name;
    umode_t mode;
    u8 flags;
    u8 namelen;
    char inline_name[PDE_NAME_INLINE_LEN];
};

static inline bool pde_is_permanent(const struct proc_dir_entry *pde) { return pde->flags & PROC_ENTRY_PERMANENT; }
static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
    refcount_inc(&pde->refcnt);
    return pde;
}
void pde_put(struct proc_dir_entry *pde);

struct pde_opener {
    struct list_head lh;
    struct file *file;
    bool closing;
    struct completion *c;
};

struct inode;
struct path;
union proc_op {
    int (*proc_get_link)(struct dentry *, struct path *);
    int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
    const char *lsm;
};

struct proc_inode {
    struct pid *pid;
    unsigned int fd;
    union proc_op op;
    struct proc_dir_entry *pde;
    struct ctl_table_header *sysctl;
    const struct ctl_table *sysctl_entry;
    struct hlist_node sibling_inodes;
    const struct proc_ns_operations *ns_ops;
    struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
    return container_of(inode, struct proc_inode, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }
// The task of a process file, with a reference; nullptr once it is gone.
struct task_struct *get_proc_task(const struct inode *inode);

// One row of a process directory table.
struct pid_entry {
    const char *name;
    unsigned int len;
    umode_t mode;
    const struct inode_operations *iop;
    const struct file_operations *fop;
    union proc_op op;
};

// A task's IDs as seen from a namespace (0 when not visible there).
static inline pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}
static inline pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_TGID, ns);
}
static inline pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_PGID, ns);
}
static inline pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(tsk, PIDTYPE_SID, ns);
}

static inline struct pid_namespace *proc_pid_ns(struct super_block *sb) { return proc_sb_info(sb)->pid_ns; }

// ---- generic.cpp: the entry tree ----
extern struct proc_dir_entry proc_root;
extern rwlock_t proc_subdir_lock;
extern struct kmem_cache *proc_dir_entry_cache;
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp);
struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data);
void pde_force_lookup(struct proc_dir_entry *pde);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
int proc_notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
extern const struct dentry_operations proc_misc_dentry_ops;
extern const struct dentry_operations proc_net_dentry_ops;
extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_dir_inode_operations;
extern const struct file_operations proc_dir_operations;

// ---- inode.cpp: inodes and removal guards ----
void proc_init_kmemcache(void);
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_entry_rundown(struct proc_dir_entry *de);
bool use_pde(struct proc_dir_entry *pde);
void unuse_pde(struct proc_dir_entry *pde);
void proc_invalidate_siblings_dcache(struct hlist_head *inodes, spinlock_t *lock);
extern const struct super_operations proc_sops;
const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
struct kstat;
int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                 unsigned int query_flags);

// ---- generic.cpp: the process-number parser ----
unsigned int name_to_int(const struct qstr *qstr);

// ---- base.cpp: process directories ----
void set_proc_pid_nlink(void);
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
void pid_update_inode(struct task_struct *task, struct inode *inode);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
typedef struct dentry *instantiate_t(struct dentry *, struct task_struct *, const void *);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr);
struct dentry *proc_splice_unmountable(struct inode *inode, struct dentry *dentry,
                                       const struct dentry_operations *d_ops);
bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task, enum proc_hidepid hide_pid_min);
int proc_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                unsigned int query_flags);
void proc_pid_evict_inode(struct proc_inode *ei);
extern const struct dentry_operations pid_dentry_operations;
extern const struct inode_operations proc_def_inode_operations;
extern const struct file_operations proc_single_file_operations;
extern const struct inode_operations proc_pid_link_inode_operations;

// ---- base_mem.cpp ----
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
extern const struct file_operations proc_mem_operations;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_pid_cmdline_ops;

// ---- array.cpp ----
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
extern const struct file_operations proc_tid_children_operations;
void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape);
void render_sigset_t(struct seq_file *m, const char *header, sigset_t *set);

// ---- self.cpp, thread_self.cpp, namespaces.cpp ----
void proc_self_init(void);
void proc_thread_self_init(void);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
extern const struct inode_operations proc_ns_dir_inode_operations;
// proc_net.cpp: /proc/<pid>/net, the task's network namespace.
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
extern const struct file_operations proc_ns_dir_operations;
extern unsigned int self_inum, thread_self_inum;

// The mount records of the mount-namespace code.
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// ---- the system-wide files ----
void proc_tty_init(void);
void proc_sys_init(void);
