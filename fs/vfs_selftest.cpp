// The VFS boot self-check ("vfs_selftest"): a tree on rootfs and on a
// second ramfs built through the in-kernel interfaces, files written and
// read back, directories listed, a file unlinked while open, and the
// second mount's busy and clean unmounts.
#include <norix/file.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/fs_struct.h>
#include <norix/ramfs.h>
#include <norix/mnt_idmapping.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/delay.h>
#include <norix/sprintf.h>
#include <norix/d_path.h>
#include <norix/cred.h>
#include "mount.h"
#include "selftest_helpers.h"

static bool vfs_selftest_enabled;
static int failures;

static int __init set_vfs_selftest(char *arg)
{
    vfs_selftest_enabled = true;
    return 1;
}
__setup("vfs_selftest", set_vfs_selftest);

#define CHECK(cond)                                                                         \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            pr_err("vfs selftest: %s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                                     \
        }                                                                                   \
    } while (0)

// Closes as close(2) does: the final release runs before this returns (a
// plain fput from PID 1 would queue it as task work until the return to
// user mode).
static void close_file(struct file *f) { __fput_sync(f); }



// Unlinks `name` under the directory `parent` (its dentry looked up again).
static int unlink_name(struct dentry *parent, const char *name)
{
    struct inode *dir = d_inode(parent);
    inode_lock(dir);
    struct dentry *victim = lookup_one_len(name, parent, strlen(name));
    int err = PTR_ERR_OR_ZERO(victim);
    if (!err) {
        err = d_is_negative(victim) ? -ENOENT : dir->i_op->unlink(dir, victim);
        if (!err)
            d_delete(victim);
        dput(victim);
    }
    inode_unlock(dir);
    return err;
}

struct name_list {
    struct dir_context ctx;
    char names[8][16];
    int count;
};

static bool collect_name(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *nl = container_of(ctx, struct name_list, ctx);
    if (nl->count == 8 || len >= 16)
        return false;
    memcpy(nl->names[nl->count], name, len);
    nl->names[nl->count][len] = 0;
    nl->count++;
    return true;
}

static bool listed(struct name_list *nl, const char *name)
{
    for (int i = 0; i < nl->count; i++)
        if (!strcmp(nl->names[i], name))
            return true;
    return false;
}

// Create, write, read back and list under the directory `dirname` (an
// absolute path); leaves the file "data" open in *keep when asked.
static void file_round_trip(const char *dirname, struct file **keep)
{
    char path[64], buf[32];
    snprintf(path, sizeof(path), "%s/data", dirname);
    struct file *f = filp_open(path, O_CREAT | O_EXCL | O_RDWR | O_LARGEFILE, 0644);
    CHECK(!IS_ERR(f));
    if (IS_ERR(f)) {
        pr_err("vfs selftest: opening %s: %ld\n", path, PTR_ERR(f));
        return;
    }
    loff_t pos = 0;
    CHECK(kernel_write(f, "hello, vfs", 10, &pos) == 10);
    CHECK(pos == 10);
    CHECK(vfs_llseek(f, 0, SEEK_END) == 10);
    pos = 0;
    CHECK(kernel_read(f, buf, sizeof(buf), &pos) == 10);
    CHECK(!memcmp(buf, "hello, vfs", 10));
    // A second open sees the same data; O_EXCL refuses the name now.
    struct file *g = filp_open(path, O_RDONLY, 0);
    CHECK(!IS_ERR(g));
    if (!IS_ERR(g)) {
        pos = 6;
        CHECK(kernel_read(g, buf, 4, &pos) == 4 && !memcmp(buf, " vfs", 4));
        close_file(g);
    }
    g = filp_open(path, O_CREAT | O_EXCL | O_RDWR, 0644);
    CHECK(PTR_ERR(g) == -EEXIST);

    struct file *d = filp_open(dirname, O_RDONLY | O_DIRECTORY, 0);
    CHECK(!IS_ERR(d));
    if (!IS_ERR(d)) {
        struct name_list nl = { .ctx = { .actor = collect_name, .pos = 0 }, .names = {}, .count = 0 };
        CHECK(iterate_dir(d, &nl.ctx) == 0);
        CHECK(nl.count == 3 && listed(&nl, ".") && listed(&nl, "..") && listed(&nl, "data"));
        close_file(d);
    }
    if (keep)
        *keep = f;
    else
        close_file(f);
}

// A file unlinked while open keeps its data until the last close.
static void unlink_while_open(struct dentry *dir, const char *dirname)
{
    char path[64], buf[16];
    snprintf(path, sizeof(path), "%s/doomed", dirname);
    struct file *f = filp_open(path, O_CREAT | O_RDWR, 0600);
    CHECK(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    struct super_block *sb = file_inode(f)->i_sb;
    loff_t pos = 0;
    CHECK(kernel_write(f, "still here", 10, &pos) == 10);
    CHECK(unlink_name(dir, "doomed") == 0);
    CHECK(file_inode(f)->i_nlink == 0);
    CHECK(PTR_ERR(filp_open(path, O_RDONLY, 0)) == -ENOENT);
    pos = 0;
    CHECK(kernel_read(f, buf, sizeof(buf), &pos) == 10 && !memcmp(buf, "still here", 10));
    CHECK(atomic_long_read(&sb->s_remove_count) == 1);
    close_file(f);
    CHECK(atomic_long_read(&sb->s_remove_count) == 0);
}


// The in-kernel open entries: a file created and opened on a negative
// dentry, and a backing file that shows one path while it reads another.
static void open_entries(struct vfsmount *mnt, struct dentry *dir)
{
    char buf[32];
    struct inode *d = d_inode(dir);

    inode_lock(d);
    struct dentry *made = lookup_one_len("made", dir, 4);
    CHECK(!IS_ERR(made) && d_is_negative(made));
    if (IS_ERR(made)) {
        inode_unlock(d);
        return;
    }
    struct path made_path = { mnt, made };
    struct file *f = dentry_create(&made_path, O_RDWR, 0666, current_cred());
    CHECK(!IS_ERR(f));
    // A second create on the now positive dentry is refused.
    CHECK(PTR_ERR(dentry_create(&made_path, O_RDWR, 0666, current_cred())) == -EEXIST);
    inode_unlock(d);
    if (IS_ERR(f)) {
        dput(made);
        return;
    }
    CHECK(S_ISREG(file_inode(f)->i_mode) && (file_inode(f)->i_mode & 0777) == 0644);
    CHECK(file_inode(f) == d_inode(made) && (f->f_mode & FMODE_OPENED) && !(f->f_mode & FMODE_NOACCOUNT));
    loff_t pos = 0;
    CHECK(kernel_write(f, "real bytes", 10, &pos) == 10);
    close_file(f);

    // The backing file: its path is dir's "data", its inode "made".
    struct dentry *shown = lookup_one_len_unlocked("data", dir, 4);
    CHECK(!IS_ERR(shown) && d_is_positive(shown));
    if (!IS_ERR(shown)) {
        struct path user_path = { mnt, shown }, real_path = { mnt, made };
        int made_refs = d_count(made), shown_refs = d_count(shown);
        struct file *b = backing_file_open(&user_path, O_RDONLY, &real_path, current_cred());
        CHECK(!IS_ERR(b));
        if (!IS_ERR(b)) {
            CHECK((b->f_mode & (FMODE_BACKING | FMODE_NOACCOUNT)) == (FMODE_BACKING | FMODE_NOACCOUNT));
            CHECK(b->f_path.dentry == shown && file_inode(b) == d_inode(made));
            CHECK(backing_file_real_path(b)->dentry == made && b->f_mapping == d_inode(made)->i_mapping);
            char *p = file_path(b, buf, sizeof(buf));
            CHECK(!IS_ERR(p) && !strcmp(p, "/vfs-selftest/data"));
            pos = 0;
            CHECK(kernel_read(b, buf, sizeof(buf), &pos) == 10 && !memcmp(buf, "real bytes", 10));
            CHECK(d_count(made) == made_refs + 1 && d_count(shown) == shown_refs + 1);
            close_file(b);
            CHECK(d_count(made) == made_refs && d_count(shown) == shown_refs);
        }
        dput(shown);
    }
    dput(made);
    CHECK(unlink_name(dir, "made") == 0);
}

static int __init vfs_selftest(void)
{
    struct path root;
    if (!vfs_selftest_enabled)
        return 0;
    get_fs_root(current->fs, &root);

    struct dentry *top = selftest_make_dir(root.dentry, "vfs-selftest");
    CHECK(top);
    if (!top)
        goto out;
    file_round_trip("/vfs-selftest", nullptr);
    open_entries(root.mnt, top);
    unlink_while_open(top, "/vfs-selftest");
    CHECK(unlink_name(top, "data") == 0);
    pr_info("vfs selftest: rootfs tree done\n");

    {
        struct dentry *mdir = selftest_make_dir(top, "mnt");
        CHECK(mdir);
        if (!mdir)
            goto out_top;
        struct path where = { root.mnt, mdir };
        struct vfsmount *mnt = selftest_mount_ramfs(&where, "vfs-selftest");
        CHECK(!IS_ERR(mnt));
        if (IS_ERR(mnt))
            pr_err("vfs selftest: mounting: %ld\n", PTR_ERR(mnt));
        if (!IS_ERR(mnt)) {
            struct file *open_file = nullptr;
            file_round_trip("/vfs-selftest/mnt", &open_file);
            unlink_while_open(mnt->mnt_root, "/vfs-selftest/mnt");
            // A file open on it: the unmount is refused.
            mntget(mnt);
            CHECK(do_umount(real_mount(mnt), 0) == -EBUSY);
            if (open_file)
                close_file(open_file);
            CHECK(do_umount(real_mount(mnt), 0) == 0);
            mntput(mnt);
            CHECK(selftest_ramfs_instances_gone());
            pr_info("vfs selftest: second ramfs done\n");
        }
        selftest_remove_dir(top, mdir);
    }
out_top:
    selftest_remove_dir(root.dentry, top);
out:
    path_put(&root);
    if (failures)
        pr_err("vfs selftest: %d failures\n", failures);
    else
        pr_info("vfs selftest: passed\n");
    return 0;
}
late_initcall(vfs_selftest);
