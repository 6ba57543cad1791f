// The inode cache: lookup-or-create, the LRU with its second chance,
// eviction, link counts and number allocation.
#include <gtest/gtest.h>
#include <host/layer.h>
#include "vfs_fixture.h"

namespace {

struct InodeTest : ::testing::Test {
    test_sb t;
    struct super_block *sb = &t.sb;
    void TearDown() override
    {
        t.sb.s_flags &= ~SB_ACTIVE;
        evict_inodes(sb);
        EXPECT_TRUE(list_empty(&sb->s_inodes));
        host_rcu_flush();
    }
};

TEST_F(InodeTest, IgetLockedCreatesOnceThenFinds)
{
    struct inode *a = iget_locked(sb, 42);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->i_state & I_NEW);
    EXPECT_EQ(a->i_ino, 42u);
    EXPECT_EQ(a->i_op, &empty_iops);
    a->i_mode = S_IFREG | 0644;
    unlock_new_inode(a);

    struct inode *b = iget_locked(sb, 42);
    EXPECT_EQ(a, b);
    EXPECT_EQ(atomic_read(&a->i_count), 2);
    EXPECT_FALSE(b->i_state & I_NEW);
    iput(b);
    EXPECT_EQ(ilookup(sb, 42), a);
    iput(a);

    // Another superblock's inode of the same number is another inode.
    test_sb other;
    struct inode *c = iget_locked(&other.sb, 42);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    clear_nlink(c);
    unlock_new_inode(c);
    iput(c); // no links: evicted at once
    EXPECT_TRUE(list_empty(&other.sb.s_inodes));
    EXPECT_EQ(atomic_long_read(&other.sb.s_remove_count), 0);

    iput(a);
}

TEST_F(InodeTest, LastPutCachesOnLruAndShrinkerGivesSecondChance)
{
    struct inode *inode = iget_locked(sb, 7);
    unlock_new_inode(inode);
    long unused = nr_unused_inodes_sum();
    iput(inode);
    EXPECT_EQ(nr_unused_inodes_sum(), unused + 1);
    EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 1u);

    // Used again while on the LRU, then put: referenced.
    EXPECT_EQ(ilookup(sb, 7), inode);
    iput(inode);
    EXPECT_TRUE(inode->i_state & I_REFERENCED);

    struct shrink_control sc = {};
    sc.nr_to_scan = 1;
    EXPECT_EQ(prune_icache_sb(sb, &sc), 0);
    EXPECT_FALSE(inode->i_state & I_REFERENCED);
    EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 1u);
    sc.nr_to_scan = 1;
    EXPECT_EQ(prune_icache_sb(sb, &sc), 1);
    EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 0u);
    EXPECT_EQ(nr_unused_inodes_sum(), unused);
    EXPECT_EQ(ilookup(sb, 7), nullptr);
}

TEST_F(InodeTest, InactiveSuperblockWritesBackAndEvicts)
{
    static int writes;
    writes = 0;
    t.ops.write_inode = [](struct inode *, struct writeback_control *) { return ++writes, 0; };
    struct inode *inode = iget_locked(sb, 9);
    unlock_new_inode(inode);
    mark_inode_dirty(inode);
    t.sb.s_flags &= ~SB_ACTIVE;
    iput(inode);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(ilookup(sb, 9), nullptr);
}

TEST_F(InodeTest, DirtyTimeIsWrittenBeforeTheFinalPut)
{
    static unsigned long seen;
    t.ops.dirty_inode = [](struct inode *inode, int flags) { seen = (unsigned long)flags; };
    struct inode *inode = iget_locked(sb, 10);
    unlock_new_inode(inode);
    inode->i_state |= I_DIRTY_TIME;
    iput(inode);
    // The file system learns that the timestamps ride on this write.
    EXPECT_EQ(seen, I_DIRTY_SYNC | I_DIRTY_TIME);
    EXPECT_TRUE(inode->i_state & I_DIRTY_SYNC);
    EXPECT_FALSE(inode->i_state & I_DIRTY_TIME);
    // Dirty: not on the LRU.
    EXPECT_EQ(list_lru_count(&sb->s_inode_lru), 0u);
}

TEST_F(InodeTest, InsertLockedWhileCreatingIsNotWaitedFor)
{
    struct inode *inode = new_inode(sb);
    inode->i_ino = 100;
    ASSERT_EQ(insert_inode_locked(inode), 0);
    EXPECT_TRUE(inode->i_state & I_CREATING);
    EXPECT_EQ(ilookup(sb, 100), nullptr);       // no sleep: -ESTALE becomes NULL
    EXPECT_EQ(iget_locked(sb, 100), nullptr);

    struct inode *dup = new_inode(sb);
    dup->i_ino = 100;
    EXPECT_EQ(insert_inode_locked(dup), -EBUSY);
    unlock_new_inode(inode);
    EXPECT_EQ(insert_inode_locked(dup), -EBUSY);
    clear_nlink(dup);
    iput(dup);

    // An inode being evicted is skipped.
    clear_nlink(inode);
    iput(inode);
    struct inode *fresh = new_inode(sb);
    fresh->i_ino = 100;
    EXPECT_EQ(insert_inode_locked(fresh), 0);
    unlock_new_inode(fresh);
    clear_nlink(fresh);
    iput(fresh);
}

TEST_F(InodeTest, Iget5WithKeyAndFailingSet)
{
    auto test = [](struct inode *inode, void *data) { return (int)(inode->i_private == data); };
    auto set = [](struct inode *inode, void *data) { inode->i_private = data; return 0; };
    auto failing_set = [](struct inode *, void *) { return -EINVAL; };
    int key;
    struct inode *a = iget5_locked(sb, 5, test, set, &key);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->i_private, &key);
    unlock_new_inode(a);
    EXPECT_EQ(iget5_locked(sb, 5, test, set, &key), a);
    iput(a);
    int other;
    EXPECT_EQ(iget5_locked(sb, 5, test, failing_set, &other), nullptr);
    EXPECT_EQ(ilookup5(sb, 5, test, &key), a);
    iput(a);
    clear_nlink(a);
    iput(a);
}

TEST_F(InodeTest, LinkCountsKeepTheRemoveCount)
{
    struct inode *inode = new_inode(sb);
    set_nlink(inode, 0);
    EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
    set_nlink(inode, 0);
    EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
    set_nlink(inode, 3);
    EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
    drop_nlink(inode);
    drop_nlink(inode);
    drop_nlink(inode);
    EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 1);
    unsigned long warns = host_warn_count();
    inode->i_state |= I_LINKABLE;
    inc_nlink(inode);
    EXPECT_EQ(host_warn_count(), warns);
    EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
    clear_nlink(inode);
    iput(inode);
    EXPECT_EQ(atomic_long_read(&sb->s_remove_count), 0);
}

TEST_F(InodeTest, IgrabRefusesAnInodeOnItsWayOut)
{
    struct inode *inode = new_inode(sb);
    inode->i_state |= I_WILL_FREE;
    EXPECT_EQ(igrab(inode), nullptr);
    inode->i_state &= ~I_WILL_FREE;
    EXPECT_EQ(igrab(inode), inode);
    iput(inode);
    inode_dio_wait(inode); // nothing in flight: returns at once
    clear_nlink(inode);
    iput(inode);
}

TEST(InodeNumbers, IuniqueAndGetNextIno)
{
    test_sb t;
    EXPECT_EQ(iunique(&t.sb, 100), 101u);
    struct inode *inode = new_inode(&t.sb);
    inode->i_ino = 102;
    insert_inode_hash(inode);
    EXPECT_EQ(iunique(&t.sb, 100), 103u);
    test_sb other;
    EXPECT_EQ(iunique(&other.sb, 103), 104u);

    unsigned int first = get_next_ino();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first % 1024, 1u); // a fresh batch B hands out B + 1
    EXPECT_EQ(get_next_ino(), first + 1);

    clear_nlink(inode);
    iput(inode);
    host_rcu_flush();
}

TEST(InodeSpecial, BogusModeLogsAndKeepsNoOpen)
{
    test_sb t;
    struct inode *inode = new_inode(&t.sb);
    inode->i_ino = 5;
    host_take_log();
    init_special_inode(inode, S_IFREG | 0644, 0);
    EXPECT_NE(host_take_log().find("init_special_inode: bogus i_mode (100644) for inode testfs:5"), std::string::npos);
    EXPECT_EQ(inode->i_fop, &no_open_fops);
    init_special_inode(inode, S_IFCHR | 0600, 0x0501);
    EXPECT_EQ(inode->i_rdev, 0x0501u);
    EXPECT_NE(inode->i_fop, &no_open_fops);
    clear_nlink(inode);
    iput(inode);
    host_rcu_flush();
}

} // namespace
