#pragma once
// Namespace kinds as files see them: the operations every kind supplies
// for namespace files and setns, and the working state of one setns call.
#include <norix/types.h>
#include <norix/user_namespace.h>

struct ns_common;
struct nsproxy;
struct task_struct;
struct user_namespace;
struct fs_struct;
struct cred;
struct path;
struct file;
struct inode;

// The working state of one setns call.
struct nsset {
    unsigned int flags;      // the namespace clone flags being entered
    struct nsproxy *nsproxy; // the set being assembled
    struct fs_struct *fs;    // the caller's, or a private copy
    const struct cred *cred; // prepared credentials, or the current ones
};

struct proc_ns_operations {
    const char *name;
    const char *real_ns_name;
    int type; // the namespace's clone flag
    struct ns_common *(*get)(struct task_struct *task);
    void (*put)(struct ns_common *ns);
    int (*install)(struct nsset *nsset, struct ns_common *ns);
    struct user_namespace *(*owner)(struct ns_common *ns);
    struct ns_common *(*get_parent)(struct ns_common *ns);
};

extern const struct proc_ns_operations utsns_operations;
extern const struct proc_ns_operations userns_operations;
extern const struct proc_ns_operations mntns_operations;

// The dentries of namespace files carry these, with the kind's operations
// in d_fsdata.
struct dentry_operations;
extern const struct dentry_operations ns_dentry_operations;

// Namespace files (nsfs).
#define NSIO 0xb7
#define NS_GET_USERNS 0xb701
#define NS_GET_PARENT 0xb702
#define NS_GET_NSTYPE 0xb703
#define NS_GET_OWNER_UID 0xb704

#define NSFS_MAGIC 0x6e736673

int __ns_get_path(struct path *path, struct ns_common *ns);
typedef struct ns_common *ns_get_path_helper_t(void *data);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t ns_get_cb, void *private_data);
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
bool proc_ns_file(const struct file *file);
struct ns_common *get_proc_ns(const struct inode *inode);
bool ns_match(const struct ns_common *ns, dev_t dev, unsigned long ino);
void nsfs_init(void);

// The owning user namespace of any namespace, referenced, when it lies in
// the caller's view; an error pointer otherwise.
struct ns_common *ns_get_owner(struct ns_common *ns);

// Inode numbers of namespace files, from the process file system's allocator.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

static inline int ns_alloc_inum(struct ns_common *ns)
{
    ns->stashed = nullptr;
    return proc_alloc_inum(&ns->inum);
}
#define ns_free_inum(ns) proc_free_inum((ns)->inum)
