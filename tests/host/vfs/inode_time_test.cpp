// Inode timestamps and locking two inodes.
#include <gtest/gtest.h>
#include <host/layer.h>
#include "vfs_fixture.h"

namespace {

struct InodeTimeTest : ::testing::Test {
    test_sb t;
    struct inode *inode = nullptr;
    void SetUp() override
    {
        t.sb.s_time_min = 0;
        t.sb.s_time_max = 0x7fffffff;
        t.sb.s_time_gran = 1;
        inode = new_inode(&t.sb);
        inode->i_mode = S_IFREG | 0644;
    }
    void TearDown() override
    {
        clear_nlink(inode);
        iput(inode);
        host_rcu_flush();
    }
};

TEST_F(InodeTimeTest, TruncateByGranularityAndRange)
{
    struct {
        unsigned gran;
        long nsec_in, nsec_out;
        bool warns;
    } cases[] = {
        {1000, 234567891, 234567000, false},
        {1000000000, 234567891, 0, false},
        {1, 234567891, 234567891, false},
        {0, 234567891, 234567891, true},
    };
    for (auto &c : cases) {
        t.sb.s_time_gran = c.gran;
        unsigned long warns = host_warn_count();
        struct timespec64 ts = {1, c.nsec_in};
        struct timespec64 r = timestamp_truncate(ts, inode);
        EXPECT_EQ(r.tv_nsec, c.nsec_out) << c.gran;
        EXPECT_EQ(host_warn_count() - warns, c.warns ? 1u : 0u);
    }
    t.sb.s_time_gran = 1;
    struct timespec64 big = {(time64_t)1 << 40, 5};
    struct timespec64 r = timestamp_truncate(big, inode);
    EXPECT_EQ(r.tv_sec, 0x7fffffff);
    EXPECT_EQ(r.tv_nsec, 0);
}

TEST_F(InodeTimeTest, UpdatesReportWhatChangedAndDirtyTheInode)
{
    inode->i_mtime = {1, 0};
    inode->__i_ctime = {1, 0};
    inode->i_atime = {1, 0};
    EXPECT_EQ(inode_needs_update_time(inode), S_MTIME | S_CTIME);
    EXPECT_EQ(generic_update_time(inode, S_MTIME | S_CTIME), S_MTIME | S_CTIME);
    EXPECT_TRUE(inode->i_state & I_DIRTY_SYNC);
    EXPECT_EQ(inode_needs_update_time(inode) & S_MTIME, 0);

    inode->i_state = 0;
    t.sb.s_flags |= SB_LAZYTIME;
    vfs_test_now++;
    EXPECT_EQ(generic_update_time(inode, S_ATIME), S_ATIME);
    EXPECT_TRUE(inode->i_state & I_DIRTY_TIME);
    EXPECT_EQ(generic_update_time(inode, S_ATIME), 0); // same tick: nothing to write

    inode->i_flags |= S_NOCMTIME;
    EXPECT_EQ(inode_needs_update_time(inode), 0);
}

TEST_F(InodeTimeTest, LockTwoInodesOrdersByKindThenAddress)
{
    struct inode *dir = new_inode(&t.sb);
    dir->i_mode = S_IFDIR | 0755;
    lock_two_inodes(inode, dir, 0, 1);
    EXPECT_TRUE(rwsem_is_locked(&dir->i_rwsem));
    EXPECT_TRUE(rwsem_is_locked(&inode->i_rwsem));
    up_write(&inode->i_rwsem);
    up_write(&dir->i_rwsem);

    lock_two_nondirectories(inode, inode); // once only
    unlock_two_nondirectories(inode, inode);
    EXPECT_FALSE(rwsem_is_locked(&inode->i_rwsem));
    clear_nlink(dir);
    iput(dir);
}

} // namespace
