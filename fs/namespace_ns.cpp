// Mount namespaces beyond their allocation: the copy a new namespace
// starts from, the namespace operations, services for kernel users, and
// the tests of reachability and visibility.
#include "mount.h"
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/nsproxy.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/libfs.h>
#include <norix/seq_file.h>
#include <norix/proc_ns.h>

// ---- Copying ----

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *new_fs)
{
    struct mnt_namespace *new_ns;
    struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    struct mount *p, *q, *old, *new_root;
    int copy_flags;

    BUG_ON(!ns);
    if (likely(!(flags & CLONE_NEWNS))) {
        get_mnt_ns(ns);
        return ns;
    }

    old = ns->root;
    new_ns = alloc_mnt_ns(user_ns, false);
    if (IS_ERR(new_ns))
        return new_ns;

    namespace_lock();
    copy_flags = CL_COPY_UNBINDABLE | CL_EXPIRE;
    if (user_ns != ns->user_ns)
        copy_flags |= CL_SHARED_TO_SLAVE;
    new_root = copy_tree(old, old->mnt.mnt_root, copy_flags);
    if (IS_ERR(new_root)) {
        namespace_unlock();
        free_mnt_ns(new_ns);
        return (struct mnt_namespace *)ERR_CAST(new_root);
    }
    if (user_ns != ns->user_ns) {
        lock_mount_hash();
        lock_mnt_tree(new_root);
        unlock_mount_hash();
    }
    new_ns->root = new_root;
    list_add_tail(&new_ns->list, &new_root->mnt_list);

    // Walk both trees together; the copy left out mounts (namespace files)
    // whose subtrees the old walk skips.
    p = old;
    q = new_root;
    while (p) {
        q->mnt_ns = new_ns;
        new_ns->mounts++;
        if (new_fs) {
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                rootmnt = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                pwdmnt = &p->mnt;
            }
        }
        p = next_mnt(p, old);
        q = next_mnt(q, new_root);
        if (!q)
            break;
        while (p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(skip_mnt_tree(p), old);
    }
    namespace_unlock();

    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);
    return new_ns;
}

// ---- Namespace operations ----

static inline struct mnt_namespace *to_mnt_ns(struct ns_common *ns) { return container_of(ns, struct mnt_namespace, ns); }

struct ns_common *from_mnt_ns(struct mnt_namespace *mnt) { return &mnt->ns; }

struct ns_common *mntns_get(struct task_struct *task)
{
    struct ns_common *ns = nullptr;
    task_lock(task);
    if (task->nsproxy) {
        ns = &task->nsproxy->mnt_ns->ns;
        get_mnt_ns(to_mnt_ns(ns));
    }
    task_unlock(task);
    return ns;
}

void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

struct user_namespace *mntns_owner(struct ns_common *ns) { return to_mnt_ns(ns)->user_ns; }

// Entering a mount namespace by setns: the root and working directory of
// the caller's fs record move to the top of the target's tree.
int mntns_install(struct nsset *nsset, struct ns_common *ns)
{
    struct nsproxy *nsproxy = nsset->nsproxy;
    struct fs_struct *fs = nsset->fs;
    struct mnt_namespace *mnt_ns = to_mnt_ns(ns), *old_mnt_ns;
    struct user_namespace *user_ns = nsset->cred->user_ns;
    struct path root;
    int err;

    if (!ns_capable(mnt_ns->user_ns, CAP_SYS_ADMIN) || !cred_ns_capable(nsset->cred, user_ns, CAP_SYS_CHROOT) ||
        !cred_ns_capable(nsset->cred, user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if (is_anon_ns(mnt_ns))
        return -EINVAL;
    // Another task sharing the fs record would find its root moved too.
    if (fs->users != 1)
        return -EINVAL;

    get_mnt_ns(mnt_ns);
    old_mnt_ns = nsproxy->mnt_ns;
    nsproxy->mnt_ns = mnt_ns;

    err = vfs_path_lookup(mnt_ns->root->mnt.mnt_root, &mnt_ns->root->mnt, "/", LOOKUP_DOWN, &root);
    if (err) {
        nsproxy->mnt_ns = old_mnt_ns;
        put_mnt_ns(mnt_ns);
        return err;
    }
    put_mnt_ns(old_mnt_ns);

    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .real_ns_name = nullptr,
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .owner = mntns_owner,
    .get_parent = nullptr,
};

// ---- Reachability ----

bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
    bool res;
    read_seqlock_excl(&mount_lock);
    res = is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
    read_sequnlock_excl(&mount_lock);
    return res;
}

bool our_mnt(struct vfsmount *mnt) { return check_mnt(real_mount(mnt)); }

bool current_chrooted(void)
{
    struct path ns_root, fs_root;
    bool chrooted;

    ns_root.mnt = &current->nsproxy->mnt_ns->root->mnt;
    ns_root.dentry = ns_root.mnt->mnt_root;
    path_get(&ns_root);
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;
    get_fs_root(current->fs, &fs_root);
    chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

bool mnt_may_suid(struct vfsmount *mnt)
{
    // A mount reached through another namespace counts as nosuid.
    return !(mnt->mnt_flags & MNT_NOSUID) && check_mnt(real_mount(mnt)) &&
           current_in_userns(mnt->mnt_sb->s_user_ns);
}

// ---- Kernel users ----

struct dentry *mount_subtree(struct vfsmount *m, const char *name)
{
    struct mount *mnt = real_mount(m);
    struct mnt_namespace *ns;
    struct super_block *s;
    struct path path;
    int err;

    ns = alloc_mnt_ns(&init_user_ns, true);
    if (IS_ERR(ns)) {
        mntput(m);
        return (struct dentry *)ERR_CAST(ns);
    }
    // A namespace of its own makes the lookup treat m as mounted; putting
    // the namespace afterwards unmounts it again.
    ns->root = mnt;
    ns->mounts++;
    list_add(&mnt->mnt_list, &ns->list);
    mnt->mnt_ns = ns;

    err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &path);
    put_mnt_ns(ns);
    if (err)
        return (struct dentry *)ERR_PTR(err);

    // The caller gets an active superblock instead of the mount.
    s = path.mnt->mnt_sb;
    atomic_inc(&s->s_active);
    mntput(path.mnt);
    down_write(&s->s_umount);
    return path.dentry;
}

struct vfsmount *collect_mounts(const struct path *path)
{
    struct mount *tree;
    namespace_lock();
    if (!check_mnt(real_mount(path->mnt)))
        tree = (struct mount *)ERR_PTR(-EINVAL);
    else
        tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
    namespace_unlock();
    if (IS_ERR(tree))
        return (struct vfsmount *)ERR_CAST(tree);
    return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
    namespace_lock();
    lock_mount_hash();
    umount_tree(real_mount(mnt), (enum umount_tree_flags)0);
    unlock_mount_hash();
    namespace_unlock();
}

int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
    struct mount *mnt;
    int res = f(root, arg);
    if (res)
        return res;
    list_for_each_entry(mnt, &real_mount(root)->mnt_list, mnt_list) {
        res = f(&mnt->mnt, arg);
        if (res)
            return res;
    }
    return 0;
}

// ---- Visibility of proc-like file systems ----

static bool mnt_already_visible(struct mnt_namespace *ns, const struct super_block *sb, unsigned int *new_mnt_flags)
{
    unsigned int new_flags = *new_mnt_flags;
    struct mount *mnt;
    bool visible = false;

    down_read(&namespace_sem);
    spin_lock(&ns->ns_lock);
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        struct mount *child;
        unsigned int mnt_flags;

        if (mnt->mnt.mnt_flags & MNT_CURSOR)
            continue;
        if (mnt->mnt.mnt_sb->s_type != sb->s_type)
            continue;
        if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
            continue;

        mnt_flags = (unsigned int)mnt->mnt.mnt_flags;
        if (sb_rdonly(mnt->mnt.mnt_sb))
            mnt_flags |= MNT_LOCK_READONLY;
        if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
            continue;
        if ((mnt_flags & MNT_LOCK_ATIME) && ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
            continue;

        // Every locked child must sit on a permanently empty directory:
        // otherwise the new mount would reveal what the child hides.
        bool hidden = false;
        list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
            struct inode *inode = child->mnt_mountpoint->d_inode;
            if (!(child->mnt.mnt_flags & MNT_LOCKED))
                continue;
            if (!is_empty_dir_inode(inode)) {
                hidden = true;
                break;
            }
        }
        if (hidden)
            continue;
        *new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
        visible = true;
        break;
    }
    spin_unlock(&ns->ns_lock);
    up_read(&namespace_sem);
    return visible;
}

bool mount_too_revealing(const struct super_block *sb, unsigned int *new_mnt_flags)
{
    const unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    unsigned long s_iflags;

    if (ns->user_ns == &init_user_ns)
        return false;
    s_iflags = sb->s_iflags;
    if (!(s_iflags & SB_I_USERNS_VISIBLE))
        return false;
    if ((s_iflags & required_iflags) != required_iflags) {
        WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
        return true;
    }
    return !mnt_already_visible(ns, sb, new_mnt_flags);
}

// ---- The reader cursor of the listing files ----
//
// A listing file walks the namespace list without holding namespace_sem
// between reads: its cursor, a mount that is never counted, hashed or
// attached, marks where the next read goes on.

static struct mount *mnt_list_next(struct mnt_namespace *ns, struct list_head *p)
{
    struct mount *mnt, *ret = nullptr;

    spin_lock(&ns->ns_lock);
    for (; p != &ns->list; p = mnt->mnt_list.next) {
        mnt = list_entry(p, struct mount, mnt_list);
        if (!(mnt->mnt.mnt_flags & MNT_CURSOR)) {
            ret = mnt;
            break;
        }
    }
    spin_unlock(&ns->ns_lock);
    return ret;
}

static void *m_start(struct seq_file *m, loff_t *pos)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct list_head *prev;

    down_read(&namespace_sem);
    if (!*pos) {
        prev = &p->ns->list;
    } else {
        prev = &p->cursor.mnt_list;
        // The previous read reached the end.
        if (list_empty(prev))
            return nullptr;
    }
    return mnt_list_next(p->ns, prev->next);
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct mount *mnt = (struct mount *)v;
    ++*pos;
    return mnt_list_next(p->ns, mnt->mnt_list.next);
}

static void m_stop(struct seq_file *m, void *v)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct mount *mnt = (struct mount *)v;

    spin_lock(&p->ns->ns_lock);
    if (mnt)
        list_move_tail(&p->cursor.mnt_list, &mnt->mnt_list);
    else
        list_del_init(&p->cursor.mnt_list);
    spin_unlock(&p->ns->ns_lock);
    up_read(&namespace_sem);
}

static int m_show(struct seq_file *m, void *v)
{
    struct proc_mounts *p = (struct proc_mounts *)m->private_;
    struct mount *r = (struct mount *)v;
    return p->show(m, &r->mnt);
}

const struct seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

void mnt_cursor_del(struct mnt_namespace *ns, struct mount *cursor)
{
    down_read(&namespace_sem);
    spin_lock(&ns->ns_lock);
    list_del(&cursor->mnt_list);
    spin_unlock(&ns->ns_lock);
    up_read(&namespace_sem);
}
