// The mounts, mountinfo and mountstats files of a process: the mounts of
// its namespace as seen from its root, one line each.
#include "mount.h"
#include "proc/internal.h"
#include <norix/seq_file.h>
#include <norix/fs_struct.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/nsproxy.h>
#include <norix/slab.h>
#include <norix/mnt_idmapping.h>
#include <norix/kdev_t.h>
#include <norix/namei.h>
#include <norix/poll.h>

// Paths escape these; names (source, type) also "#".
static const char PATH_ESCAPES[] = " \t\n\\";
static const char NAME_ESCAPES[] = " \t\n\\#";

struct proc_fs_opts {
    int flag;
    const char *str;
};

static void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
    static const struct proc_fs_opts fs_opts[] = {
        { (int)SB_SYNCHRONOUS, ",sync" },
        { (int)SB_DIRSYNC, ",dirsync" },
        { (int)SB_MANDLOCK, ",mand" },
        { (int)SB_LAZYTIME, ",lazytime" },
    };
    for (const auto &fs_infop : fs_opts)
        if (sb->s_flags & (unsigned long)fs_infop.flag)
            seq_puts(m, fs_infop.str);
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
    static const struct proc_fs_opts mnt_opts[] = {
        { MNT_NOSUID, ",nosuid" },
        { MNT_NODEV, ",nodev" },
        { MNT_NOEXEC, ",noexec" },
        { MNT_NOATIME, ",noatime" },
        { MNT_NODIRATIME, ",nodiratime" },
        { MNT_RELATIME, ",relatime" },
        { MNT_NOSYMFOLLOW, ",nosymfollow" },
    };
    for (const auto &fs_infop : mnt_opts)
        if (mnt->mnt_flags & fs_infop.flag)
            seq_puts(m, fs_infop.str);
    if (mnt->mnt_idmap != &nop_mnt_idmap)
        seq_puts(m, ",idmapped");
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
    seq_escape(m, sb->s_type->name, NAME_ESCAPES);
    if (sb->s_subtype) {
        seq_putc(m, '.');
        seq_escape(m, sb->s_subtype, NAME_ESCAPES);
    }
}

// The source: the file system's own form, else the mount's name.
static int show_source(struct seq_file *m, struct vfsmount *mnt, const char *none)
{
    struct super_block *sb = mnt->mnt_sb;
    if (sb->s_op->show_devname)
        return sb->s_op->show_devname(m, mnt->mnt_root);
    const char *devname = real_mount(mnt)->mnt_devname;
    seq_escape(m, devname ? devname : none, NAME_ESCAPES);
    return 0;
}

static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct path mnt_path = { mnt, mnt->mnt_root };
    struct super_block *sb = mnt_path.dentry->d_sb;
    int err;

    err = show_source(m, mnt, "none");
    if (err)
        return err;
    seq_putc(m, ' ');
    // Unreachable from the reader's root: the line goes entirely.
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt_path.dentry);
    if (err)
        return err;
    seq_puts(m, " 0 0\n");
    return 0;
}

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = { mnt, mnt->mnt_root };
    int err;

    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, mnt->mnt_root, PATH_ESCAPES);
    }
    seq_putc(m, ' ');

    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;

    seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
    show_mnt_opts(m, mnt);

    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");

    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_source(m, mnt, "none");
    if (err)
        return err;
    seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
    show_sb_opts(m, sb);
    if (sb->s_op->show_options) {
        err = sb->s_op->show_options(m, mnt->mnt_root);
        if (err)
            return err;
    }
    seq_putc(m, '\n');
    return 0;
}

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct mount *r = real_mount(mnt);
    struct path mnt_path = { mnt, mnt->mnt_root };
    struct super_block *sb = mnt_path.dentry->d_sb;
    int err;

    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt_path.dentry);
        if (err)
            return err;
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        seq_escape(m, r->mnt_devname, NAME_ESCAPES);
    } else {
        seq_puts(m, "no device");
    }

    seq_puts(m, " mounted on ");
    err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
    if (err)
        return err;
    seq_putc(m, ' ');

    seq_puts(m, "with fstype ");
    show_type(m, sb);
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, mnt_path.dentry);
    }
    seq_putc(m, '\n');
    return err;
}


static int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
    struct task_struct *task = get_proc_task(inode);
    struct nsproxy *nsp;
    struct mnt_namespace *ns = nullptr;
    struct path root;
    struct proc_mounts *p;
    struct seq_file *m;
    int ret = -EINVAL;

    if (!task)
        goto err;

    task_lock(task);
    nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns) {
        task_unlock(task);
        put_task_struct(task);
        goto err;
    }
    ns = nsp->mnt_ns;
    get_mnt_ns(ns);
    if (!task->fs) {
        task_unlock(task);
        put_task_struct(task);
        ret = -ENOENT;
        goto err_put_ns;
    }
    get_fs_root(task->fs, &root);
    task_unlock(task);
    put_task_struct(task);

    ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
    if (ret)
        goto err_put_path;

    m = (struct seq_file *)file->private_data;
    m->poll_event = (int)ns->event;

    p = (struct proc_mounts *)m->private_;
    p->ns = ns;
    p->root = root;
    p->show = show;
    INIT_LIST_HEAD(&p->cursor.mnt_list);
    p->cursor.mnt.mnt_flags = MNT_CURSOR;
    return 0;

err_put_path:
    path_put(&root);
err_put_ns:
    put_mnt_ns(ns);
err:
    return ret;
}

static int mounts_release(struct inode *inode, struct file *file)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    path_put(&p->root);
    mnt_cursor_del(p->ns, &p->cursor);
    put_mnt_ns(p->ns);
    return seq_release_private(inode, file);
}

// Always readable; an error and priority event once after each change of
// the namespace's tree, after which a reader starts again from the top.
static __poll_t mounts_poll(struct file *file, poll_table *wait)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct mnt_namespace *ns = p->ns;
    __poll_t res = EPOLLIN | EPOLLRDNORM;
    int event;

    poll_wait(file, &ns->poll, wait);
    event = (int)READ_ONCE(ns->event);
    if (m->poll_event != event) {
        m->poll_event = event;
        res |= EPOLLERR | EPOLLPRI;
    }
    return res;
}

static int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }

static int mountinfo_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_mountinfo);
}

static int mountstats_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read_iter = seq_read_iter,
    .open = mountstats_open,
    .release = mounts_release,
};
