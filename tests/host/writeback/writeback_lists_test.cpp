// The dirty state of inodes and the lists of their writeback context:
// first dirtying queues by age, later ones only add bits, timestamp-only
// inodes wait apart, and unhashed inodes are never queued.
#include <gtest/gtest.h>
#include <norix/fs.h>
#include <norix/writeback.h>
#include <norix/jiffies.h>

// These inodes have no pages to write.
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend) { return 0; }

namespace {

struct WritebackLists : ::testing::Test {
    struct super_block sb{};
    struct super_operations ops{};
    struct hlist_node hashed_marker{};
    static unsigned long dirty_inode_flags;

    void SetUp() override
    {
        ops.dirty_inode = [](struct inode *, int flags) { dirty_inode_flags = (unsigned long)flags; };
        sb.s_op = &ops;
        dirty_inode_flags = 0;
    }
    void init(struct inode *inode, bool hashed = true)
    {
        inode->i_sb = &sb;
        inode->i_mode = S_IFREG;
        spin_lock_init(&inode->i_lock);
        INIT_LIST_HEAD(&inode->i_io_list);
        if (hashed)
            inode->i_hash.pprev = &hashed_marker.next;
    }
    static struct bdi_writeback *wb() { return &inode_to_bdi(nullptr)->wb; }
    static bool on(struct list_head *list, struct inode *inode)
    {
        struct inode *i;
        list_for_each_entry(i, list, i_io_list) if (i == inode) return true;
        return false;
    }
};
unsigned long WritebackLists::dirty_inode_flags;

TEST_F(WritebackLists, FirstDirtyingQueuesByAge)
{
    struct inode a{}, b{};
    init(&a);
    init(&b);
    jiffies = 1000;
    __mark_inode_dirty(&a, I_DIRTY_PAGES);
    jiffies = 1005;
    __mark_inode_dirty(&b, I_DIRTY_PAGES);
    __mark_inode_dirty(&a, I_DIRTY_PAGES | I_DIRTY_SYNC); // already queued: keeps its place and age
    EXPECT_EQ(a.dirtied_when, 1000u);
    EXPECT_EQ(a.i_state & I_DIRTY, I_DIRTY_PAGES | I_DIRTY_SYNC);
    EXPECT_EQ(list_first_entry(&wb()->b_dirty, struct inode, i_io_list), &b); // youngest at the head
    EXPECT_EQ(list_last_entry(&wb()->b_dirty, struct inode, i_io_list), &a);
    EXPECT_TRUE(test_bit(WB_has_dirty_io, &wb()->state));

    inode_io_list_del(&a);
    inode_io_list_del(&b);
    EXPECT_TRUE(list_empty(&wb()->b_dirty));
    EXPECT_FALSE(test_bit(WB_has_dirty_io, &wb()->state));
}

TEST_F(WritebackLists, TimestampsRideOnAMetadataWrite)
{
    struct inode a{};
    init(&a);
    jiffies = 2000;
    __mark_inode_dirty(&a, I_DIRTY_TIME);
    EXPECT_TRUE(on(&wb()->b_dirty_time, &a));
    EXPECT_EQ(a.dirtied_time_when, 2000u);
    EXPECT_FALSE(test_bit(WB_has_dirty_io, &wb()->state)); // not dirty I/O

    jiffies = 2010;
    __mark_inode_dirty(&a, I_DIRTY_SYNC);
    EXPECT_EQ(dirty_inode_flags, I_DIRTY_SYNC | I_DIRTY_TIME);
    EXPECT_FALSE(a.i_state & I_DIRTY_TIME);
    EXPECT_TRUE(on(&wb()->b_dirty, &a));
    EXPECT_EQ(a.dirtied_when, 2010u);
    inode_io_list_del(&a);
}

TEST_F(WritebackLists, UnhashedOrFlusherOwnedInodesStayPut)
{
    struct inode a{}, b{};
    init(&a, false);
    init(&b);
    __mark_inode_dirty(&a, I_DIRTY_PAGES);
    EXPECT_TRUE(a.i_state & I_DIRTY_PAGES);
    EXPECT_TRUE(list_empty(&a.i_io_list));

    b.i_state = I_FLUSH_QUEUED;
    __mark_inode_dirty(&b, I_DIRTY_PAGES);
    EXPECT_TRUE(list_empty(&b.i_io_list));
}

TEST_F(WritebackLists, RedirtyKeepsTheHeadYoungest)
{
    struct inode a{}, b{};
    init(&a);
    init(&b);
    jiffies = 3000;
    __mark_inode_dirty(&a, I_DIRTY_PAGES);
    b.dirtied_when = 2500; // older than the head
    jiffies = 3100;
    spin_lock(&wb()->list_lock);
    spin_lock(&b.i_lock);
    redirty_tail_locked(&b, wb());
    spin_unlock(&b.i_lock);
    spin_unlock(&wb()->list_lock);
    EXPECT_EQ(b.dirtied_when, 3100u);
    EXPECT_EQ(list_first_entry(&wb()->b_dirty, struct inode, i_io_list), &b);
    inode_io_list_del(&a);
    inode_io_list_del(&b);
}

} // namespace
