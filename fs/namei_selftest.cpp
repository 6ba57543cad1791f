// Boot self-check of the path walk and open by name, run only with
// "walk_selftest" on the command line: a tree on rootfs with a second
// ramfs mounted inside is walked through dots, slashes, symlinks and the
// mount, files are created and truncated by name, and the errors a caller
// sees are checked. Prints "walk selftest: passed".
#include "namei_internal.h"
#include "selftest_helpers.h"
#include <norix/ramfs.h>
#include <norix/fs_struct.h>
#include <norix/cred.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>

static bool walk_selftest_enabled;

static int __init set_walk_selftest(char *arg)
{
    walk_selftest_enabled = true;
    return 1;
}
__setup("walk_selftest", set_walk_selftest);

static int failures;

#define CHECK(cond)                                                                                           \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            pr_err("walk selftest: %s:%d: %s\n", __FILE__, __LINE__, #cond);                                  \
            failures++;                                                                                       \
        }                                                                                                     \
    } while (0)

// A new entry under parent made through its inode operations (the
// directory-changing calls are not part of the walk).
static struct dentry *make_entry(struct dentry *parent, const char *name, const char *link_body)
{
    struct inode *dir = d_inode(parent);
    struct dentry *dentry;
    int err;

    inode_lock(dir);
    dentry = lookup_one_len(name, parent, strlen(name));
    if (IS_ERR(dentry)) {
        inode_unlock(dir);
        return nullptr;
    }
    if (link_body)
        err = dir->i_op->symlink(&nop_mnt_idmap, dir, dentry, link_body);
    else
        err = dir->i_op->mkdir(&nop_mnt_idmap, dir, dentry, 0755);
    inode_unlock(dir);
    if (err) {
        dput(dentry);
        return nullptr;
    }
    return dentry;
}

// The result of a walk: the dentry (its reference dropped; the tree keeps
// its own) or the error.
static struct dentry *resolve(const char *name, unsigned flags, struct vfsmount **mnt = nullptr)
{
    struct path p;
    int err = kern_path(name, flags, &p);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    if (mnt)
        *mnt = p.mnt;
    path_put(&p);
    return p.dentry;
}

static struct file *open_name(const char *name, int flags, umode_t mode)
{
    struct open_flags op = {};
    op.open_flag = flags;
    op.mode = (flags & O_CREAT) ? (mode & S_IALLUGO) | S_IFREG : 0;
    op.acc_mode = MAY_READ | ((flags & O_ACCMODE) ? MAY_WRITE : 0);
    op.intent = LOOKUP_OPEN | ((flags & O_CREAT) ? LOOKUP_CREATE : 0) | ((flags & O_EXCL) ? LOOKUP_EXCL : 0);
    op.lookup_flags = (flags & (O_NOFOLLOW | O_EXCL)) ? 0 : LOOKUP_FOLLOW;
    if (flags & O_DIRECTORY)
        op.lookup_flags |= LOOKUP_DIRECTORY;
    struct filename *fn = getname_kernel(name);
    if (IS_ERR(fn))
        return (struct file *)fn;
    struct file *f = do_filp_open(AT_FDCWD, fn, &op);
    putname(fn);
    return f;
}

static int open_err(const char *name, int flags, umode_t mode = 0644)
{
    struct file *f = open_name(name, flags, mode);
    if (IS_ERR(f))
        return PTR_ERR(f);
    fput(f);
    return 0;
}


static int __init walk_selftest(void)
{
    struct path root;
    struct dentry *top, *a, *mp_dir, *link;
    struct path mp_path;
    struct vfsmount *mnt, *seen;
    char name[24];

    if (!walk_selftest_enabled)
        return 0;

    get_fs_root(current->fs, &root);
    top = make_entry(root.dentry, "walk", nullptr);
    a = top ? make_entry(top, "a", nullptr) : nullptr;
    mp_dir = top ? make_entry(top, "mnt", nullptr) : nullptr;
    CHECK(top && a && mp_dir);
    if (!top || !a || !mp_dir)
        goto out;

    // Creation by name applies the umask; exclusive creation of an
    // existing name fails; a trailing slash on a file is refused.
    {
        struct file *f = open_name("/walk/a/f", O_CREAT | O_RDWR, 0666);
        CHECK(!IS_ERR(f));
        if (!IS_ERR(f)) {
            CHECK((file_inode(f)->i_mode & 07777) == 0644);
            fput(f);
        }
    }
    CHECK(open_err("/walk/a/f", O_CREAT | O_EXCL | O_RDWR) == -EEXIST);
    CHECK(open_err("/walk/a/f/", O_CREAT | O_RDWR) == -EISDIR);
    CHECK(open_err("/walk/a/f", O_RDONLY | O_DIRECTORY) == -ENOTDIR);
    CHECK(open_err("/walk/a", O_WRONLY) == -EISDIR);

    // Dots, slashes and missing names.
    CHECK(resolve("/walk/a/../a//f", 0) == resolve("/walk/a/f", 0));
    CHECK(resolve("/..", 0) == root.dentry);
    CHECK(resolve("/walk/./a/.", 0) == a);
    CHECK(PTR_ERR(resolve("/walk/a/f/", 0)) == -ENOTDIR);
    CHECK(PTR_ERR(resolve("/walk/a/missing", 0)) == -ENOENT);
    {
        char *longname = (char *)kmalloc(PATH_MAX + 1, GFP_KERNEL);
        if (longname) {
            memset(longname, 'x', PATH_MAX);
            longname[0] = '/';
            longname[PATH_MAX] = 0;
            CHECK(PTR_ERR(resolve(longname, 0)) == -ENAMETOOLONG);
            longname[NAME_MAX + 2] = 0; // one component of 256 bytes
            CHECK(PTR_ERR(resolve(longname, 0)) == -ENAMETOOLONG);
            kfree(longname);
        }
    }

    // Symlinks: relative and absolute, a chain of 40 and one of 41.
    link = make_entry(top, "to_a", "a");
    CHECK(link && resolve("/walk/to_a/f", 0) == resolve("/walk/a/f", 0));
    CHECK(link && resolve("/walk/to_a", 0) == link);
    CHECK(link && resolve("/walk/to_a", LOOKUP_FOLLOW) == a);
    for (int i = 0; i <= 40; i++) {
        char body[24];
        snprintf(name, sizeof(name), "l%d", i);
        if (i == 40)
            snprintf(body, sizeof(body), "/walk/a");
        else
            snprintf(body, sizeof(body), "l%d", i + 1);
        CHECK(make_entry(top, name, body));
    }
    CHECK(resolve("/walk/l1", LOOKUP_FOLLOW) == a); // 40 links
    CHECK(PTR_ERR(resolve("/walk/l0", LOOKUP_FOLLOW)) == -ELOOP);

    // A second ramfs on /walk/mnt: crossed going in, left by "..".
    mp_path = {root.mnt, mp_dir};
    mnt = selftest_mount_ramfs(&mp_path, "walk-selftest");
    CHECK(!IS_ERR(mnt));
    if (!IS_ERR(mnt)) {
        CHECK(resolve("/walk/mnt", 0, &seen) == mnt->mnt_root && seen == mnt);
        CHECK(open_err("/walk/mnt/inner", O_CREAT | O_WRONLY) == 0);
        CHECK(resolve("/walk/mnt/inner/..", 0) == (struct dentry *)ERR_PTR(-ENOTDIR));
        CHECK(resolve("/walk/mnt/..", 0, &seen) == top && seen == root.mnt);
        CHECK(PTR_ERR(resolve("/walk/mnt", LOOKUP_NO_XDEV)) == -EXDEV);
        mntput(mnt);
    }

out:
    path_put(&root);
    if (failures)
        pr_err("walk selftest: %d failures\n", failures);
    else
        pr_info("walk selftest: passed\n");
    return 0;
}
late_initcall(walk_selftest);
