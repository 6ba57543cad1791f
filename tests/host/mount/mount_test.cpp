// The mount tree on two ramfs instances: IDs, the hash and stacking,
// reference counts, attaching on a directory, busy, plain, lazy and
// expiring unmounts, deleted mount points and allocation failure.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/ramfs.h>
#include <norix/libfs.h>
#include <norix/workqueue.h>
#include <norix/sched.h>
#include <norix/nsproxy.h>
#include <norix/namei.h>
#include <norix/fs_struct.h>
#include <norix/mnt_idmapping.h>
#include "../../../fs/mount.h"
#include "mount_env.h"
#include <string>

namespace {

struct MountTest : ::testing::Test {
    struct vfsmount *root_mnt = nullptr;
    struct mnt_namespace *ns = nullptr;
    struct fs_struct fs = {};

    void SetUp() override
    {
        host_take_log();
        root_mnt = vfs_kern_mount(&ramfs_fs_type, 0, "root", nullptr);
        ASSERT_FALSE(IS_ERR(root_mnt));
        ns = alloc_mnt_ns(&init_user_ns, false);
        ASSERT_FALSE(IS_ERR(ns));
        struct mount *m = real_mount(root_mnt);
        ns->root = m;
        ns->mounts = 1;
        list_add(&m->mnt_list, &ns->list);
        m->mnt_ns = ns;
        current->nsproxy->mnt_ns = ns;
        spin_lock_init(&fs.lock);
        fs.root.mnt = root_mnt;
        fs.root.dentry = root_mnt->mnt_root;
        fs.pwd = fs.root;
        current->fs = &fs;
    }
    void TearDown() override
    {
        current->fs = nullptr;
        put_mnt_ns(ns);
        current->nsproxy->mnt_ns = nullptr;
        settle();
        spin_lock(&sb_lock);
        EXPECT_TRUE(list_empty(&ramfs_fs_type.fs_supers));
        spin_unlock(&sb_lock);
        EXPECT_EQ(host_take_log().find("Busy inodes"), std::string::npos);
    }
    // Runs the deferred teardowns (the delayed put list and RCU frees).
    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            host_rcu_flush();
            flush_scheduled_work();
        }
    }
    struct dentry *mkdir(struct dentry *parent, const char *name)
    {
        struct dentry *d = d_alloc_name(parent, name);
        struct inode *dir = d_inode(parent);
        EXPECT_EQ(dir->i_op->lookup(dir, d, 0), nullptr);
        EXPECT_EQ(dir->i_op->mkdir(&nop_mnt_idmap, dir, d, 0755), 0);
        return d;
    }
    struct vfsmount *attach(struct vfsmount *on, struct dentry *dir)
    {
        struct vfsmount *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "second", nullptr);
        EXPECT_FALSE(IS_ERR(mnt));
        struct path path = { on, dir };
        path_get(&path);
        struct mountpoint *mp = lock_mount(&path);
        EXPECT_FALSE(IS_ERR(mp));
        EXPECT_EQ(do_add_mount(real_mount(mnt), mp, &path, 0), 0);
        unlock_mount(mp);
        path_put(&path);
        return mnt;
    }
};

TEST_F(MountTest, AttachCrossAndUmount)
{
    struct dentry *dir = mkdir(root_mnt->mnt_root, "mnt");
    struct vfsmount *mnt = attach(root_mnt, dir);
    struct mount *m = real_mount(mnt);
    EXPECT_EQ(m->mnt_parent, real_mount(root_mnt));
    EXPECT_EQ(m->mnt_mountpoint, dir);
    EXPECT_EQ(m->mnt_ns, ns);
    EXPECT_EQ(ns->mounts, 2u);
    EXPECT_TRUE(d_mountpoint(dir));

    struct path where = { root_mnt, dir };
    rcu_read_lock();
    EXPECT_EQ(__lookup_mnt(root_mnt, dir), m);
    rcu_read_unlock();
    struct vfsmount *found = lookup_mnt(&where);
    EXPECT_EQ(found, mnt);
    EXPECT_TRUE(path_is_mountpoint(&where));

    // found is the caller's reference: a second user makes it busy.
    mntget(mnt);
    EXPECT_EQ(do_umount(m, 0), -EBUSY);
    EXPECT_FALSE(may_umount(mnt));
    mntput(mnt);
    EXPECT_TRUE(may_umount(mnt));
    EXPECT_EQ(do_umount(m, 0), 0);
    mntput(found);
    EXPECT_FALSE(d_mountpoint(dir));
    EXPECT_EQ(lookup_mnt(&where), nullptr);
    EXPECT_EQ(ns->mounts, 1u);
    settle();
    dput(dir);
}

// An internal clone is private, belongs to no namespace and is torn down
// by its last put itself, without the delayed list: its superblock loses
// the clone's active reference at once.
TEST_F(MountTest, InternalCloneIsTornDownByItsLastPut)
{
    struct dentry *dir = mkdir(root_mnt->mnt_root, "sub");
    struct path path = { root_mnt, dir };
    struct vfsmount *clone = mnt_clone_internal(&path);
    ASSERT_FALSE(IS_ERR(clone));
    EXPECT_TRUE(clone->mnt_flags & MNT_INTERNAL);
    EXPECT_EQ(clone->mnt_root, dir);
    EXPECT_EQ(clone->mnt_sb, root_mnt->mnt_sb);
    EXPECT_EQ(real_mount(clone)->mnt_ns, nullptr);
    int active = atomic_read(&root_mnt->mnt_sb->s_active);
    mntput(clone);
    EXPECT_EQ(atomic_read(&root_mnt->mnt_sb->s_active), active - 1);
    settle();
    dput(dir);
}

TEST_F(MountTest, StackedMountsHashTheNewestFirst)
{
    struct dentry *dir = mkdir(root_mnt->mnt_root, "stack");
    struct vfsmount *lower = attach(root_mnt, dir);
    // Mounting again on the same place goes on top of the stack.
    struct vfsmount *upper = attach(root_mnt, dir);
    EXPECT_EQ(real_mount(upper)->mnt_parent, real_mount(lower));
    EXPECT_EQ(upper->mnt_root == lower->mnt_root, false);
    rcu_read_lock();
    EXPECT_EQ(__lookup_mnt(lower, lower->mnt_root), real_mount(upper));
    rcu_read_unlock();

    // Detaching the lower one takes the whole stack.
    mntget(lower);
    EXPECT_EQ(do_umount(real_mount(lower), MNT_DETACH), 0);
    EXPECT_EQ(ns->mounts, 1u);
    mntput(lower);
    settle();
    dput(dir);
}

TEST_F(MountTest, LazyUmountWaitsForTheLastUser)
{
    struct dentry *dir = mkdir(root_mnt->mnt_root, "lazy");
    struct vfsmount *mnt = attach(root_mnt, dir);
    struct super_block *sb = mnt->mnt_sb;
    mntget(mnt); // the unmounting caller's
    mntget(mnt); // an open file's
    EXPECT_EQ(do_umount(real_mount(mnt), MNT_DETACH), 0);
    mntput(mnt);
    settle();
    EXPECT_FALSE(d_mountpoint(dir));
    EXPECT_EQ(atomic_read(&sb->s_active), 1); // still alive for the file
    mntput(mnt);
    settle();
    dput(dir);
}

TEST_F(MountTest, ExpireMarksThenUnmountsAndUseClearsTheMark)
{
    struct dentry *dir = mkdir(root_mnt->mnt_root, "exp");
    struct vfsmount *mnt = attach(root_mnt, dir);
    struct mount *m = real_mount(mnt);
    mntget(mnt);
    EXPECT_EQ(do_umount(m, MNT_EXPIRE | MNT_FORCE), -EINVAL);
    EXPECT_EQ(do_umount(m, MNT_EXPIRE), -EAGAIN);
    // A use in between clears the mark: the next expire only marks again.
    mntput(mntget(mnt));
    EXPECT_EQ(do_umount(m, MNT_EXPIRE), -EAGAIN);
    EXPECT_EQ(do_umount(m, MNT_EXPIRE), 0);
    mntput(mnt);
    settle();
    dput(dir);
}

TEST_F(MountTest, DeletingAMountPointDetachesItsMounts)
{
    struct dentry *dir = mkdir(root_mnt->mnt_root, "gone");
    struct vfsmount *mnt = attach(root_mnt, dir);
    (void)mnt;
    EXPECT_EQ(ns->mounts, 2u);
    detach_mounts(dir);
    EXPECT_EQ(ns->mounts, 1u);
    EXPECT_FALSE(d_mountpoint(dir));
    settle();
    dput(dir);
}

TEST_F(MountTest, NamespaceLimitRefusesFurtherMounts)
{
    unsigned int saved = sysctl_mount_max;
    sysctl_mount_max = 1;
    struct dentry *dir = mkdir(root_mnt->mnt_root, "full");
    struct vfsmount *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "x", nullptr);
    struct path path = { root_mnt, dir };
    path_get(&path);
    struct mountpoint *mp = lock_mount(&path);
    ASSERT_FALSE(IS_ERR(mp));
    EXPECT_EQ(do_add_mount(real_mount(mnt), mp, &path, 0), -ENOSPC);
    EXPECT_EQ(ns->pending_mounts, 0u);
    unlock_mount(mp);
    path_put(&path);
    mntput(mnt);
    sysctl_mount_max = saved;
    settle();
    dput(dir);
}

TEST(MountObjects, IdsAreLowestFirstAndNullIsTolerated)
{
    EXPECT_EQ(mntget(nullptr), nullptr);
    mntput(nullptr);
    kern_unmount((struct vfsmount *)ERR_PTR(-EINVAL));

    struct mount *a = alloc_vfsmnt("a");
    struct mount *b = alloc_vfsmnt("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->mnt_id, a->mnt_id + 1);
    EXPECT_EQ(mnt_get_count(a), 1);
    int id = a->mnt_id;
    mnt_free_id_for_test(a);
    free_vfsmnt(a);
    struct mount *c = alloc_vfsmnt(nullptr);
    EXPECT_EQ(c->mnt_id, id);
    mnt_free_id_for_test(b);
    mnt_free_id_for_test(c);
    free_vfsmnt(b);
    free_vfsmnt(c);
}

TEST(MountObjects, AllocationFailureLeavesNothingBehind)
{
    long live = host_live_allocs();
    for (long n = 0; n < 3; n++) {
        host_fail_alloc_after(n);
        struct mount *m = alloc_vfsmnt("name-to-copy");
        host_fail_alloc_after(-1);
        if (m) {
            mnt_free_id_for_test(m);
            free_vfsmnt(m);
        }
        EXPECT_EQ(host_live_allocs(), live) << n;
    }
    // A kernel mount whose superblock cannot be made.
    for (long n = 0; n < 12; n++) {
        host_fail_alloc_after(n);
        struct vfsmount *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "x", nullptr);
        host_fail_alloc_after(-1);
        if (!IS_ERR(mnt))
            mntput(mnt);
        for (int i = 0; i < 3; i++) {
            host_rcu_flush();
            flush_scheduled_work();
        }
        EXPECT_EQ(host_live_allocs(), live) << n;
    }
}

// A kernel user gets a place inside a private mount: the mount itself goes
// away, the caller keeps the dentry and an active, write-locked superblock.
TEST_F(MountTest, MountSubtreeKeepsOnlyTheSuperblock)
{
    struct vfsmount *mnt = vfs_kern_mount(&ramfs_fs_type, 0, "sub", nullptr);
    ASSERT_FALSE(IS_ERR(mnt));
    struct super_block *sb = mnt->mnt_sb;
    struct dentry *inner = mkdir(mnt->mnt_root, "inner");
    struct path where = { mnt, inner };
    mount_test_name("inner", &where);

    struct dentry *d = mount_subtree(mnt, "inner");
    mount_test_name("inner", nullptr);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(d, inner);
    EXPECT_FALSE(down_read_trylock(&sb->s_umount)); // held for writing
    up_write(&sb->s_umount);
    settle();
    // Only the caller's superblock reference is left.
    EXPECT_EQ(atomic_read(&sb->s_active), 1);
    dput(d);
    dput(inner);
    deactivate_super(sb);
    settle();

    // A failed lookup still consumes the mount.
    mnt = vfs_kern_mount(&ramfs_fs_type, 0, "sub", nullptr);
    ASSERT_FALSE(IS_ERR(mnt));
    EXPECT_EQ(PTR_ERR(mount_subtree(mnt, "missing")), -ENOENT);
    settle();
}

TEST(MountObjects, InternalMountIsTornDownByTheLastPut)
{
    struct vfsmount *mnt = kern_mount(&ramfs_fs_type);
    ASSERT_FALSE(IS_ERR(mnt));
    EXPECT_TRUE(mnt->mnt_flags & MNT_INTERNAL);
    EXPECT_EQ(real_mount(mnt)->mnt_ns, (struct mnt_namespace *)MNT_NS_INTERNAL);
    struct super_block *sb = mnt->mnt_sb;
    kern_unmount(mnt);
    // Torn down at once: the superblock was killed before the return.
    EXPECT_TRUE(sb->s_flags & SB_DEAD);
    host_rcu_flush();
    flush_scheduled_work();
}

} // namespace
