// The namespace file system: one file per namespace, shared by every
// opener while it lives, keeping the namespace alive and naming it by
// device and inode number.
#include <norix/proc_ns.h>
#include <norix/user_namespace.h>
#include <norix/cred.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/libfs.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/file.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/rcupdate.h>
#include <norix/lockref.h>
#include <norix/uaccess.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/panic.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <uapi/asm-generic/fcntl.h>

static struct vfsmount *nsfs_mnt;

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);
static const struct file_operations ns_file_operations = {
    .unlocked_ioctl = ns_ioctl,
};

// "kind:[inode]", written at the end of the buffer as path building wants.
static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = d_inode(dentry);
    const struct proc_ns_operations *ns_ops = (const struct proc_ns_operations *)dentry->d_fsdata;
    char name[64];
    int len = snprintf(name, sizeof(name), "%s:[%lu]", ns_ops->name, inode->i_ino);
    if (len >= (int)sizeof(name) || len >= buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    buffer += buflen - len - 1;
    memcpy(buffer, name, len + 1);
    return buffer;
}

// The next opener makes a new dentry.
static void ns_prune_dentry(struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);
    if (inode) {
        struct ns_common *ns = (struct ns_common *)inode->i_private;
        WRITE_ONCE(ns->stashed, nullptr);
    }
}

const struct dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune_dentry,
    .d_dname = ns_dname,
};

static void nsfs_evict(struct inode *inode)
{
    struct ns_common *ns = (struct ns_common *)inode->i_private;
    clear_inode(inode);
    ns->ops->put(ns);
}

static const struct super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
};

int __ns_get_path(struct path *path, struct ns_common *ns)
{
    struct vfsmount *mnt = nsfs_mnt;
    struct dentry *dentry;
    struct inode *inode;

    rcu_read_lock();
    dentry = READ_ONCE(ns->stashed);
    if (dentry && lockref_get_not_dead(&dentry->d_lockref)) {
        rcu_read_unlock();
        // The dentry's inode already holds a reference on the namespace.
        ns->ops->put(ns);
        path->mnt = mntget(mnt);
        path->dentry = dentry;
        return 0;
    }
    rcu_read_unlock();

    inode = new_inode_pseudo(mnt->mnt_sb);
    if (!inode) {
        ns->ops->put(ns);
        return -ENOMEM;
    }
    inode->i_ino = ns->inum;
    simple_inode_init_ts(inode);
    inode->i_flags |= S_IMMUTABLE;
    inode->i_mode = S_IFREG | S_IRUGO;
    inode->i_fop = &ns_file_operations;
    inode->i_private = ns; // owns the caller's reference from here

    dentry = d_alloc_anon(mnt->mnt_sb);
    if (!dentry) {
        iput(inode);
        return -ENOMEM;
    }
    d_instantiate(dentry, inode);
    dentry->d_fsdata = (void *)ns->ops;

    struct dentry *expected = nullptr;
    if (!__atomic_compare_exchange_n(&ns->stashed, &expected, dentry, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Somebody else made one first: deleting first keeps the prune
        // step off the winner's stashed dentry.
        d_delete(dentry);
        dput(dentry);
        return -EAGAIN;
    }
    path->mnt = mntget(mnt);
    path->dentry = dentry;
    return 0;
}

int ns_get_path_cb(struct path *path, ns_get_path_helper_t *ns_get_cb, void *private_data)
{
    int ret;
    do {
        struct ns_common *ns = ns_get_cb(private_data);
        if (!ns)
            return -ENOENT;
        ret = __ns_get_path(path, ns);
    } while (ret == -EAGAIN);
    return ret;
}

struct ns_get_path_task_args {
    const struct proc_ns_operations *ns_ops;
    struct task_struct *task;
};

static struct ns_common *ns_get_path_task(void *private_data)
{
    struct ns_get_path_task_args *args = (struct ns_get_path_task_args *)private_data;
    return args->ns_ops->get(args->task);
}

int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
    struct ns_get_path_task_args args = { .ns_ops = ns_ops, .task = task };
    return ns_get_path_cb(path, ns_get_path_task, &args);
}

int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
    struct path path = {};
    struct file *f;
    int err;

    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0)
        return fd;
    do {
        struct ns_common *relative = get_ns(ns);
        if (IS_ERR(relative)) {
            put_unused_fd(fd);
            return PTR_ERR(relative);
        }
        err = __ns_get_path(&path, relative);
    } while (err == -EAGAIN);
    if (err) {
        put_unused_fd(fd);
        return err;
    }

    f = dentry_open(&path, O_RDONLY, current_cred());
    path_put(&path);
    if (IS_ERR(f)) {
        put_unused_fd(fd);
        return PTR_ERR(f);
    }
    fd_install(fd, f);
    return fd;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
    struct ns_common *ns = get_proc_ns(file_inode(filp));
    switch (ioctl) {
    case NS_GET_USERNS:
        return open_related_ns(ns, ns_get_owner);
    case NS_GET_PARENT:
        if (!ns->ops->get_parent)
            return -EINVAL;
        return open_related_ns(ns, ns->ops->get_parent);
    case NS_GET_NSTYPE:
        return ns->ops->type;
    case NS_GET_OWNER_UID: {
        if (ns->ops->type != CLONE_NEWUSER)
            return -EINVAL;
        struct user_namespace *user_ns = container_of(ns, struct user_namespace, ns);
        u32 uid = from_kuid_munged(current_user_ns(), user_ns->owner);
        return put_user(uid, (u32 *)arg);
    }
    default:
        return -ENOTTY;
    }
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
    struct ns_common *ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
    int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
    ns_ops->put(ns);
    return res;
}

bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

struct ns_common *get_proc_ns(const struct inode *inode) { return (struct ns_common *)inode->i_private; }

bool ns_match(const struct ns_common *ns, dev_t dev, unsigned long ino)
{
    return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

static int nsfs_init_fs_context(struct fs_context *fc)
{
    struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->ops = &nsfs_ops;
    ctx->dops = &ns_dentry_operations;
    return 0;
}

static struct file_system_type nsfs = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = LIST_HEAD_INIT(nsfs.fs_supers), // never registered: internal only
};

void __init nsfs_init(void)
{
    nsfs_mnt = kern_mount(&nsfs);
    if (IS_ERR(nsfs_mnt))
        panic("can't set nsfs up\n");
    // Namespace files may be bind-mounted to keep a namespace alive.
    nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
