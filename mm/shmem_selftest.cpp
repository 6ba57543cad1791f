// The tmpfs boot self-check ("tmpfs_selftest" on the command line): private
// tmpfs instances mounted with options are filled to their limits, remounted,
// punched and sealed through the kernel's own file calls; bad options are
// refused with their messages. Prints "tmpfs selftest: passed" at the end.
#include <norix/shmem_fs.h>
#include <norix/memfd.h>
#include <norix/fs_context.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/fs_struct.h>
#include <norix/sched.h>
#include <norix/dcache.h>
#include <norix/file.h>
#include <norix/pagemap.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/err.h>
#include <norix/init.h>
#include <uapi/asm-generic/fcntl.h>

static bool tmpfs_selftest_enabled;
static int failures;

static int __init set_tmpfs_selftest(char *arg)
{
    tmpfs_selftest_enabled = true;
    return 1;
}
__setup("tmpfs_selftest", set_tmpfs_selftest);

#define CHECK(cond)                                                                                           \
    do {                                                                                                      \
        if (!(cond)) {                                                                                        \
            pr_err("tmpfs selftest: %s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                  \
            failures++;                                                                                       \
        }                                                                                                     \
    } while (0)

// Mount a private instance with a legacy option string (copied: parsing
// writes into it).
static struct vfsmount *mount_tmpfs(const char *options)
{
    char *data = options ? kstrdup(options, GFP_KERNEL) : nullptr;
    struct vfsmount *mnt = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", data);
    kfree(data);
    return mnt;
}

static int remount_tmpfs(struct vfsmount *mnt, const char *options)
{
    struct fs_context *fc = fs_context_for_reconfigure(mnt->mnt_root, 0, 0);
    if (IS_ERR(fc))
        return (int)PTR_ERR(fc);
    char *data = kstrdup(options, GFP_KERNEL);
    int err = parse_monolithic_mount_data(fc, data);
    if (!err)
        err = reconfigure_super(fc);
    kfree(data);
    put_fs_context(fc);
    return err;
}

static struct file *open_in(struct vfsmount *mnt, const char *name, int flags)
{
    struct path root = {mnt, mnt->mnt_root};
    return file_open_root(&root, name, flags, 0644);
}

static int create_file(struct vfsmount *mnt, const char *name)
{
    struct file *f = open_in(mnt, name, O_CREAT | O_RDWR);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    fput(f);
    return 0;
}

static void statfs_of(struct vfsmount *mnt, struct kstatfs *st)
{
    memset(st, 0, sizeof(*st));
    mnt->mnt_sb->s_op->statfs(mnt->mnt_root, st);
}

static struct dentry *lookup_in(struct vfsmount *mnt, const char *name)
{
    struct path root = {mnt, mnt->mnt_root}, path;
    if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path))
        return nullptr;
    (void)root;
    mntput(path.mnt);
    return path.dentry;
}

// A hard link made through the directory's operations.
static int link_in(struct vfsmount *mnt, const char *old_name, const char *new_name)
{
    struct dentry *old = lookup_in(mnt, old_name);
    if (!old)
        return -ENOENT;
    struct inode *dir = d_inode(mnt->mnt_root);
    struct dentry *d = d_alloc_name(mnt->mnt_root, new_name);
    inode_lock(dir);
    int err = dir->i_op->link(old, dir, d);
    inode_unlock(dir);
    if (!err)
        d_rehash(d);
    dput(d);
    dput(old);
    return err;
}

static void check_options(void)
{
    struct kstatfs st;
    unsigned long pages = totalram_pages();

    // size=50%: half of RAM, rounded up to whole pages.
    struct vfsmount *mnt = mount_tmpfs("size=50%,nr_inodes=100,mode=0700,uid=5");
    CHECK(!IS_ERR(mnt));
    if (!IS_ERR(mnt)) {
        statfs_of(mnt, &st);
        CHECK(st.f_type == TMPFS_MAGIC);
        CHECK(st.f_bsize == PAGE_SIZE);
        CHECK(st.f_blocks == (50ULL * PAGE_SIZE * pages / 100 + PAGE_SIZE - 1) / PAGE_SIZE);
        CHECK(st.f_files == 100 && st.f_ffree == 99);
        struct inode *root = d_inode(mnt->mnt_root);
        CHECK((root->i_mode & 07777) == 0700);
        CHECK(__kuid_val(root->i_uid) == 5);
        CHECK(root->i_ino == 1);
        mntput(mnt);
    }

    // The kernel-internal mount has no limits.
    statfs_of(shm_mnt, &st);
    CHECK(st.f_blocks == 0 && st.f_files == 0);

    // Refused options print their messages and mount nothing.
    static const char *const bad[] = {
        "nr_inodes=4194304", "huge=always", "mpol=default", "inode64", "size=16T", "size=1x", "nr_blocks=4G",
        "size=5000000000000000000%",
    };
    for (const char *opts : bad) {
        mnt = mount_tmpfs(opts);
        CHECK(IS_ERR(mnt) && PTR_ERR(mnt) == -EINVAL);
        if (!IS_ERR(mnt))
            mntput(mnt);
    }
    mnt = mount_tmpfs("nr_inodes=4194303,huge=never,inode32");
    CHECK(!IS_ERR(mnt));
    if (!IS_ERR(mnt))
        mntput(mnt);
    pr_info("tmpfs selftest: options done\n");
}

static void check_inode_limit(void)
{
    // nr_inodes=2: the root and one file; links pay like inodes.
    struct vfsmount *mnt = mount_tmpfs("nr_inodes=2");
    CHECK(!IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    CHECK(create_file(mnt, "a") == 0);
    CHECK(create_file(mnt, "b") == -ENOSPC);
    CHECK(link_in(mnt, "a", "l") == -ENOSPC);

    // Remount refusals leave the limits as they were.
    struct kstatfs st;
    CHECK(remount_tmpfs(mnt, "nr_inodes=1") == -EINVAL);
    CHECK(remount_tmpfs(mnt, "size=1M") == 0);
    statfs_of(mnt, &st);
    CHECK(st.f_files == 2 && st.f_blocks == 256);
    CHECK(remount_tmpfs(mnt, "nr_inodes=3") == 0);
    CHECK(link_in(mnt, "a", "l") == 0);
    statfs_of(mnt, &st);
    CHECK(st.f_files == 3 && st.f_ffree == 0);
    mntput(mnt);

    // An unlimited mount cannot be limited afterwards.
    mnt = mount_tmpfs("size=0,nr_inodes=0");
    CHECK(!IS_ERR(mnt));
    if (!IS_ERR(mnt)) {
        statfs_of(mnt, &st);
        CHECK(st.f_blocks == 0 && st.f_files == 0);
        CHECK(remount_tmpfs(mnt, "size=1M") == -EINVAL);
        CHECK(remount_tmpfs(mnt, "size=0") == 0);
        mntput(mnt);
    }
    pr_info("tmpfs selftest: inode limits done\n");
}

static void check_block_limit(void)
{
    static char page[PAGE_SIZE];
    struct vfsmount *mnt = mount_tmpfs("size=16k");
    CHECK(!IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct file *f = open_in(mnt, "f", O_CREAT | O_RDWR);
    CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) {
        loff_t pos = 0;
        memset(page, 'x', sizeof(page));
        for (int i = 0; i < 4; i++)
            CHECK(kernel_write(f, page, PAGE_SIZE, &pos) == PAGE_SIZE);
        CHECK(kernel_write(f, page, PAGE_SIZE, &pos) == -ENOSPC);
        struct kstatfs st;
        statfs_of(mnt, &st);
        CHECK(st.f_bfree == 0);

        // A shrink below the pages in use is refused.
        CHECK(remount_tmpfs(mnt, "size=8k") == -EINVAL);
        // Punching a hole gives its pages back; the hole reads as zeros.
        CHECK(f->f_op->fallocate(f, 0x1 | 0x2, PAGE_SIZE, 2 * PAGE_SIZE) == 0);
        statfs_of(mnt, &st);
        CHECK(st.f_bfree == 2);
        pos = PAGE_SIZE + 100;
        char small[8];
        CHECK(kernel_read(f, small, sizeof(small), &pos) == sizeof(small));
        CHECK(!memcmp(small, "\0\0\0\0\0\0\0\0", 8));
        CHECK(i_size_read(file_inode(f)) == 4 * PAGE_SIZE);
        // fallocate beyond the space left, and beyond the whole size.
        CHECK(f->f_op->fallocate(f, 0, 4 * PAGE_SIZE, 3 * PAGE_SIZE) == -ENOSPC);
        CHECK(f->f_op->fallocate(f, 0, 0, 5 * PAGE_SIZE) == -ENOSPC);
        CHECK(i_size_read(file_inode(f)) == 4 * PAGE_SIZE);
        statfs_of(mnt, &st);
        CHECK(st.f_bfree == 2); // the failed fallocate left nothing behind
        CHECK(f->f_op->fallocate(f, 0, 4 * PAGE_SIZE, 2 * PAGE_SIZE) == 0);
        CHECK(i_size_read(file_inode(f)) == 6 * PAGE_SIZE);
        fput(f);
    }
    mntput(mnt);
    pr_info("tmpfs selftest: block limits done\n");
}

static void check_holes_and_links(void)
{
    struct vfsmount *mnt = mount_tmpfs(nullptr);
    CHECK(!IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct file *f = open_in(mnt, "sparse", O_CREAT | O_RDWR);
    CHECK(!IS_ERR(f));
    if (!IS_ERR(f)) {
        char buf[16];
        loff_t pos = 3 * PAGE_SIZE + 10;
        CHECK(kernel_write(f, "end", 3, &pos) == 3);
        pos = 0;
        memset(buf, 1, sizeof(buf));
        CHECK(kernel_read(f, buf, sizeof(buf), &pos) == sizeof(buf));
        CHECK(buf[0] == 0 && buf[15] == 0);
        // Holes are not allocated.
        CHECK(SHMEM_I(file_inode(f))->alloced == 1);
        pos = 3 * PAGE_SIZE + 13;
        CHECK(kernel_read(f, buf, sizeof(buf), &pos) == 0);
        CHECK(f->f_op->llseek(f, 0, SEEK_DATA) == 3 * PAGE_SIZE);
        CHECK(f->f_op->llseek(f, 3 * PAGE_SIZE + 12, SEEK_HOLE) == 3 * PAGE_SIZE + 13);
        CHECK(f->f_op->llseek(f, -1, SEEK_DATA) == -ENXIO);
        fput(f);
    }

    // Symlink targets: 127 characters stay in memory, 128 take a page.
    char *target = (char *)kmalloc(PAGE_SIZE + 1, GFP_KERNEL);
    struct inode *dir = d_inode(mnt->mnt_root);
    static const struct {
        const char *name;
        size_t len;
        int err;
        bool in_page;
    } links[] = {{"s127", 127, 0, false}, {"s128", 128, 0, true}, {"s4096", 4096, -ENAMETOOLONG, false}};
    for (const auto &l : links) {
        memset(target, 'a', l.len);
        target[l.len] = '\0';
        struct dentry *d = d_alloc_name(mnt->mnt_root, l.name);
        inode_lock(dir);
        int err = dir->i_op->symlink(&nop_mnt_idmap, dir, d, target);
        inode_unlock(dir);
        CHECK(err == l.err);
        if (!err) {
            d_rehash(d);
            struct inode *inode = d_inode(d);
            CHECK(inode->i_size == (loff_t)l.len);
            CHECK((inode->i_mapping->nrpages == 1) == l.in_page);
            DEFINE_DELAYED_CALL(done);
            const char *got = inode->i_op->get_link(d, inode, &done);
            CHECK(!IS_ERR(got) && strlen(got) == l.len);
            do_delayed_call(&done);
        }
        dput(d);
    }
    kfree(target);
    CHECK(dir->i_size == 40 + 3 * 20);
    mntput(mnt);
    pr_info("tmpfs selftest: holes and links done\n");
}

static void check_seals(void)
{
    struct file *f = shmem_file_setup("memfd:selftest", 0, VM_NORESERVE);
    CHECK(!IS_ERR(f));
    if (IS_ERR(f))
        return;
    // Ordinary tmpfs files carry the seal of seals.
    CHECK(memfd_fcntl(f, F_GET_SEALS, 0) == F_SEAL_SEAL);
    CHECK(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE) == -EPERM);
    SHMEM_I(file_inode(f))->seals &= ~F_SEAL_SEAL;

    loff_t pos = 0;
    CHECK(kernel_write(f, "data", 4, &pos) == 4);
    CHECK(memfd_fcntl(f, F_ADD_SEALS, 0x40) == -EINVAL);
    CHECK(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK) == 0);
    pos = 0;
    CHECK(kernel_write(f, "more", 4, &pos) == -EPERM);
    CHECK(f->f_op->fallocate(f, 0x1 | 0x2, 0, 4) == -EPERM);
    // The exec seal on an executable file brings the write seals along.
    CHECK(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_EXEC) == 0);
    CHECK(memfd_fcntl(f, F_GET_SEALS, 0) == (F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE |
                                             F_SEAL_EXEC));
    CHECK(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_SEAL) == 0);
    CHECK(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_GROW) == -EPERM);
    CHECK(memfd_fcntl(f, 1, 0) == -EINVAL);
    fput(f);
    pr_info("tmpfs selftest: seals done\n");
}

static int __init tmpfs_selftest(void)
{
    if (!tmpfs_selftest_enabled)
        return 0;
    CHECK(!IS_ERR(shm_mnt));
    CHECK(!strcmp(current->fs->root.mnt->mnt_sb->s_type->name, "rootfs"));
    CHECK(current->fs->root.mnt->mnt_sb->s_magic == TMPFS_MAGIC);
    check_options();
    check_inode_limit();
    check_block_limit();
    check_holes_and_links();
    check_seals();
    if (failures)
        pr_err("tmpfs selftest: %d failures\n", failures);
    else
        pr_info("tmpfs selftest: passed\n");
    return 0;
}
late_initcall(tmpfs_selftest);
