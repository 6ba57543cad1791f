// Per-namespace /proc/net: each network namespace has its own anchor
// directory; /proc/<pid>/net shows the anchor of the task's namespace, and
// /proc/net is a link to self/net. Files created here carry their
// namespace into the seq state of every open.
#include "internal.h"
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <norix/seq_file_net.h>
#include <norix/net_namespace.h>
#include <norix/nsproxy.h>
#include <norix/user_namespace.h>
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/mnt_idmapping.h>
#include <norix/stat.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/string.h>
#include <norix/init.h>

// The namespace of an entry: the data of the directory it lives in.
static struct net *PDE_NET(struct proc_dir_entry *pde) { return static_cast<struct net *>(pde->parent->data); }

static struct net *get_proc_net(const struct inode *inode) { return maybe_get_net(PDE_NET(PDE(inode))); }

static int seq_open_net(struct inode *inode, struct file *file)
{
    unsigned int state_size = PDE(inode)->state_size;
    struct seq_net_private *p;
    struct net *net;

    WARN_ON_ONCE(state_size < sizeof(*p));
    if ((file->f_mode & FMODE_WRITE) && !PDE(inode)->write)
        return -EACCES;
    net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    p = static_cast<struct seq_net_private *>(__seq_open_private(file, PDE(inode)->seq_ops, (int)state_size));
    if (!p) {
        put_net(net);
        return -ENOMEM;
    }
    p->net = net;
    return 0;
}

static int seq_release_net(struct inode *ino, struct file *f)
{
    auto *seq = static_cast<struct seq_file *>(f->private_data);
    put_net(static_cast<struct seq_net_private *>(seq->private_)->net);
    seq_release_private(ino, f);
    return 0;
}

static const struct proc_ops proc_net_seq_ops = {
    .proc_open = seq_open_net,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_net,
};

struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                            const struct seq_operations *ops, unsigned int state_size, void *data)
{
    struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    pde_force_lookup(p);
    p->proc_ops = &proc_net_seq_ops;
    p->seq_ops = ops;
    p->state_size = state_size;
    return proc_register(parent, p);
}

struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                  const struct seq_operations *ops, proc_write_t write,
                                                  unsigned int state_size, void *data)
{
    struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    pde_force_lookup(p);
    p->proc_ops = &proc_net_seq_ops;
    p->seq_ops = ops;
    p->state_size = state_size;
    p->write = write;
    return proc_register(parent, p);
}

static int single_open_net(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *de = PDE(inode);
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    int err = single_open(file, de->single_show, net);
    if (err)
        put_net(net);
    return err;
}

static int single_release_net(struct inode *ino, struct file *f)
{
    auto *seq = static_cast<struct seq_file *>(f->private_data);
    put_net(static_cast<struct net *>(seq->private_));
    return single_release(ino, f);
}

static const struct proc_ops proc_net_single_ops = {
    .proc_open = single_open_net,
    .proc_read_iter = seq_read_iter,
    .proc_write = proc_simple_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release_net,
};

struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                              int (*show)(struct seq_file *, void *), void *data)
{
    return proc_create_net_single_write(name, mode, parent, show, nullptr, data);
}

struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                                    int (*show)(struct seq_file *, void *), proc_write_t write,
                                                    void *data)
{
    struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
    if (!p)
        return nullptr;
    pde_force_lookup(p);
    p->proc_ops = &proc_net_single_ops;
    p->single_show = show;
    p->write = write;
    return proc_register(parent, p);
}

struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent)
{
    return _proc_mkdir(name, 0, parent, net, true);
}

// The network namespace of the directory's task, referenced.
static struct net *get_proc_task_net(struct inode *dir)
{
    struct task_struct *task;
    struct nsproxy *ns;
    struct net *net = nullptr;

    rcu_read_lock();
    task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (task) {
        task_lock(task);
        ns = task->nsproxy;
        if (ns)
            net = get_net(ns->net_ns);
        task_unlock(task);
    }
    rcu_read_unlock();
    return net;
}

static struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct dentry *de = (struct dentry *)ERR_PTR(-ENOENT);
    struct net *net = get_proc_task_net(dir);
    if (net) {
        de = proc_lookup_de(dir, dentry, net->proc_net);
        put_net(net);
    }
    return de;
}

static int proc_tgid_net_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
                                 u32 request_mask, unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    struct net *net = get_proc_task_net(inode);

    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    if (net) {
        stat->nlink = net->proc_net->nlink;
        put_net(net);
    }
    return 0;
}

const struct inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .setattr = proc_setattr,
    .getattr = proc_tgid_net_getattr,
};

static int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
    int ret = -EINVAL;
    struct net *net = get_proc_task_net(file_inode(file));
    if (net) {
        ret = proc_readdir_de(file, ctx, net->proc_net);
        put_net(net);
    }
    return ret;
}

const struct file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_net_readdir,
};

static int proc_net_ns_init(struct net *net)
{
    struct proc_dir_entry *netd, *net_statd;
    kuid_t uid;
    kgid_t gid;

    netd = static_cast<struct proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
    if (!netd)
        return -ENOMEM;
    refcount_set(&netd->refcnt, 1);
    netd->subdir = RB_ROOT;
    netd->data = net;
    netd->nlink = 2;
    netd->namelen = 3;
    netd->parent = &proc_root;
    netd->name = netd->inline_name;
    memcpy(netd->name, "net", 4);

    uid = make_kuid(net->user_ns, 0);
    if (!uid_valid(uid))
        uid = netd->uid;
    gid = make_kgid(net->user_ns, 0);
    if (!gid_valid(gid))
        gid = netd->gid;
    proc_set_user(netd, uid, gid);

    // The same path leads to another namespace for another task.
    pde_force_lookup(netd);

    net_statd = proc_net_mkdir(net, "stat", netd);
    if (!net_statd) {
        pde_put(netd);
        return -EEXIST;
    }
    net->proc_net = netd;
    net->proc_net_stat = net_statd;
    return 0;
}

static void proc_net_ns_exit(struct net *net)
{
    remove_proc_entry("stat", net->proc_net);
    pde_put(net->proc_net);
}

static struct pernet_operations proc_net_ns_ops = {
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
};

int __init proc_net_init(void)
{
    proc_symlink("net", nullptr, "self/net");
    return register_pernet_subsys(&proc_net_ns_ops);
}
