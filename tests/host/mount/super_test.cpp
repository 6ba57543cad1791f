// Superblocks through a small test file-system type: creation and the
// born/dying/dead life cycle, sharing and exclusive creation, the cache
// shrinker's count, busy inodes at unmount, anonymous device numbers,
// freezing with two holders and reconfiguration.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/fs_context.h>
#include <norix/dcache.h>
#include <norix/kdev_t.h>
#include <norix/workqueue.h>
#include <norix/user_namespace.h>
#include "mount_env.h"
#include <string>

namespace {

int fills, kills;

int testfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
    fills++;
    struct inode *inode = new_inode(sb);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(inode);
    return sb->s_root ? 0 : -ENOMEM;
}

int testfs_get_tree_single(struct fs_context *fc) { return get_tree_single(fc, testfs_fill_super); }
int testfs_get_tree_nodev(struct fs_context *fc) { return get_tree_nodev(fc, testfs_fill_super); }

const struct fs_context_operations single_ops = { .get_tree = testfs_get_tree_single };
const struct fs_context_operations nodev_ops = { .get_tree = testfs_get_tree_nodev };

void testfs_kill_sb(struct super_block *sb)
{
    kills++;
    kill_anon_super(sb);
}

struct file_system_type single_type = {
    .name = "singlefs",
    .init_fs_context = [](struct fs_context *fc) {
        fc->ops = &single_ops;
        return 0;
    },
    .kill_sb = testfs_kill_sb,
    .fs_supers = LIST_HEAD_INIT(single_type.fs_supers),
};

struct file_system_type nodev_type = {
    .name = "nodevfs",
    .init_fs_context = [](struct fs_context *fc) {
        fc->ops = &nodev_ops;
        return 0;
    },
    .kill_sb = testfs_kill_sb,
    .fs_supers = LIST_HEAD_INIT(nodev_type.fs_supers),
};

// A born superblock with s_umount released, and its context's root.
struct super_block *get_super_of(struct file_system_type *type, struct fs_context **fcp = nullptr)
{
    struct fs_context *fc = fs_context_for_mount(type, 0);
    EXPECT_FALSE(IS_ERR(fc));
    EXPECT_EQ(vfs_get_tree(fc), 0);
    struct super_block *sb = fc->root->d_sb;
    up_write(&sb->s_umount);
    if (fcp)
        *fcp = fc;
    else
        put_fs_context(fc);
    return sb;
}

bool on_list(struct list_head *head, struct list_head *node)
{
    for (struct list_head *p = head->next; p != head; p = p->next)
        if (p == node)
            return true;
    return false;
}

struct SuperTest : ::testing::Test {
    void SetUp() override
    {
        fills = kills = 0;
        host_take_log();
    }
};

TEST_F(SuperTest, LifeCycleFromCreationToFreeing)
{
    struct fs_context *fc;
    struct super_block *sb = get_super_of(&nodev_type, &fc);
    EXPECT_EQ(fills, 1);
    EXPECT_TRUE(sb->s_flags & SB_BORN);
    EXPECT_TRUE(sb->s_flags & SB_ACTIVE);
    EXPECT_EQ(atomic_read(&sb->s_active), 1);
    EXPECT_EQ(sb->s_count, 1);
    EXPECT_STREQ(sb->s_id, "nodevfs");
    EXPECT_EQ(MAJOR(sb->s_dev), 0u);
    EXPECT_NE(MINOR(sb->s_dev), 0u);
    EXPECT_TRUE(on_list(&super_blocks, &sb->s_list));
    EXPECT_TRUE(on_list(&nodev_type.fs_supers, &sb->s_instances));
    EXPECT_EQ(sb->s_maxbytes, 0x7fffffff);
    EXPECT_EQ(sb->s_time_gran, 1000000000u);

    // A second active reference: dropping it leaves the superblock alone.
    atomic_inc(&sb->s_active);
    down_read(&sb->s_umount); // deactivate_super must not need the lock
    deactivate_super(sb);
    up_read(&sb->s_umount);
    EXPECT_EQ(atomic_read(&sb->s_active), 1);
    EXPECT_EQ(kills, 0);

    long live = host_live_allocs();
    put_fs_context(fc); // the context's root holds the last active reference
    EXPECT_EQ(kills, 1);
    EXPECT_FALSE(on_list(&nodev_type.fs_supers, &sb->s_instances));
    host_rcu_flush();
    flush_scheduled_work();
    EXPECT_LT(host_live_allocs(), live);
    EXPECT_EQ(host_take_log().find("Busy inodes"), std::string::npos);
}

TEST_F(SuperTest, SingleInstanceIsSharedAndExclusiveCreationRefused)
{
    struct fs_context *fc1, *fc2;
    struct super_block *sb1 = get_super_of(&single_type, &fc1);
    struct super_block *sb2 = get_super_of(&single_type, &fc2);
    EXPECT_EQ(sb1, sb2);
    EXPECT_EQ(fills, 1);
    EXPECT_EQ(atomic_read(&sb1->s_active), 2);

    struct fs_context *fc3 = fs_context_for_mount(&single_type, 0);
    struct fc_log *log = (struct fc_log *)kzalloc(sizeof(struct fc_log), GFP_KERNEL);
    refcount_set(&log->usage, 1);
    fc3->log.log = log;
    fc3->exclusive = true;
    EXPECT_EQ(vfs_get_tree(fc3), -EBUSY);
    ASSERT_EQ(log->head, 1);
    EXPECT_STREQ(log->buffer[0], "w singlefs: reusing existing filesystem not allowed\n");
    put_fs_context(fc3);

    put_fs_context(fc2);
    EXPECT_EQ(kills, 0);
    put_fs_context(fc1);
    EXPECT_EQ(kills, 1);

    // The dead instance is never found again: a new mount fills afresh.
    struct fs_context *fc4;
    struct super_block *sb4 = get_super_of(&single_type, &fc4);
    EXPECT_EQ(fills, 2);
    EXPECT_TRUE(sb4->s_flags & SB_BORN);
    put_fs_context(fc4);
    host_rcu_flush();
    flush_scheduled_work();
}

TEST_F(SuperTest, ForeignUserNamespaceRefusedWithoutUsernsMount)
{
    static struct user_namespace other_ns;
    struct fs_context *fc = fs_context_for_mount(&nodev_type, 0);
    struct user_namespace *saved = fc->user_ns;
    fc->user_ns = &other_ns;
    struct super_block *sb = sget_fc(fc, nullptr, set_anon_super_fc);
    EXPECT_EQ(PTR_ERR(sb), -EPERM);
    EXPECT_NE(host_take_log().find("VFS: Mounting from non-initial user namespace is not allowed"),
              std::string::npos);
    fc->user_ns = saved;
    put_fs_context(fc);
}

TEST_F(SuperTest, CacheCountFollowsBirthLruAndPressure)
{
    struct fs_context *fc;
    struct super_block *sb = get_super_of(&nodev_type, &fc);
    struct shrink_control sc = {};
    sc.gfp_mask = GFP_KERNEL;

    sb->s_flags &= ~SB_BORN;
    EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &sc), 0u);
    sb->s_flags |= SB_BORN;
    EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &sc), SHRINK_RESULT_EMPTY);

    // 250 unused negative dentries on the LRU.
    for (int i = 0; i < 250; i++) {
        std::string name = "n" + std::to_string(i);
        struct dentry *d = d_alloc_name(sb->s_root, name.c_str());
        d_add(d, nullptr);
        dput(d);
    }
    EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &sc), 250u);
    long saved = sysctl_vfs_cache_pressure;
    sysctl_vfs_cache_pressure = 50;
    EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &sc), 125u);
    sysctl_vfs_cache_pressure = saved;

    // A request that may not recurse into file systems is refused.
    sc.gfp_mask = GFP_NOFS;
    sc.nr_to_scan = 128;
    EXPECT_EQ(sb->s_shrink.scan_objects(&sb->s_shrink, &sc), SHRINK_RESULT_STOP);
    sc.gfp_mask = GFP_KERNEL;
    unsigned long freed = sb->s_shrink.scan_objects(&sb->s_shrink, &sc);
    EXPECT_LE(freed, 128u);
    EXPECT_EQ(sb->s_shrink.count_objects(&sb->s_shrink, &sc), 250u - freed);
    put_fs_context(fc);
    host_rcu_flush();
    flush_scheduled_work();
}

TEST_F(SuperTest, BusyInodesAreReportedAndPoisoned)
{
    struct fs_context *fc;
    struct super_block *sb = get_super_of(&nodev_type, &fc);
    struct inode *leak = new_inode(sb); // never put
    put_fs_context(fc);
    EXPECT_NE(host_take_log().find("VFS: Busy inodes after unmount of nodevfs (nodevfs)"), std::string::npos);
    EXPECT_EQ((unsigned long)leak->i_sb, 0xF5ul);
    EXPECT_EQ((unsigned long)leak->i_op, 0xF5ul);
    EXPECT_EQ((unsigned long)leak->i_mapping, 0xF5ul);
    free_inode_nonrcu(leak);
    host_rcu_flush();
    flush_scheduled_work();
}

TEST_F(SuperTest, AnonymousNumbersLowestFirstThenExhausted)
{
    dev_t a, b, c;
    ASSERT_EQ(get_anon_bdev(&a), 0);
    ASSERT_EQ(get_anon_bdev(&b), 0);
    EXPECT_EQ(MINOR(b), MINOR(a) + 1);
    free_anon_bdev(a);
    ASSERT_EQ(get_anon_bdev(&c), 0);
    EXPECT_EQ(c, a);
    free_anon_bdev(b);
    free_anon_bdev(c);

    std::vector<dev_t> all;
    dev_t d;
    while (get_anon_bdev(&d) == 0)
        all.push_back(d);
    EXPECT_EQ(all.size(), (size_t)MINORMASK);
    EXPECT_EQ(get_anon_bdev(&d), -EMFILE);
    for (dev_t x : all)
        free_anon_bdev(x);
}

TEST_F(SuperTest, FreezeHoldersShareOneFreeze)
{
    struct fs_context *fc;
    struct super_block *sb = get_super_of(&nodev_type, &fc);

    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
    EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
    EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), -EBUSY);
    EXPECT_EQ(atomic_read(&sb->s_active), 3);

    // A frozen superblock cannot be reconfigured.
    struct fs_context *rc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
    down_write(&sb->s_umount);
    EXPECT_EQ(reconfigure_super(rc), -EBUSY);
    up_write(&sb->s_umount);
    put_fs_context(rc);

    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_UNFROZEN);
    EXPECT_EQ(atomic_read(&sb->s_active), 1);

    // Writers get through again.
    sb_start_write(sb);
    sb_end_write(sb);
    put_fs_context(fc);
    host_rcu_flush();
    flush_scheduled_work();
}

TEST_F(SuperTest, ReconfigureChecksMaskAndSwitchesReadOnly)
{
    struct fs_context *fc;
    struct super_block *sb = get_super_of(&nodev_type, &fc);

    struct fs_context *rc = fs_context_for_reconfigure(sb->s_root, SB_NOSUID, SB_NOSUID);
    down_write(&sb->s_umount);
    EXPECT_EQ(reconfigure_super(rc), -EINVAL);
    up_write(&sb->s_umount);
    put_fs_context(rc);

    rc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
    down_write(&sb->s_umount);
    EXPECT_EQ(reconfigure_super(rc), 0);
    up_write(&sb->s_umount);
    put_fs_context(rc);
    EXPECT_TRUE(sb_rdonly(sb));

    // Freezing a read-only superblock goes straight to frozen.
    EXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    EXPECT_EQ(sb->s_writers.frozen, SB_FREEZE_COMPLETE);
    EXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);
    put_fs_context(fc);
    host_rcu_flush();
    flush_scheduled_work();
}

} // namespace
