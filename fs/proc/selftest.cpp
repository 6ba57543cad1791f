// The /proc boot self-check ("procfs_selftest"): mounts /proc (and a
// second instance hiding other users' processes on /proc-hidden) for the
// user test programs, then checks what only the kernel can see: mount
// options refused, the root listing's order, and an entry removed while a
// file of it is open.
#include "internal.h"
#include "../mount.h"
#include "../selftest_helpers.h"
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/err.h>
#include <norix/sprintf.h>
#include <norix/mount.h>

static bool procfs_selftest_enabled;
static int failures;

static int __init set_procfs_selftest(char *arg)
{
    procfs_selftest_enabled = true;
    return 1;
}
__setup("procfs_selftest", set_procfs_selftest);

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            failures++;                                                              \
            pr_err("procfs selftest: %s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

// Mounts an instance on /<dir>, made when the root file system (or the
// initial RAM archive unpacked into it) has no such directory.
static void mount_on(struct path *root, const char *dir, const char *data)
{
    char name[32];
    snprintf(name, sizeof(name), "/%s", dir);
    struct path where;
    if (kern_path(name, LOOKUP_FOLLOW, &where)) {
        struct dentry *d = selftest_make_dir(root->dentry, dir);
        CHECK(d);
        if (!d)
            return;
        where.mnt = mntget(root->mnt);
        where.dentry = d;
    }
    struct vfsmount *mnt = selftest_mount(&proc_fs_type, &where, "proc", data);
    CHECK(!IS_ERR(mnt));
    if (IS_ERR(mnt))
        pr_err("procfs selftest: mounting on /%s: %ld\n", dir, PTR_ERR(mnt));
    path_put(&where);
}

static void bad_options(void)
{
    static const char *const refused[] = { "hidepid=5", "hidepid=bogus", "subset=pid,sys", "nosuchoption" };
    for (const char *data : refused) {
        struct vfsmount *mnt = vfs_kern_mount(&proc_fs_type, 0, "proc", (void *)data);
        CHECK(IS_ERR(mnt) && PTR_ERR(mnt) == -EINVAL);
        if (!IS_ERR(mnt))
            mntput(mnt);
    }
}

// ---- The root listing ----

struct listing {
    struct dir_context ctx;
    char names[48][16];
    loff_t pos[48];
    int n;
};

static bool collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *l = container_of(ctx, struct listing, ctx);
    if (l->n < 48) {
        int k = len < 15 ? len : 15;
        memcpy(l->names[l->n], name, (size_t)k);
        l->names[l->n][k] = '\0';
        l->pos[l->n] = pos;
        l->n++;
    }
    return true;
}

static int index_of(struct listing *l, const char *name)
{
    for (int i = 0; i < l->n; i++)
        if (!strcmp(l->names[i], name))
            return i;
    return -1;
}

static void root_listing(void)
{
    struct file *f = filp_open("/proc", O_RDONLY | O_DIRECTORY, 0);
    CHECK(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    static struct listing l;
    l.ctx.actor = collect;
    l.ctx.pos = 0;
    l.n = 0;
    CHECK(iterate_dir(f, &l.ctx) == 0);
    fput(f);

    int dot = index_of(&l, "."), fs = index_of(&l, "fs"), bus = index_of(&l, "bus"),
        mounts = index_of(&l, "mounts"), self = index_of(&l, "self"), tself = index_of(&l, "thread-self"),
        init = index_of(&l, "1");
    CHECK(dot == 0 && index_of(&l, "..") == 1);
    // Entries by name length, then bytes; then the links and the processes.
    CHECK(fs > 1 && bus > fs && mounts > bus);
    CHECK(self > mounts && tself == self + 1 && init == tself + 1);
    CHECK(self >= 0 && l.pos[self] == 256 && init >= 0 && l.pos[init] == 258 + 1);
}

// ---- An entry removed while open ----

static int guard_releases;

static int guard_open(struct inode *inode, struct file *file) { return 0; }

static ssize_t guard_read_iter(struct kiocb *iocb, struct iov_iter *to) { return 0; }

static int guard_release(struct inode *inode, struct file *file)
{
    guard_releases++;
    return 0;
}

static const struct proc_ops guard_ops = {
    .proc_open = guard_open,
    .proc_read_iter = guard_read_iter,
    .proc_release = guard_release,
};

static void removal_while_open(void)
{
    CHECK(proc_create("selftest-guard", 0, nullptr, &guard_ops));
    struct file *f = filp_open("/proc/selftest-guard", O_RDONLY, 0);
    CHECK(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    char c;
    loff_t pos = 0;
    CHECK(kernel_read(f, &c, 1, &pos) == 0);
    remove_proc_entry("selftest-guard", nullptr);
    // Removal ran the release; the open file now only gets errors.
    CHECK(guard_releases == 1);
    CHECK(kernel_read(f, &c, 1, &pos) == -EIO);
    __fput_sync(f);
    CHECK(guard_releases == 1);
    f = filp_open("/proc/selftest-guard", O_RDONLY, 0);
    CHECK(IS_ERR(f) && PTR_ERR(f) == -ENOENT);
    if (!IS_ERR(f))
        fput(f);
}

static int __init procfs_selftest(void)
{
    if (!procfs_selftest_enabled)
        return 0;
    struct path root;
    get_fs_root(current->fs, &root);
    mount_on(&root, "proc", nullptr);
    mount_on(&root, "proc-hidden", "hidepid=invisible");
    path_put(&root);

    bad_options();
    root_listing();
    removal_while_open();

    if (failures)
        pr_err("procfs selftest: %d failures\n", failures);
    else
        pr_info("procfs selftest: passed\n");
    return 0;
}
late_initcall(procfs_selftest);
