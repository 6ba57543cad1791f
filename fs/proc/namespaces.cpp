// /proc/<pid>/ns: one symbolic link per namespace kind. Following a link
// opens the namespace's own file (the namespace file system), which setns
// takes and which keeps the namespace alive; reading it names the kind and
// the namespace's inode number.
#include "internal.h"
#include <norix/proc_ns.h>
#include <norix/namei.h>
#include <norix/ptrace.h>
#include <norix/sched/task.h>
#include <norix/err.h>
#include <norix/string.h>
#include <norix/stat.h>
#include <norix/libfs.h>
#include <norix/file.h>

// In listing order. Kinds the system cannot create yet (network, IPC,
// process-ID, cgroup) join the table with their namespaces.
static const struct proc_ns_operations *const ns_entries[] = {
    &utsns_operations,
    &userns_operations,
    &mntns_operations,
};

#define NR_NS_ENTRIES (sizeof(ns_entries) / sizeof(ns_entries[0]))

static const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
    struct path ns_path;
    int error = -EACCES;

    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return (const char *)ERR_PTR(error);
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        error = ns_get_path(&ns_path, task, ns_ops);
        if (!error)
            error = nd_jump_link(&ns_path);
    }
    put_task_struct(task);
    return (const char *)ERR_PTR(error);
}

static int proc_ns_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = d_inode(dentry);
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns_ops;
    char name[50];
    int res = -EACCES;

    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return res;
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        res = ns_get_name(name, sizeof(name), task, ns_ops);
        if (res >= 0)
            res = readlink_copy(buffer, buflen, name);
    }
    put_task_struct(task);
    return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

static struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    auto *ns_ops = (const struct proc_ns_operations *)ptr;
    struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | S_IRWXUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    inode->i_op = &proc_ns_link_inode_operations;
    PROC_I(inode)->ns_ops = ns_ops;
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        goto out;
    for (unsigned long i = (unsigned long)ctx->pos - 2; i < NR_NS_ENTRIES; i++) {
        const struct proc_ns_operations *ops = ns_entries[i];
        if (!proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name), proc_ns_instantiate, task, ops))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

const struct file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct task_struct *task = get_proc_task(dir);
    struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
    if (!task)
        return res;
    for (const struct proc_ns_operations *ops : ns_entries) {
        size_t len = strlen(ops->name);
        if (len == dentry->d_name.len && !memcmp(dentry->d_name.name, ops->name, len)) {
            res = proc_ns_instantiate(dentry, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

const struct inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
