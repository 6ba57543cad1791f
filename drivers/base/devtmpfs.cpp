// devtmpfs: the kernel's own /dev. One instance of a memory file system,
// in which the "kdevtmpfs" thread creates a node for every device with a
// device number and removes it when the device goes away; user mounts of
// "devtmpfs" all share that instance.
#define pr_fmt(fmt) "devtmpfs: " fmt

#include <norix/genhd.h>
#include "base.h"
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/fs_struct.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/mnt_idmapping.h>
#include <norix/kthread.h>
#include <norix/completion.h>
#include <norix/init_syscalls.h>
#include <norix/ramfs.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/kstrtox.h>
#include <norix/init.h>

static struct task_struct *thread;
static bool mount_dev = true;

struct req {
    struct req *next;
    struct completion done;
    int err;
    const char *name;
    umode_t mode; // 0: remove
    kuid_t uid;
    kgid_t gid;
    struct device *dev;
};

static DEFINE_SPINLOCK(req_lock);
static struct req *requests;
static struct vfsmount *mnt;

static int __init mount_param(char *str)
{
    unsigned long val;

    // The option is always taken; a value that does not parse is 0.
    if (kstrtoul(str, 0, &val))
        val = 0;
    mount_dev = val != 0;
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

// Every mount of "devtmpfs" is the one instance, with the caller's flags.
static int public_dev_get_tree(struct fs_context *fc)
{
    if (!mnt)
        return -ENODEV;
    struct super_block *s = mnt->mnt_sb;
    atomic_inc(&s->s_active);
    down_write(&s->s_umount);
    fc->root = dget(s->s_root);
    return 0;
}

static const struct fs_context_operations public_dev_context_ops = {
    .get_tree = public_dev_get_tree,
};

static int public_dev_init_fs_context(struct fs_context *fc)
{
    fc->ops = &public_dev_context_ops;
    return 0;
}

static struct file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = public_dev_init_fs_context,
    .kill_sb = kill_litter_super,
    .fs_supers = LIST_HEAD_INIT(dev_fs_type.fs_supers),
};

// The type of the one instance: a memory file system made once at
// start-up and never registered.
static struct file_system_type internal_fs_type = {
    .name = "devtmpfs",
    .init_fs_context = ramfs_init_fs_context,
    .kill_sb = kill_litter_super,
    .fs_supers = LIST_HEAD_INIT(internal_fs_type.fs_supers),
};

static bool is_blockdev(struct device *dev) { return dev->class_ == &block_class; }

static int devtmpfs_submit_req(struct req *req, const char *tmp)
{
    init_completion(&req->done);

    spin_lock(&req_lock);
    req->next = requests;
    requests = req;
    spin_unlock(&req_lock);

    wake_up_process(thread);
    wait_for_completion(&req->done);
    kfree(tmp);
    return req->err;
}

int devtmpfs_create_node(struct device *dev)
{
    const char *tmp = nullptr;
    struct req req;

    if (!thread)
        return 0;
    req.mode = 0;
    req.uid = GLOBAL_ROOT_UID;
    req.gid = GLOBAL_ROOT_GID;
    req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name)
        return -ENOMEM;
    if (req.mode == 0)
        req.mode = 0600;
    req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

int devtmpfs_delete_node(struct device *dev)
{
    const char *tmp = nullptr;
    struct req req;

    if (!thread)
        return 0;
    req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!req.name)
        return -ENOMEM;
    req.mode = 0;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

static int dev_mkdir(const char *name, umode_t mode)
{
    struct path path;

    struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LOOKUP_DIRECTORY);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = vfs_mkdir(&nop_mnt_idmap, d_inode(path.dentry), dentry, mode);
    if (!err)
        // Marks the directory as ours: only ours are ever removed.
        d_inode(dentry)->i_private = &thread;
    done_path_create(&path, dentry);
    return err;
}

static int create_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    int err = 0;

    if (!path)
        return -ENOMEM;
    for (char *s = path;;) {
        s = strchr(s, '/');
        if (!s)
            break;
        s[0] = '\0';
        err = dev_mkdir(path, 0755);
        if (err && err != -EEXIST)
            break;
        s[0] = '/';
        s++;
    }
    kfree(path);
    return err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
    struct dentry *dentry;
    struct path path;
    int err;

    dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    if (dentry == ERR_PTR(-ENOENT)) {
        create_path(nodename);
        dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    }
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    err = vfs_mknod(&nop_mnt_idmap, d_inode(path.dentry), dentry, mode, dev->devt);
    if (!err) {
        struct iattr newattrs = {};

        // The node gets exactly the mode asked for, whatever the umask.
        newattrs.ia_mode = mode;
        newattrs.ia_uid = uid;
        newattrs.ia_gid = gid;
        newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
        inode_lock(d_inode(dentry));
        notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
        inode_unlock(d_inode(dentry));
        d_inode(dentry)->i_private = &thread;
    }
    done_path_create(&path, dentry);
    return err;
}

static int dev_rmdir(const char *name)
{
    struct path parent;
    int err;

    struct dentry *dentry = kern_path_locked(name, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    if (d_really_is_positive(dentry)) {
        if (d_inode(dentry)->i_private == &thread)
            err = vfs_rmdir(&nop_mnt_idmap, d_inode(parent.dentry), dentry);
        else
            err = -EPERM;
    } else {
        err = -ENOENT;
    }
    dput(dentry);
    inode_unlock(d_inode(parent.dentry));
    path_put(&parent);
    return err;
}

// Removes the directories of a node's path from the innermost out, while
// each is ours and empty.
static int delete_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    int err = 0;

    if (!path)
        return -ENOMEM;
    for (;;) {
        char *base = strrchr(path, '/');
        if (!base)
            break;
        base[0] = '\0';
        err = dev_rmdir(path);
        if (err)
            break;
    }
    kfree(path);
    return err;
}

// Only a node we made, of the device's type and number, is ours.
static bool dev_mynode(struct device *dev, struct inode *inode)
{
    if (inode->i_private != &thread)
        return false;
    if (is_blockdev(dev)) {
        if (!S_ISBLK(inode->i_mode))
            return false;
    } else {
        if (!S_ISCHR(inode->i_mode))
            return false;
    }
    return inode->i_rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev)
{
    struct path parent;
    struct dentry *dentry;
    int deleted = 0;
    int err = 0;

    dentry = kern_path_locked(nodename, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);

    if (d_really_is_positive(dentry)) {
        if (dev_mynode(dev, d_inode(dentry))) {
            struct iattr newattrs = {};

            // Nobody keeps access to the device through this node.
            newattrs.ia_uid = GLOBAL_ROOT_UID;
            newattrs.ia_gid = GLOBAL_ROOT_GID;
            newattrs.ia_mode = d_inode(dentry)->i_mode & ~0777;
            newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
            inode_lock(d_inode(dentry));
            notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
            inode_unlock(d_inode(dentry));
            err = vfs_unlink(&nop_mnt_idmap, d_inode(parent.dentry), dentry, nullptr);
            if (!err || err == -ENOENT)
                deleted = 1;
        }
    } else {
        err = -ENOENT;
    }
    dput(dentry);
    inode_unlock(d_inode(parent.dentry));
    path_put(&parent);
    if (deleted && strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
    if (mode)
        return handle_create(name, mode, uid, gid, dev);
    return handle_remove(name, dev);
}

static void __noreturn devtmpfs_work_loop(void)
{
    for (;;) {
        spin_lock(&req_lock);
        while (requests) {
            struct req *req = requests;
            requests = nullptr;
            spin_unlock(&req_lock);
            // Most recently submitted first.
            while (req) {
                struct req *next = req->next;
                req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
                complete(&req->done);
                req = next;
            }
            spin_lock(&req_lock);
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&req_lock);
        schedule();
    }
}

// The thread's root and working directory are the instance's root, in
// an fs context of its own; start-up's other tasks are not affected.
static int devtmpfs_setup(void *p)
{
    int err = unshare_fs_struct();
    if (err)
        return err;
    struct path root = { .mnt = mnt, .dentry = mnt->mnt_root };
    set_fs_root(current->fs, &root);
    set_fs_pwd(current->fs, &root);
    return 0;
}

// What start-up waits for: the thread's set-up result.
struct setup_ctx {
    int err;
    struct completion done;
};

static int devtmpfsd(void *p)
{
    auto *ctx = static_cast<struct setup_ctx *>(p);
    int err = devtmpfs_setup(p);

    ctx->err = err;
    complete(&ctx->done);
    if (err)
        return err;
    devtmpfs_work_loop();
    return 0;
}

int __init devtmpfs_mount(void)
{
    if (!mount_dev || !thread)
        return 0;
    int err = init_mount("devtmpfs", "dev", "devtmpfs", MS_SILENT, nullptr);
    if (err)
        pr_info("error mounting %d\n", err);
    else
        pr_info("mounted\n");
    return err;
}

int __init devtmpfs_init(void)
{
    char opts[] = "mode=0755";
    struct setup_ctx ctx = {};
    int err;

    init_completion(&ctx.done);

    mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
    if (IS_ERR(mnt)) {
        pr_err("unable to create devtmpfs %ld\n", PTR_ERR(mnt));
        err = (int)PTR_ERR(mnt);
        mnt = nullptr;
        return err;
    }
    err = register_filesystem(&dev_fs_type);
    if (err) {
        pr_err("unable to register devtmpfs type %d\n", err);
        return err;
    }

    thread = kthread_run(devtmpfsd, &ctx, "kdevtmpfs");
    if (!IS_ERR(thread)) {
        wait_for_completion(&ctx.done);
        err = ctx.err;
    } else {
        err = (int)PTR_ERR(thread);
    }
    if (err) {
        pr_err("unable to create devtmpfs %d\n", err);
        unregister_filesystem(&dev_fs_type);
        thread = nullptr;
        return err;
    }
    pr_info("initialized\n");
    return 0;
}
