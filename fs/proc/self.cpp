// /proc/self and /proc/thread-self: links whose target is the caller's own
// process or thread directory in the mount's PID namespace.
#include "internal.h"
#include <norix/namei.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/printk.h>
#include <norix/sprintf.h>
#include <norix/libfs.h>
#include <norix/init.h>

unsigned int self_inum, thread_self_inum;

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
    pid_t tgid = task_tgid_nr_ns(current, ns);
    if (!tgid)
        return (const char *)ERR_PTR(-ENOENT);
    // 10 digits and a NUL.
    char *name = (char *)kmalloc(11, dentry ? GFP_KERNEL : GFP_ATOMIC);
    if (unlikely(!name))
        return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
    snprintf(name, 11, "%u", (unsigned int)tgid);
    set_delayed_call(done, kfree_link, name);
    return name;
}

static const struct inode_operations proc_self_inode_operations = {
    .get_link = proc_self_get_link,
};

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
    pid_t tgid = task_tgid_nr_ns(current, ns);
    pid_t pid = task_pid_nr_ns(current, ns);
    if (!pid)
        return (const char *)ERR_PTR(-ENOENT);
    char *name = (char *)kmalloc(27, dentry ? GFP_KERNEL : GFP_ATOMIC);
    if (unlikely(!name))
        return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
    snprintf(name, 27, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
    set_delayed_call(done, kfree_link, name);
    return name;
}

static const struct inode_operations proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
};

static int proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
                           const struct inode_operations *iops, struct dentry **slot)
{
    struct inode *root_inode = d_inode(s->s_root);
    struct dentry *link;
    inode_lock(root_inode);
    link = d_alloc_name(s->s_root, name);
    if (link) {
        struct inode *inode = new_inode(s);
        if (inode) {
            inode->i_ino = inum;
            simple_inode_init_ts(inode);
            inode->i_mode = S_IFLNK | S_IRWXUGO;
            inode->i_uid = GLOBAL_ROOT_UID;
            inode->i_gid = GLOBAL_ROOT_GID;
            inode->i_op = iops;
            d_add(link, inode);
        } else {
            dput(link);
            link = nullptr;
        }
    }
    inode_unlock(root_inode);
    if (!link) {
        pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
        return -ENOMEM;
    }
    *slot = link;
    return 0;
}

int proc_setup_self(struct super_block *s)
{
    return proc_setup_link(s, "self", self_inum, &proc_self_inode_operations, &proc_sb_info(s)->proc_self);
}

int proc_setup_thread_self(struct super_block *s)
{
    return proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
                           &proc_sb_info(s)->proc_thread_self);
}

void __init proc_self_init(void) { proc_alloc_inum(&self_inum); }
void __init proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }
