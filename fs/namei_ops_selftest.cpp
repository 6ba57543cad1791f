// Boot self-check of the start-up file helpers and of what needs a second
// mount, run only with "names_selftest" on the command line: a tree made
// on rootfs with init_mkdir, init_mknod, init_symlink and init_link,
// changed with init_chmod, init_chown and init_utimes, walked with
// init_chdir and init_chroot; a second ramfs mounted inside for the
// cross-mount and mount-point refusals and the link-count limit; then
// everything removed again. Prints "names selftest: passed".
#include "namei_internal.h"
#include "selftest_helpers.h"
#include <norix/init_syscalls.h>
#include <norix/stat.h>
#include <norix/d_path.h>
#include <norix/file.h>
#include <norix/fs_struct.h>
#include <norix/kdev_t.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/string.h>
#include <norix/err.h>

static bool names_selftest_enabled;

static int __init set_names_selftest(char *arg)
{
    names_selftest_enabled = true;
    return 1;
}
__setup("names_selftest", set_names_selftest);

static int failures;

#define CHECK(cond)                                                                                           \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            pr_err("names selftest: %s:%d: %s\n", __FILE__, __LINE__, #cond);                                 \
            failures++;                                                                                       \
        }                                                                                                     \
    } while (0)

static struct kstat st;

static int stat_of(const char *name, int flags = 0) { return init_stat(name, &st, flags); }

static int rename_k(const char *from, const char *to, unsigned int flags = 0)
{
    return do_renameat2(AT_FDCWD, getname_kernel(from), AT_FDCWD, getname_kernel(to), flags);
}

static void check_helpers(void)
{
    CHECK(init_mkdir("/nsi", 0777) == 0);
    CHECK(stat_of("/nsi") == 0 && st.mode == (S_IFDIR | 0755)); // umask 022
    CHECK(init_mkdir("/nsi", 0755) == -EEXIST);
    CHECK(init_mkdir("/nsi/a/", 0755) == 0);

    // Device nodes, FIFOs and sockets only; a FIFO's number is ignored.
    CHECK(init_mknod("/nsi/fifo", S_IFIFO | 0666, 5) == 0);
    CHECK(stat_of("/nsi/fifo") == 0 && st.mode == (S_IFIFO | 0644) && st.rdev == 0);
    CHECK(init_mknod("/nsi/reg", S_IFREG | 0644, 0) == -EINVAL);
    CHECK(init_mknod("/nsi/chr", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 300))) == 0);
    CHECK(stat_of("/nsi/chr") == 0 && st.rdev == MKDEV(4, 300) && S_ISCHR(st.mode));

    CHECK(init_symlink("a", "/nsi/ln") == 0);
    CHECK(stat_of("/nsi/ln", AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.mode) && st.size == 1);
    CHECK(stat_of("/nsi/ln") == 0 && S_ISDIR(st.mode));

    // Relative names start at the working directory init_chdir sets.
    CHECK(init_chdir("/nsi/fifo") == -ENOTDIR);
    CHECK(init_chdir("/nsi/ln") == 0);
    CHECK(init_mkdir("b", 0700) == 0 && stat_of("/nsi/a/b") == 0 && st.mode == (S_IFDIR | 0700));
    CHECK(init_rmdir("b") == 0);
    CHECK(init_chdir("/") == 0);

    CHECK(init_link("/nsi/fifo", "/nsi/fifo2") == 0 && stat_of("/nsi/fifo") == 0 && st.nlink == 2);
    CHECK(init_link("/nsi/a", "/nsi/a2") == -EPERM);
    CHECK(init_unlink("/nsi/fifo2") == 0 && stat_of("/nsi/fifo") == 0 && st.nlink == 1);
    CHECK(init_unlink("/nsi/a") == -EISDIR);

    CHECK(init_chmod("/nsi/fifo", 0600) == 0 && stat_of("/nsi/fifo") == 0 && st.mode == (S_IFIFO | 0600));
    CHECK(init_chown("/nsi/fifo", 5, 6, 0) == 0 && stat_of("/nsi/fifo") == 0 && __kuid_val(st.uid) == 5 &&
          __kgid_val(st.gid) == 6);
    CHECK(init_chown("/nsi/ln", 7, 7, AT_SYMLINK_NOFOLLOW) == 0 && stat_of("/nsi/ln", AT_SYMLINK_NOFOLLOW) == 0 &&
          __kuid_val(st.uid) == 7 && stat_of("/nsi/a") == 0 && __kuid_val(st.uid) == 0);
    CHECK(init_eaccess("/nsi/fifo") == 0 && init_eaccess("/nsi/none") == -ENOENT);

    // init_utimes sets a symlink's own times.
    struct timespec64 ts[2] = { { 1000, 1 }, { 2000, 2 } };
    CHECK(init_utimes("/nsi/ln", ts) == 0);
    CHECK(stat_of("/nsi/ln", AT_SYMLINK_NOFOLLOW) == 0 && st.mtime.tv_sec == 2000 && st.mtime.tv_nsec == 2 &&
          st.atime.tv_sec == 1000);
    CHECK(stat_of("/nsi/a") == 0 && st.mtime.tv_sec != 2000);

    // A directory the kernel keeps for itself cannot be removed.
    struct path p;
    CHECK(kern_path("/nsi/a", 0, &p) == 0);
    d_inode(p.dentry)->i_flags |= S_KERNEL_FILE;
    CHECK(init_rmdir("/nsi/a") == -EBUSY);
    d_inode(p.dentry)->i_flags &= ~S_KERNEL_FILE;
    path_put(&p);

    // init_chroot changes what "/" means; the old root comes back after.
    struct path old_root;
    get_fs_root(current->fs, &old_root);
    CHECK(init_chroot("/nsi/fifo") == -ENOTDIR);
    CHECK(init_chroot("/nsi") == 0);
    CHECK(stat_of("/fifo") == 0 && S_ISFIFO(st.mode) && stat_of("/nsi") == -ENOENT);
    set_fs_root(current->fs, &old_root);
    path_put(&old_root);
    CHECK(stat_of("/nsi/fifo") == 0);

    // init_dup installs another reference to the file in the lowest free
    // descriptor.
    struct file *f = filp_open("/nsi/chr", O_PATH, 0);
    CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) {
        CHECK(init_dup(f) == 0);
        int fd = -1;
        for (int i = 0; i < 8 && fd < 0; i++) {
            struct file *g = fget_raw((unsigned)i);
            if (g == f)
                fd = i;
            if (g)
                fput(g);
        }
        CHECK(fd >= 0);
        if (fd >= 0)
            close_fd((unsigned)fd);
        fput(f);
    }
}

// A second ramfs on /nsi/mnt: nothing links or renames across, a mount
// point is neither removed nor replaced, and a link-count limit holds.
static void check_second_mount(void)
{
    struct path where;
    char buf[64];

    CHECK(init_mkdir("/nsi/mnt", 0755) == 0);
    CHECK(init_symlink("mnt", "/nsi/to_mnt") == 0);
    CHECK(kern_path("/nsi/mnt", 0, &where) == 0);
    struct vfsmount *mnt = selftest_mount_ramfs(&where, "names-selftest");
    path_put(&where);
    CHECK(!IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;

    CHECK(init_mknod("/nsi/mnt/fifo", S_IFIFO | 0600, 0) == 0);
    CHECK(init_link("/nsi/fifo", "/nsi/mnt/cross") == -EXDEV);
    CHECK(rename_k("/nsi/fifo", "/nsi/mnt/cross") == -EXDEV);
    CHECK(rename_k("/nsi/a", "/nsi/mnt") == -EBUSY);
    CHECK(rename_k("/nsi/mnt", "/nsi/moved") == -EBUSY);
    CHECK(init_rmdir("/nsi/mnt") == -EBUSY);

    // Names inside the mount run through it; a removed file is marked.
    struct path in;
    CHECK(kern_path("/nsi/mnt/fifo", 0, &in) == 0);
    char *s = d_path(&in, buf, sizeof(buf));
    CHECK(!IS_ERR(s) && strcmp(s, "/nsi/mnt/fifo") == 0);
    s = dentry_path_raw(in.dentry, buf, sizeof(buf));
    CHECK(!IS_ERR(s) && strcmp(s, "/fifo") == 0);
    CHECK(init_unlink("/nsi/mnt/fifo") == 0);
    s = d_path(&in, buf, sizeof(buf));
    CHECK(!IS_ERR(s) && strcmp(s, "/nsi/mnt/fifo (deleted)") == 0);
    s = dentry_path(in.dentry, buf, sizeof(buf));
    CHECK(!IS_ERR(s) && strcmp(s, "/fifo//deleted") == 0);
    path_put(&in);

    // A file system with at most three links per inode.
    struct super_block *sb = mnt->mnt_sb;
    sb->s_max_links = 3;
    CHECK(init_mkdir("/nsi/mnt/d1", 0755) == 0);
    CHECK(init_mkdir("/nsi/mnt/d2", 0755) == -EMLINK);
    CHECK(init_mknod("/nsi/mnt/f", S_IFIFO | 0600, 0) == 0);
    CHECK(init_link("/nsi/mnt/f", "/nsi/mnt/f2") == 0 && init_link("/nsi/mnt/f", "/nsi/mnt/f3") == 0);
    CHECK(init_link("/nsi/mnt/f", "/nsi/mnt/f4") == -EMLINK);
    CHECK(init_mkdir("/nsi/mnt/d1/x", 0755) == 0 && init_mkdir("/nsi/mnt/d1/y", 0755) == -EMLINK);
    // Moving a directory into a parent at the limit.
    CHECK(init_mkdir("/nsi/mnt/d1/x/z", 0755) == 0 && rename_k("/nsi/mnt/d1/x/z", "/nsi/mnt/d1/z") == -EMLINK);
    CHECK(rename_k("/nsi/mnt/d1/x/z", "/nsi/mnt/d1/x/z2") == 0);
    sb->s_max_links = 0;

    // Read-only: a name that exists is still reported as existing.
    WRITE_ONCE(mnt->mnt_flags, mnt->mnt_flags | MNT_READONLY);
    CHECK(init_mkdir("/nsi/mnt/d1", 0755) == -EEXIST);
    CHECK(init_mkdir("/nsi/mnt/new", 0755) == -EROFS);
    CHECK(init_unlink("/nsi/mnt/f") == -EROFS);
    CHECK(init_chmod("/nsi/mnt/f", 0644) == -EROFS);
    CHECK(rename_k("/nsi/mnt/f", "/nsi/mnt/g") == -EROFS);
    WRITE_ONCE(mnt->mnt_flags, mnt->mnt_flags & ~MNT_READONLY);

    // Unmounting by name: a symlink to the mount point is not followed
    // with UMOUNT_NOFOLLOW. (The reference mnt carries is the tree's.)
    CHECK(init_umount("/nsi/to_mnt", UMOUNT_NOFOLLOW) == -EINVAL);
    CHECK(init_umount("/nsi/to_mnt", 0) == 0);
    CHECK(selftest_ramfs_instances_gone());
    CHECK(init_rmdir("/nsi/mnt") == 0);
    CHECK(init_unlink("/nsi/to_mnt") == 0);
}

static int __init names_selftest(void)
{
    if (!names_selftest_enabled)
        return 0;
    check_helpers();
    check_second_mount();

    CHECK(init_unlink("/nsi/fifo") == 0 && init_unlink("/nsi/chr") == 0 && init_unlink("/nsi/ln") == 0);
    CHECK(init_rmdir("/nsi/a") == 0 && init_rmdir("/nsi") == 0);
    CHECK(stat_of("/nsi") == -ENOENT);

    if (failures)
        pr_err("names selftest: %d failures\n", failures);
    else
        pr_info("names selftest: passed\n");
    return 0;
}
late_initcall(names_selftest);
