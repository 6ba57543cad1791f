#pragma once
// The /proc file system: the tree of registered entries (files, seq files,
// single-record files, directories, links) that the rest of the kernel
// creates, next to the process directories procfs builds on demand.
#include <norix/types.h>
#include <norix/fs.h>

struct proc_dir_entry;
struct seq_file;
struct seq_operations;
struct poll_table_struct;
struct vm_area_struct;
struct pid;
struct pid_namespace;
struct task_struct;

// The entry is never removed, so its operations run without use counting.
#define PROC_ENTRY_PERMANENT 1U

struct proc_ops {
    unsigned int proc_flags;
    int (*proc_open)(struct inode *, struct file *);
    ssize_t (*proc_read)(struct file *, char *, size_t, loff_t *);
    ssize_t (*proc_read_iter)(struct kiocb *, struct iov_iter *);
    ssize_t (*proc_write)(struct file *, const char *, size_t, loff_t *);
    loff_t (*proc_lseek)(struct file *, loff_t, int);
    int (*proc_release)(struct inode *, struct file *);
    unsigned int (*proc_poll)(struct file *, struct poll_table_struct *);
    long (*proc_ioctl)(struct file *, unsigned int, unsigned long);
    int (*proc_mmap)(struct file *, struct vm_area_struct *);
    unsigned long (*proc_get_unmapped_area)(struct file *, unsigned long, unsigned long, unsigned long,
                                            unsigned long);
};

// Who sees which process directories (mount option "hidepid=").
enum proc_hidepid {
    HIDEPID_OFF = 0,
    HIDEPID_NO_ACCESS = 1,
    HIDEPID_INVISIBLE = 2,
    HIDEPID_NOT_PTRACEABLE = 4,
};

// Mount option "subset=pid": only the process directories and the self links.
enum proc_pidonly {
    PROC_PIDONLY_OFF = 0,
    PROC_PIDONLY_ON = 1,
};

// One per /proc mount: the superblock's private data.
struct proc_fs_info {
    struct pid_namespace *pid_ns;
    struct dentry *proc_self;
    struct dentry *proc_thread_self;
    kgid_t pid_gid;
    enum proc_hidepid hide_pid;
    enum proc_pidonly pidonly;
};

static inline struct proc_fs_info *proc_sb_info(struct super_block *sb)
{
    return (struct proc_fs_info *)sb->s_fs_info;
}

typedef int (*proc_write_t)(struct file *, char *, size_t);

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
                                   bool force_lookup);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_mount_point(const char *name);

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               const struct seq_operations *ops, unsigned int state_size,
                                               void *data);
#define proc_create_seq_data(name, mode, parent, ops, data) proc_create_seq_private(name, mode, parent, ops, 0, data)
#define proc_create_seq(name, mode, parent, ops) proc_create_seq_private(name, mode, parent, ops, 0, nullptr)
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               int (*show)(struct seq_file *, void *), void *data);
#define proc_create_single(name, mode, parent, show) proc_create_single_data(name, mode, parent, show, nullptr)
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct proc_ops *proc_ops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct proc_ops *proc_ops);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);

void *pde_data(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

// Files of a network namespace's /proc/net (fs/proc/proc_net.cpp): parent
// is the namespace's proc_net or a directory made with proc_net_mkdir; the
// seq state of every open starts with struct seq_net_private.
struct net;
struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                            const struct seq_operations *ops, unsigned int state_size, void *data);
#define proc_create_net(name, mode, parent, ops, state_size) \
    proc_create_net_data(name, mode, parent, ops, state_size, nullptr)
struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                  const struct seq_operations *ops, proc_write_t write,
                                                  unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                              int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                    int (*show)(struct seq_file *, void *), proc_write_t write,
                                                    void *data);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

ssize_t proc_simple_write(struct file *file, const char *ubuf, size_t size, loff_t *ppos);

void proc_root_init(void);
void proc_flush_pid(struct pid *pid);
struct pid *tgid_pidfd_to_pid(const struct file *file);

extern struct file_system_type proc_fs_type;
