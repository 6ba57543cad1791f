// The flusher's choice of inodes: expired inodes leave b_dirty oldest
// first (and future-dated ones count as expired), inodes of one file
// system end up together on b_io, a periodic pass writes only what is
// older than the expiry interval, and each written inode goes back where
// what is left of it belongs.
#include <gtest/gtest.h>
#include <norix/fs.h>
#include <norix/writeback.h>
#include <norix/vmstat.h>
#include <norix/pagemap.h>
#include <norix/workqueue.h>
#include <norix/jiffies.h>
#include <algorithm>
#include <map>
#include <vector>

// ---- what the flusher calls around it, played by the test ----

atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
struct workqueue_struct *bdi_wq;
unsigned int dirty_writeback_interval = 500;
unsigned int dirty_expire_interval = 3000;

// Pages each inode still has dirty; writepages writes up to the budget.
static std::map<struct inode *, long> dirty_pages;
static std::vector<struct inode *> written;

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    struct inode *inode = mapping->host;
    written.push_back(inode);
    long n = std::min(dirty_pages[inode], wbc->nr_to_write);
    dirty_pages[inode] -= n;
    wbc->nr_to_write -= n;
    if (!dirty_pages[inode])
        xa_clear_mark(&mapping->i_pages, 0, PAGECACHE_TAG_DIRTY);
    return 0;
}
int filemap_fdatawait_range(struct address_space *, loff_t, loff_t) { return 0; }
bool mapping_can_writeback(struct address_space *) { return true; }
void global_dirty_limits(unsigned long *bg, unsigned long *dirty)
{
    *bg = 5000;
    *dirty = 10000;
}
long get_nr_dirty_inodes(void) { return 0; }
bool wb_over_bg_thresh(struct bdi_writeback *) { return false; }
long wb_split_bdi_pages(struct bdi_writeback *, long nr_pages) { return nr_pages; }
bool super_trylock_shared(struct super_block *sb) { return down_read_trylock(&sb->s_umount); }
void inode_add_lru(struct inode *) {}
bool is_bad_inode(struct inode *) { return false; }
const char *bdi_dev_name(struct backing_dev_info *) { return "254:0"; }
void set_worker_desc(const char *, ...) {}
bool current_is_workqueue_rescuer(void) { return false; }
// No flusher worker runs here: the test drives the writeback loop itself.
bool mod_delayed_work_on(int, struct workqueue_struct *, struct delayed_work *, unsigned long) { return false; }

namespace {

struct Flusher : ::testing::Test {
    struct super_block sb1{}, sb2{};
    struct super_operations ops{};
    struct hlist_node hashed{};
    struct inode inodes[6]{};

    void SetUp() override
    {
        for (auto *sb : {&sb1, &sb2}) {
            sb->s_op = &ops;
            init_rwsem(&sb->s_umount);
        }
        dirty_pages.clear();
        written.clear();
        INIT_LIST_HEAD(&wb()->work_list);
        for (auto &i : inodes)
            init(&i, &sb1);
    }
    void TearDown() override
    {
        for (auto &i : inodes)
            inode_io_list_del(&i);
    }
    void init(struct inode *inode, struct super_block *sb)
    {
        *inode = {};
        inode->i_sb = sb;
        inode->i_mode = S_IFREG;
        spin_lock_init(&inode->i_lock);
        INIT_LIST_HEAD(&inode->i_io_list);
        INIT_LIST_HEAD(&inode->i_wb_list);
        inode->i_hash.pprev = &hashed.next;
        inode->i_mapping = &inode->i_data;
        inode->i_data.host = inode;
        xa_init(&inode->i_data.i_pages);
        atomic_set(&inode->i_count, 1);
    }
    // Dirty pages at time t (the mapping's tag stands for them).
    void dirty(struct inode *inode, unsigned long t, long pages)
    {
        jiffies = t;
        dirty_pages[inode] = pages;
        xa_store(&inode->i_data.i_pages, 0, xa_mk_value(0), GFP_KERNEL);
        xa_set_mark(&inode->i_data.i_pages, 0, PAGECACHE_TAG_DIRTY);
        __mark_inode_dirty(inode, I_DIRTY_PAGES);
    }
    static struct bdi_writeback *wb() { return &inode_to_bdi(nullptr)->wb; }
    static std::vector<struct inode *> tail_first(struct list_head *list)
    {
        std::vector<struct inode *> v;
        struct inode *i;
        list_for_each_entry_reverse(i, list, i_io_list) v.push_back(i);
        return v;
    }
};

TEST_F(Flusher, ExpiredInodesMoveOldestFirst)
{
    dirty(&inodes[0], 1000, 1);
    dirty(&inodes[1], 1100, 1);
    dirty(&inodes[2], 1200, 1);
    dirty(&inodes[3], 900000, 1); // ahead of now after the clock is set back
    jiffies = 1300;

    LIST_HEAD(io);
    spin_lock(&wb()->list_lock);
    int moved = move_expired_inodes(&wb()->b_dirty, &io, 1100);
    spin_unlock(&wb()->list_lock);

    EXPECT_EQ(moved, 2);
    EXPECT_EQ(tail_first(&io), (std::vector<struct inode *>{&inodes[0], &inodes[1]}));
    EXPECT_TRUE(inodes[0].i_state & I_FLUSH_QUEUED);
    EXPECT_FALSE(inodes[2].i_state & I_FLUSH_QUEUED);

    // The scan stops at the first young inode from the tail: the future
    // one sits behind it. Once the young one is gone it counts as expired.
    spin_lock(&wb()->list_lock);
    list_splice_init(&io, &wb()->b_io);
    EXPECT_EQ(move_expired_inodes(&wb()->b_dirty, &io, 1300), 2);
    spin_unlock(&wb()->list_lock);
    EXPECT_EQ(tail_first(&io), (std::vector<struct inode *>{&inodes[2], &inodes[3]}));
    spin_lock(&wb()->list_lock);
    list_splice_init(&io, &wb()->b_io);
    spin_unlock(&wb()->list_lock);
}

TEST_F(Flusher, InodesOfOneFileSystemEndUpTogether)
{
    init(&inodes[1], &sb2);
    init(&inodes[3], &sb2);
    for (int i = 0; i < 4; i++)
        dirty(&inodes[i], 1000 + 10 * (unsigned long)i, 1);
    jiffies = 2000;

    LIST_HEAD(io);
    spin_lock(&wb()->list_lock);
    EXPECT_EQ(move_expired_inodes(&wb()->b_dirty, &io, 2000), 4);
    spin_unlock(&wb()->list_lock);
    // The oldest inode's file system first, each group oldest first.
    EXPECT_EQ(tail_first(&io), (std::vector<struct inode *>{&inodes[0], &inodes[2], &inodes[1], &inodes[3]}));
    spin_lock(&wb()->list_lock);
    list_splice_init(&io, &wb()->b_io);
    spin_unlock(&wb()->list_lock);
}

TEST_F(Flusher, PeriodicPassWritesOnlyOldDataAndRequeues)
{
    // Expiry 3000 cs: what was dirtied more than 30 s ago is old.
    const unsigned long now = 1000000, expire = 30 * HZ;
    dirty(&inodes[0], now - expire - 20, 2);   // old, small: written clean
    dirty(&inodes[1], now - expire - 10, 5000); // old, larger than one chunk
    dirty(&inodes[2], now - expire + 10, 1);   // young: left alone
    jiffies = now;

    struct wb_writeback_work work = {};
    work.nr_pages = 10000;
    work.sync_mode = WB_SYNC_NONE;
    work.for_kupdate = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_PERIODIC;
    wb_writeback(wb(), &work);

    EXPECT_EQ(dirty_pages[&inodes[0]], 0);
    EXPECT_EQ(dirty_pages[&inodes[2]], 1);
    EXPECT_TRUE(list_empty(&inodes[0].i_io_list)); // clean: off the lists
    EXPECT_FALSE(inodes[0].i_state & (I_DIRTY | I_SYNC | I_FLUSH_QUEUED));
    EXPECT_TRUE(inodes[2].i_state & I_DIRTY_PAGES);
    EXPECT_EQ(inodes[2].dirtied_when, now - expire + 10);
    // The big one went in chunks: min(bandwidth / 2, dirty limit / 8)
    // = 1250 pages, plus 1024, rounded down to a multiple of 1024.
    EXPECT_EQ(dirty_pages[&inodes[1]], 0);
    EXPECT_EQ(std::count(written.begin(), written.end(), &inodes[1]), 3); // 2048 + 2048 + 904
    EXPECT_EQ(std::count(written.begin(), written.end(), &inodes[2]), 0);
}

TEST_F(Flusher, RequeueByWhatIsLeft)
{
    struct writeback_control wbc = {};
    struct inode *in = &inodes[0];
    dirty(&inodes[1], 500, 1); // b_dirty's head is younger than what follows
    jiffies = 1000;

    struct {
        unsigned long state;
        bool tagged_dirty;
        long nr_to_write;
        long skipped;
        struct list_head *expect; // null: off the lists
    } cases[] = {
        {I_DIRTY_PAGES, true, 0, 0, &wb()->b_more_io}, // chunk used up: next in line
        {I_DIRTY_PAGES, true, 10, 0, &wb()->b_dirty},  // stopped early: later
        {I_DIRTY_SYNC, false, 10, 0, &wb()->b_dirty},  // metadata dirtied meanwhile
        {I_DIRTY_TIME, false, 10, 0, &wb()->b_dirty_time},
        {0, false, 10, 0, nullptr},
        {0, false, 10, 1, nullptr},                    // skipped but clean
        {I_DIRTY_SYNC, false, 10, 1, &wb()->b_dirty},  // skipped and dirty
    };
    for (auto &c : cases) {
        xa_store(&in->i_data.i_pages, 0, xa_mk_value(0), GFP_KERNEL);
        if (c.tagged_dirty)
            xa_set_mark(&in->i_data.i_pages, 0, PAGECACHE_TAG_DIRTY);
        else
            xa_clear_mark(&in->i_data.i_pages, 0, PAGECACHE_TAG_DIRTY);
        spin_lock(&wb()->list_lock);
        spin_lock(&in->i_lock);
        list_move(&in->i_io_list, &wb()->b_io);
        in->i_state = c.state | I_FLUSH_QUEUED;
        wbc.nr_to_write = c.nr_to_write;
        wbc.pages_skipped = c.skipped;
        requeue_inode(in, wb(), &wbc);
        spin_unlock(&in->i_lock);
        spin_unlock(&wb()->list_lock);
        if (c.expect) {
            EXPECT_EQ(list_first_entry(c.expect, struct inode, i_io_list), in) << c.state;
        } else {
            EXPECT_TRUE(list_empty(&in->i_io_list)) << c.state;
        }
        EXPECT_FALSE(c.expect != &wb()->b_more_io && (in->i_state & I_FLUSH_QUEUED)) << c.state;
    }
}

} // namespace
