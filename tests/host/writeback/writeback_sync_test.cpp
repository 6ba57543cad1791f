// The sync calls over a recording file system: sync_filesystem's order and
// its stop at the first error, sync's silence about errors, syncfs
// reporting a writeback error of the file system once per open file,
// fsync's timestamp rule, and sync_file_range's checks and modes.
#include <gtest/gtest.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/writeback.h>
#include <norix/syscalls.h>
#include <norix/errseq.h>
#include <string>
#include <vector>

int sync_filesystem(struct super_block *sb);

// ---- a recording world ----

static std::vector<std::string> calls;
static int sync_fs_error;
static struct super_block *the_sb;
static struct file *files[4];

void writeback_inodes_sb(struct super_block *, enum wb_reason) { calls.push_back("writeback_inodes_sb"); }
void sync_inodes_sb(struct super_block *) { calls.push_back("sync_inodes_sb"); }
void wakeup_flusher_threads(enum wb_reason) { calls.push_back("wakeup_flusher_threads"); }
int sync_blockdev_nowait(struct block_device *)
{
    calls.push_back("sync_blockdev_nowait");
    return 0;
}
int sync_blockdev(struct block_device *)
{
    calls.push_back("sync_blockdev");
    return 0;
}
void sync_bdevs(bool wait) { calls.push_back(wait ? "sync_bdevs wait" : "sync_bdevs"); }
void laptop_sync_completion(void) {}
int laptop_mode;
void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
    down_read(&the_sb->s_umount);
    f(the_sb, arg);
    up_read(&the_sb->s_umount);
}
unsigned long __fdget(unsigned int fd) { return fd < 4 ? (unsigned long)files[fd] : 0; }
void fput(struct file *) {}
void mark_inode_dirty_sync(struct inode *inode) { inode->i_state = (inode->i_state & ~I_DIRTY_TIME) | I_DIRTY_SYNC; }
static loff_t range_start, range_end;
static int range_mode;
int __filemap_fdatawrite_range(struct address_space *, loff_t start, loff_t end, int sync_mode)
{
    calls.push_back("write");
    range_start = start;
    range_end = end;
    range_mode = sync_mode;
    return 0;
}
int file_fdatawait_range(struct file *, loff_t, loff_t)
{
    calls.push_back("wait");
    return 0;
}

namespace {

struct Sync : ::testing::Test {
    struct super_block sb{};
    struct super_operations ops{};
    struct file_operations fops{};
    struct inode inode{};
    struct dentry dentry{};
    struct file file_a{}, file_b{};

    void SetUp() override
    {
        calls.clear();
        sync_fs_error = 0;
        ops.sync_fs = [](struct super_block *, int wait) {
            calls.push_back(wait ? "sync_fs wait" : "sync_fs");
            return sync_fs_error;
        };
        sb.s_op = &ops;
        init_rwsem(&sb.s_umount);
        the_sb = &sb;
        fops.fsync = [](struct file *, loff_t, loff_t, int datasync) {
            calls.push_back(datasync ? "fdatasync" : "fsync");
            return 0;
        };
        inode.i_sb = &sb;
        inode.i_mode = S_IFREG;
        inode.i_mapping = &inode.i_data;
        inode.i_data.host = &inode;
        dentry.d_sb = &sb;
        dentry.d_inode = &inode;
        for (struct file *f : {&file_a, &file_b}) {
            f->f_op = &fops;
            f->f_mapping = &inode.i_data;
            f->f_inode = &inode;
            f->f_path.dentry = &dentry;
            f->f_sb_err = errseq_sample(&sb.s_wb_err);
        }
        files[0] = &file_a;
        files[1] = &file_b;
    }
};

TEST_F(Sync, FileSystemSyncRunsInOrderAndStopsAtTheFirstError)
{
    down_read(&sb.s_umount);
    EXPECT_EQ(sync_filesystem(&sb), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"writeback_inodes_sb", "sync_fs", "sync_blockdev_nowait",
                                               "sync_inodes_sb", "sync_fs wait", "sync_blockdev"}));
    calls.clear();
    sync_fs_error = -EIO;
    EXPECT_EQ(sync_filesystem(&sb), -EIO);
    EXPECT_EQ(calls, (std::vector<std::string>{"writeback_inodes_sb", "sync_fs"}));
    calls.clear();
    sb.s_flags |= SB_RDONLY;
    EXPECT_EQ(sync_filesystem(&sb), 0);
    EXPECT_TRUE(calls.empty());
    up_read(&sb.s_umount);
}

TEST_F(Sync, SyncSucceedsWhateverHappens)
{
    sync_fs_error = -EIO;
    EXPECT_EQ(sys_sync(), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"wakeup_flusher_threads", "sync_inodes_sb", "sync_fs", "sync_fs wait",
                                               "sync_bdevs", "sync_bdevs wait"}));
}

TEST_F(Sync, SyncfsReportsAWritebackErrorOncePerFile)
{
    EXPECT_EQ(sys_syncfs(0), 0);
    errseq_set(&sb.s_wb_err, -EIO); // a background write failed
    EXPECT_EQ(sys_syncfs(0), -EIO);
    EXPECT_EQ(sys_syncfs(0), 0);
    EXPECT_EQ(sys_syncfs(1), -EIO); // the other open file sees it too
    EXPECT_EQ(sys_syncfs(3), -EBADF);
    // A read-only file system writes nothing but still reports.
    sb.s_flags |= SB_RDONLY;
    errseq_set(&sb.s_wb_err, -ENOSPC);
    calls.clear();
    EXPECT_EQ(sys_syncfs(0), -ENOSPC);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Sync, FsyncWritesTimestampsFdatasyncDoesNot)
{
    inode.i_state = I_DIRTY_TIME;
    EXPECT_EQ(sys_fdatasync(0), 0);
    EXPECT_EQ(inode.i_state, I_DIRTY_TIME);
    EXPECT_EQ(sys_fsync(0), 0);
    EXPECT_EQ(inode.i_state, I_DIRTY_SYNC);
    EXPECT_EQ(calls, (std::vector<std::string>{"fdatasync", "fsync"}));
    fops.fsync = nullptr;
    EXPECT_EQ(sys_fsync(0), -EINVAL);
    EXPECT_EQ(sys_fsync(3), -EBADF);
}

TEST_F(Sync, FileRangeChecksAndModes)
{
    const loff_t llmax = 0x7fffffffffffffffLL, tb16 = 1LL << 44;
    struct {
        unsigned flags;
        loff_t offset, nbytes;
        long expect;
        std::vector<std::string> did;
    } cases[] = {
        {8, 0, 0, -EINVAL, {}},
        {2, -1, 10, -EINVAL, {}},
        {2, llmax, 10, -EINVAL, {}},     // the end overflows
        {2, tb16, 4096, 0, {}},          // past the page cache: nothing to do
        {2, 4096, 0, 0, {"write"}},
        {1 | 2 | 4, 0, 4096, 0, {"wait", "write", "wait"}},
        {1 | 4, 0, 4096, 0, {"wait", "wait"}},
    };
    for (auto &c : cases) {
        calls.clear();
        EXPECT_EQ(sys_sync_file_range2(0, c.flags, c.offset, c.nbytes), c.expect) << c.flags << " " << c.offset;
        EXPECT_EQ(calls, c.did) << c.flags << " " << c.offset;
    }
    // nbytes 0 runs to the end of the file, best effort unless all three
    // flags are given; an end past the page cache means the same.
    EXPECT_EQ(sys_sync_file_range2(0, 2, 4096, 0), 0);
    EXPECT_EQ(range_start, 4096);
    EXPECT_EQ(range_end, llmax);
    EXPECT_EQ(range_mode, WB_SYNC_NONE);
    EXPECT_EQ(sys_sync_file_range2(0, 7, 4096, tb16), 0);
    EXPECT_EQ(range_end, llmax);
    EXPECT_EQ(range_mode, WB_SYNC_ALL);
    EXPECT_EQ(sys_sync_file_range2(0, 2, 4096, 100), 0);
    EXPECT_EQ(range_end, 4096 + 99);

    inode.i_mode = S_IFIFO;
    EXPECT_EQ(sys_sync_file_range2(0, 2, 0, 0), -ESPIPE);
    EXPECT_EQ(sys_sync_file_range2(3, 2, 0, 0), -EBADF);
}

} // namespace
