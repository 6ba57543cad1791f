// Boot self-check of the mount tree, run only with "mount_selftest" on the
// command line: a second ramfs is made and attached on a directory of
// rootfs, crossed, refused an unmount while busy, unmounted cleanly, and
// unmounted lazily and by expiry; files on anonymous inodes are made.
// Prints "mount selftest: passed".
#include "mount.h"
#include "selftest_helpers.h"
#include <norix/ramfs.h>
#include <norix/libfs.h>
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/delay.h>
#include <norix/sched.h>
#include <norix/anon_inodes.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/d_path.h>

static bool mount_selftest_enabled;

static int __init set_mount_selftest(char *arg)
{
    mount_selftest_enabled = true;
    return 1;
}
__setup("mount_selftest", set_mount_selftest);

static int failures;

#define CHECK(cond)                                                                         \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            pr_err("mount selftest: %s:%d: %s\n", __FILE__, __LINE__, #cond);               \
            failures++;                                                                     \
        }                                                                                   \
    } while (0)





// Files on anonymous inodes: the shared inode, one of a file's own, the
// flags kept, the display name and the descriptor form.
static const struct file_operations selftest_anon_fops = {};

static void __init anon_inode_checks(void)
{
    static int priv;
    struct file *a = anon_inode_getfile("[selftest]", &selftest_anon_fops, &priv, O_RDWR | O_APPEND | O_NONBLOCK);
    struct file *b = anon_inode_getfile("[selftest]", &selftest_anon_fops, nullptr, O_RDONLY);
    struct file *c = anon_inode_getfile_secure("[selftest]", &selftest_anon_fops, nullptr, O_RDONLY, nullptr);
    CHECK(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    if (!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c)) {
        CHECK(file_inode(a) == file_inode(b));
        CHECK(file_inode(c)->i_ino != file_inode(a)->i_ino);
        CHECK(!(a->f_flags & O_APPEND) && (a->f_flags & O_NONBLOCK));
        CHECK(a->private_data == &priv);
        char buf[64];
        char *name = d_path(&a->f_path, buf, sizeof(buf));
        CHECK(!IS_ERR(name) && !strcmp(name, "anon_inode:[selftest]"));
    }
    struct file *made[] = { a, b, c };
    for (struct file *f : made)
        if (!IS_ERR(f))
            fput(f);

    int fd = anon_inode_getfd("[selftest]", &selftest_anon_fops, nullptr, O_RDONLY | O_CLOEXEC);
    CHECK(fd >= 0);
    if (fd >= 0) {
        struct file *f = fget((unsigned)fd);
        CHECK(f && file_inode(f)->i_ino != 0);
        if (f)
            fput(f);
        CHECK(close_fd((unsigned)fd) == 0);
    }
}

static int __init mount_selftest(void)
{
    struct path root;
    struct dentry *dir;
    struct vfsmount *mnt, *crossed;

    if (!mount_selftest_enabled)
        return 0;

    get_fs_root(current->fs, &root);
    CHECK(root.mnt && root.dentry);
    CHECK(!strcmp(root.mnt->mnt_sb->s_type->name, "rootfs"));
    CHECK(real_mount(root.mnt)->mnt_ns == init_mnt_ns);
    CHECK(root.mnt->mnt_flags & MNT_LOCKED);

    dir = selftest_make_dir(root.dentry, "mount-selftest");
    CHECK(dir);
    if (!dir)
        goto out;
    {
        struct path where = { root.mnt, dir };

        // Attached and crossed.
        unsigned int before = init_mnt_ns->mounts;
        mnt = selftest_mount_ramfs(&where, "selftest");
        CHECK(!IS_ERR(mnt));
        if (IS_ERR(mnt))
            goto out_dir;
        CHECK(init_mnt_ns->mounts == before + 1);
        CHECK(d_mountpoint(dir));
        crossed = lookup_mnt(&where);
        CHECK(crossed == mnt);
        CHECK(path_is_mountpoint(&where));
        mntput(crossed);

        // The caller of an unmount holds a reference of its own, as a
        // path looked up would.
        mntget(mnt);

        // A file on it and a second user: unmounting is refused.
        struct dentry *file = d_alloc_name(mnt->mnt_root, "busy");
        struct inode *d = d_inode(mnt->mnt_root);
        inode_lock(d);
        d->i_op->lookup(d, file, 0);
        CHECK(d->i_op->create(&nop_mnt_idmap, d, file, S_IFREG | 0644, false) == 0);
        inode_unlock(d);
        dput(file);
        mntget(mnt);
        CHECK(do_umount(real_mount(mnt), 0) == -EBUSY);
        CHECK(do_umount(real_mount(mnt), MNT_EXPIRE) == -EBUSY);
        CHECK(do_umount(real_mount(mnt), MNT_EXPIRE | MNT_DETACH) == -EINVAL);
        mntput(mnt);

        // Expiry: the first pass only marks, the second unmounts.
        CHECK(do_umount(real_mount(mnt), MNT_EXPIRE) == -EAGAIN);
        CHECK(do_umount(real_mount(mnt), MNT_EXPIRE) == 0);
        CHECK(!d_mountpoint(dir));
        CHECK(init_mnt_ns->mounts == before);
        mntput(mnt);
        CHECK(selftest_ramfs_instances_gone());

        // Clean unmount of an idle mount.
        mnt = selftest_mount_ramfs(&where, "selftest");
        CHECK(!IS_ERR(mnt));
        if (!IS_ERR(mnt)) {
            mntget(mnt);
            CHECK(do_umount(real_mount(mnt), 0) == 0);
            mntput(mnt);
            CHECK(selftest_ramfs_instances_gone());
        }

        // Lazy unmount of a busy mount: detached at once, torn down when
        // the last user lets go.
        mnt = selftest_mount_ramfs(&where, "selftest");
        CHECK(!IS_ERR(mnt));
        if (!IS_ERR(mnt)) {
            mntget(mnt);
            mntget(mnt);
            CHECK(do_umount(real_mount(mnt), MNT_DETACH) == 0);
            mntput(mnt);
            CHECK(!d_mountpoint(dir));
            CHECK(lookup_mnt(&where) == nullptr);
            msleep(20);
            spin_lock(&sb_lock);
            CHECK(!list_empty(&ramfs_fs_type.fs_supers));
            spin_unlock(&sb_lock);
            mntput(mnt);
            CHECK(selftest_ramfs_instances_gone());
        }
    }
out_dir:
    selftest_remove_dir(root.dentry, dir);
out:
    path_put(&root);
    anon_inode_checks();
    if (failures)
        pr_err("mount selftest: %d failures\n", failures);
    else
        pr_info("mount selftest: passed\n");
    return 0;
}
late_initcall(mount_selftest);
