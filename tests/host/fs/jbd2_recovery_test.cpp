// The journal over images that the host's mkfs.ext4 and debugfs make.
// Loading and recovery: transactions with data blocks, revokes and escaped
// magic numbers, checksummed and not; the replayed blocks are compared
// with the host's own replay of the same image. Writing: handles and their
// credits, commits that the host's e2fsck replays after a crash, revokes,
// and checkpoints that move the log tail around the ring, against a model.
// A small buffer cache over the image file stands in for the block layer.
#include <norix/jbd2.h>
#include <norix/crypto/hash.h>
#include <norix/fs.h>
#include <norix/genhd.h>
#include <norix/kthread.h>
#include <norix/sched.h>
#include <norix/timer.h>
#include <norix/freezer.h>
#include <norix/proc_fs.h>
#include <norix/pagemap.h>
#include <norix/errseq.h>
#include <norix/seq_file.h>
#include <norix/wait_bit.h>
#include <norix/hrtimer.h>
#include <norix/timekeeping.h>
#include <norix/blkdev.h>
#include <host/current.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

int crc32c_mod_init(void);
int journal_init(void);

namespace {

struct Disk {
    FILE *fd = nullptr;
    unsigned blocksize = 4096;
    std::map<sector_t, struct buffer_head *> cache;
    std::vector<u64> journal_map; // journal block -> device block
    unsigned long writes = 0;
    int fail_read_at = -1; // device block whose reads fail
    long fail_getblk_at = -1; // device block whose buffer cannot be had
};
Disk disk;

ssize_t pread(FILE *f, void *buf, size_t n, off_t off)
{
    fseeko(f, off, SEEK_SET);
    return fread(buf, 1, n, f);
}

ssize_t pwrite(FILE *f, const void *buf, size_t n, off_t off)
{
    fseeko(f, off, SEEK_SET);
    ssize_t r = fwrite(buf, 1, n, f);
    fflush(f);
    return r;
}

alignas(struct block_device) unsigned char bdev_mem[sizeof(struct block_device)];
alignas(struct inode) unsigned char bd_inode_mem[sizeof(struct inode)];
alignas(struct address_space) unsigned char mapping_mem[sizeof(struct address_space)];
alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)];
alignas(struct inode) unsigned char jinode_mem[sizeof(struct inode)];

struct block_device *bdev() { return reinterpret_cast<struct block_device *>(bdev_mem); }

std::string run(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    pclose(p);
    return out;
}

} // namespace

// Buffer cache over the image file.
struct buffer_head *__getblk_gfp(struct block_device *b, sector_t block, unsigned size, gfp_t gfp)
{
    if ((long)block == disk.fail_getblk_at)
        return nullptr;
    auto it = disk.cache.find(block);
    if (it != disk.cache.end()) {
        get_bh(it->second);
        return it->second;
    }
    auto *bh = static_cast<struct buffer_head *>(calloc(1, sizeof(struct buffer_head)));
    bh->b_data = static_cast<char *>(calloc(1, size));
    bh->b_size = size;
    bh->b_blocknr = block;
    bh->b_bdev = b;
    set_buffer_mapped(bh);
    atomic_set(&bh->b_count, 2); // the cache's and the caller's
    disk.cache[block] = bh;
    return bh;
}

struct buffer_head *__find_get_block(struct block_device *b, sector_t block, unsigned size)
{
    auto it = disk.cache.find(block);
    if (it == disk.cache.end())
        return nullptr;
    get_bh(it->second);
    return it->second;
}

static void read_block(struct buffer_head *bh)
{
    set_buffer_req(bh);
    if ((long)bh->b_blocknr == disk.fail_read_at)
        return;
    if (pread(disk.fd, bh->b_data, bh->b_size, (off_t)bh->b_blocknr * bh->b_size) == (ssize_t)bh->b_size)
        set_buffer_uptodate(bh);
}

int __bh_read(struct buffer_head *bh, blk_opf_t op_flags, bool wait)
{
    read_block(bh);
    return buffer_uptodate(bh) ? 0 : -EIO;
}

void __bh_read_batch(int nr, struct buffer_head *bhs[], blk_opf_t op_flags, bool force_lock)
{
    for (int i = 0; i < nr; i++)
        if (!buffer_uptodate(bhs[i]))
            read_block(bhs[i]);
}

// Reads here complete at once: there is no lock to take for them.
int bh_uptodate_or_lock(struct buffer_head *bh) { return buffer_uptodate(bh); }
void __brelse(struct buffer_head *bh) { atomic_dec(&bh->b_count); }
void mark_buffer_dirty(struct buffer_head *bh) { set_buffer_dirty(bh); }
void __lock_buffer(struct buffer_head *bh)
{
    while (test_and_set_bit_lock(BH_Lock, &bh->b_state))
        std::this_thread::yield();
}
void unlock_buffer(struct buffer_head *bh) { clear_bit_unlock(BH_Lock, &bh->b_state); }
void __wait_on_buffer(struct buffer_head *bh) {}
void end_buffer_write_sync(struct buffer_head *bh, int uptodate)
{
    unlock_buffer(bh);
    put_bh(bh);
}

static void write_block(struct buffer_head *bh)
{
    ASSERT_EQ(pwrite(disk.fd, bh->b_data, bh->b_size, (off_t)bh->b_blocknr * bh->b_size), (ssize_t)bh->b_size);
    clear_buffer_dirty(bh);
    disk.writes++;
}

// Writes complete at once, through the buffer's completion.
void submit_bh(blk_opf_t opf, struct buffer_head *bh)
{
    write_block(bh);
    set_buffer_uptodate(bh);
    if (bh->b_end_io)
        bh->b_end_io(bh, 1);
}
void write_dirty_buffer(struct buffer_head *bh, blk_opf_t op_flags)
{
    lock_buffer(bh);
    if (!test_clear_buffer_dirty(bh)) {
        unlock_buffer(bh);
        return;
    }
    bh->b_end_io = end_buffer_write_sync;
    get_bh(bh);
    submit_bh(REQ_OP_WRITE | op_flags, bh);
}
struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
    return static_cast<struct buffer_head *>(calloc(1, sizeof(struct buffer_head)));
}
void free_buffer_head(struct buffer_head *bh) { free(bh); }
void __bforget(struct buffer_head *bh)
{
    clear_buffer_dirty(bh);
    put_bh(bh);
}
bool try_to_free_buffers(struct folio *folio) { return false; }
void blk_start_plug(struct blk_plug *plug) {}
void blk_finish_plug(struct blk_plug *plug) {}
int filemap_fdatawrite_range(struct address_space *, loff_t, loff_t) { return 0; }
ktime_t ktime_get(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
    ts->tv_sec = time(nullptr);
    ts->tv_nsec = 0;
}
unsigned long round_jiffies_up(unsigned long j) { return j; }
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
    __set_current_state(TASK_RUNNING);
    return 0;
}
// Log writes complete before submit_bh returns: nobody waits on a bit.
int bit_wait(struct wait_bit_key *, int) { return 0; }
int bit_wait_io(struct wait_bit_key *, int) { return 0; }
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode) { return 0; }
void wake_up_bit(void *word, int bit) {}
int __cond_resched_lock(spinlock_t *lock) { return 0; }
void folio_unlock(struct folio *folio) {}
void __folio_put(struct folio *folio) {}
int filemap_fdatawait_range_keep_errors(struct address_space *, loff_t, loff_t) { return 0; }

int sync_blockdev(struct block_device *b)
{
    for (auto &[nr, bh] : disk.cache)
        if (buffer_dirty(bh))
            write_block(bh);
    return 0;
}

int blkdev_issue_flush(struct block_device *b) { return 0; }
int blkdev_issue_discard(struct block_device *, sector_t, sector_t, gfp_t) { return -EOPNOTSUPP; }
int blkdev_issue_zeroout(struct block_device *, sector_t, sector_t, gfp_t, unsigned) { return -EOPNOTSUPP; }
void truncate_inode_pages_range(struct address_space *, loff_t, loff_t) {}

int bmap(struct inode *inode, sector_t *block)
{
    *block = *block < disk.journal_map.size() ? disk.journal_map[*block] : 0;
    return 0;
}
void iput(struct inode *inode) {}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) { return nullptr; }
struct proc_dir_entry *proc_create_data(const char *, umode_t, struct proc_dir_entry *, const struct proc_ops *,
                                        void *)
{
    return nullptr;
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {}

// The commit thread is a host thread playing a task.
namespace {
std::atomic<int> threads_running;
std::string last_thread_name;

bool host_wait_for(bool (*cond)())
{
    for (int i = 0; i < 10000 && !cond(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cond();
}
} // namespace
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
                                           ...)
{
    auto *task = new task_struct{};
    va_list args;
    va_start(args, namefmt);
    vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
    va_end(args);
    last_thread_name = task->comm;
    threads_running++;
    std::thread([task, threadfn, data] {
        host_current_task = task;
        threadfn(data);
        host_current_task = nullptr;
        delete task;
        threads_running--;
    }).detach();
    return task;
}
int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
}
int timer_delete_sync(struct timer_list *timer) { return 0; }
bool set_freezable(void) { return true; }
atomic_t freezer_active;
void *pde_data(const struct inode *inode) { return nullptr; }
int seq_open(struct file *file, const struct seq_operations *op) { return -ENOSYS; }
int seq_release(struct inode *inode, struct file *file) { return 0; }
ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos) { return -ENOSYS; }
loff_t seq_lseek(struct file *file, loff_t offset, int whence) { return -ENOSYS; }
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    return (unsigned long)aligned_alloc(PAGE_SIZE << order, PAGE_SIZE << order);
}
void free_pages(unsigned long addr, unsigned int order) { free((void *)addr); }
bool freezing_slow_path(struct task_struct *p) { return false; }
bool __refrigerator(bool check_kthr_stop) { return false; }

namespace {

class Jbd2 : public ::testing::Test {
protected:
    std::string img, ref;

    static void SetUpTestSuite()
    {
        static bool done;
        if (done)
            return;
        done = true;
        ASSERT_EQ(crc32c_mod_init(), 0);
        ASSERT_EQ(journal_init(), 0);
    }

    void SetUp() override
    {
        char t[] = "/tmp/norix-jbd2-XXXXXX";
        close(mkstemp(t));
        img = t;
        ref = img + ".ref";
    }

    void TearDown() override
    {
        close_disk();
        unlink(img.c_str());
        unlink(ref.c_str());
    }

    void make_image(const std::string &mkfs_opts, const std::string &script)
    {
        ASSERT_EQ(system(("mkfs.ext4 -q -F " + mkfs_opts + " " + img + " 32M >/dev/null 2>&1").c_str()), 0);
        // Files for the data blocks: random, and one starting with the
        // journal's magic number.
        ASSERT_EQ(system(("head -c 8192 /dev/urandom > " + img + ".f2").c_str()), 0);
        ASSERT_EQ(system(("(printf '\\300\\073\\071\\230'; head -c 4092 /dev/urandom) > " + img + ".fm").c_str()), 0);
        std::string s = script;
        for (size_t pos; (pos = s.find("@")) != std::string::npos;)
            s.replace(pos, 1, img);
        ASSERT_EQ(system(("printf '" + s + "' | debugfs -w -f - " + img + " >/dev/null 2>&1").c_str()), 0);
        unlink((img + ".f2").c_str());
        unlink((img + ".fm").c_str());
        ASSERT_EQ(system(("cp " + img + " " + ref + " && debugfs -w -R jr " + ref + " >/dev/null 2>&1").c_str()), 0);
    }

    void open_disk()
    {
        disk = Disk{};
        disk.fd = fopen(img.c_str(), "r+b");
        ASSERT_NE(disk.fd, nullptr);
        memset(bdev_mem, 0, sizeof(bdev_mem));
        memset(bd_inode_mem, 0, sizeof(bd_inode_mem));
        memset(mapping_mem, 0, sizeof(mapping_mem));
        memset(sb_mem, 0, sizeof(sb_mem));
        memset(jinode_mem, 0, sizeof(jinode_mem));
        auto *bdinode = reinterpret_cast<struct inode *>(bd_inode_mem);
        bdinode->i_mapping = reinterpret_cast<struct address_space *>(mapping_mem);
        bdev()->bd_inode = bdinode;
        auto *sb = reinterpret_cast<struct super_block *>(sb_mem);
        sb->s_bdev = bdev();
        sb->s_blocksize = disk.blocksize;
        sb->s_blocksize_bits = 12;
        auto *ji = reinterpret_cast<struct inode *>(jinode_mem);
        ji->i_sb = sb;
        ji->i_ino = 8;
        std::string blocks = run("debugfs -R 'blocks <8>' " + img + " 2>/dev/null");
        for (size_t pos = 0; pos < blocks.size();) {
            char *end;
            unsigned long v = strtoul(blocks.c_str() + pos, &end, 10);
            if (end == blocks.c_str() + pos)
                break;
            disk.journal_map.push_back(v);
            pos = end - blocks.c_str();
        }
        ji->i_size = (loff_t)disk.journal_map.size() * disk.blocksize;
    }

    void close_disk()
    {
        for (auto &[nr, bh] : disk.cache) {
            free(bh->b_data);
            free(bh);
        }
        disk.cache.clear();
        if (disk.fd)
            fclose(disk.fd);
        disk.fd = nullptr;
    }

    journal_t *init()
    {
        journal_t *j = jbd2_journal_init_inode(reinterpret_cast<struct inode *>(jinode_mem));
        EXPECT_FALSE(IS_ERR(j)) << PTR_ERR(j);
        return IS_ERR(j) ? nullptr : j;
    }

    std::string block(const std::string &path, unsigned long nr)
    {
        std::string b(disk.blocksize, 0);
        FILE *fd = fopen(path.c_str(), "rb");
        EXPECT_EQ(pread(fd, b.data(), b.size(), (off_t)nr * disk.blocksize), (ssize_t)b.size());
        fclose(fd);
        return b;
    }

    void expect_blocks_like_host(std::initializer_list<unsigned long> nrs)
    {
        for (unsigned long nr : nrs)
            EXPECT_TRUE(block(img, nr) == block(ref, nr)) << "block " << nr;
    }
};

// T1 logs 300 and 301, T2 revokes 300, T3 logs 302 whose first word is the
// magic number: 300 keeps its old contents, 301 and 302 are replayed, 302
// with its magic number restored.
const char *kThreeTransactions = "jo%s\\njw -b 300,301 @.f2\\njc\\njo\\njw -r 300\\njc\\njo\\njw -b 302 @.fm\\njc\\n";

TEST_F(Jbd2, ReplaysRevokesAndEscapes)
{
    for (const char *opts : {"-c", ""}) {
        char script[256];
        snprintf(script, sizeof(script), kThreeTransactions, *opts ? " -c" : "");
        make_image("-b 4096", script);
        std::string before300 = block(img, 300);
        open_disk();
        journal_t *j = init();
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(jbd2_journal_has_csum_v2or3(j), *opts != 0);
        std::string name = j->j_devname;
        EXPECT_EQ(name.substr(name.size() - 2), "-8") << name;
        ASSERT_EQ(jbd2_journal_load(j), 0);
        EXPECT_EQ(last_thread_name.substr(0, 5), "jbd2/");
        // Old commit blocks can never match the next identifier again.
        EXPECT_EQ(j->j_transaction_sequence, 5u);
        EXPECT_EQ(j->j_tail_sequence, 5u);
        EXPECT_EQ(j->j_head, j->j_first);
        EXPECT_EQ(block(img, 300), before300);
        expect_blocks_like_host({300, 301, 302});
        EXPECT_EQ(block(img, 302).substr(0, 4), std::string("\xc0\x3b\x39\x98", 4));
        EXPECT_EQ(jbd2_journal_destroy(j), 0);
        EXPECT_TRUE(host_wait_for([] { return threads_running == 0; }));
        close_disk();
        // The journal is empty now and the host's checker agrees.
        std::string dump = run("dumpe2fs -h " + img + " 2>/dev/null");
        EXPECT_NE(dump.find("Journal start:            0"), std::string::npos) << dump;
        EXPECT_NE(run("debugfs -R logdump " + img + " 2>&1").find("Journal starts at block 0"), std::string::npos);
    }
}

TEST_F(Jbd2, CleanJournalNeedsNoWrites)
{
    make_image("-b 4096", "");
    open_disk();
    journal_t *j = init();
    ASSERT_NE(j, nullptr);
    u32 seq = be32_to_cpu(j->j_superblock->s_sequence);
    ASSERT_EQ(jbd2_journal_load(j), 0);
    EXPECT_EQ(disk.writes, 0u);
    EXPECT_EQ(j->j_transaction_sequence, seq + 1);
    EXPECT_TRUE(j->j_flags & JBD2_FLUSHED);
    jbd2_journal_kill_thread(j);
    EXPECT_TRUE(host_wait_for([] { return threads_running == 0; }));
    // An aborted journal is destroyed without marking it empty.
    jbd2_journal_abort(j, -EIO);
    EXPECT_EQ(jbd2_journal_errno(j), -EROFS);
    EXPECT_EQ(jbd2_journal_destroy(j), -EIO);
}

// A transaction whose commit block is gone is not replayed, and the next
// identifier is its own.
TEST_F(Jbd2, IncompleteTransactionIsIgnored)
{
    char script[256];
    snprintf(script, sizeof(script), kThreeTransactions, " -c");
    make_image("-b 4096", script);
    std::string before302 = block(img, 302);
    open_disk();
    // Zero the last commit block (journal block 9).
    std::string zero(disk.blocksize, 0);
    ASSERT_EQ(pwrite(disk.fd, zero.data(), zero.size(), (off_t)disk.journal_map[9] * disk.blocksize),
              (ssize_t)zero.size());
    journal_t *j = init();
    ASSERT_NE(j, nullptr);
    ASSERT_EQ(jbd2_journal_load(j), 0);
    EXPECT_EQ(j->j_transaction_sequence, 4u);
    EXPECT_EQ(block(img, 302), before302);
    expect_blocks_like_host({300, 301});
    EXPECT_EQ(jbd2_journal_destroy(j), 0);
    EXPECT_TRUE(host_wait_for([] { return threads_running == 0; }));
}

// Damage inside the log: a data block whose tag checksum fails is skipped
// and fails the load; a commit block with a bad checksum and a newer time
// makes the transaction corrupt.
TEST_F(Jbd2, ChecksumFailures)
{
    struct Case {
        unsigned long journal_block;
        int byte;
        int want;
    } cases[] = {
        {3, 100, -EBADMSG}, // data block of T1 (block 301; 300 is revoked)
        {4, 200, -EUCLEAN}, // commit block of T1
    };
    for (auto &c : cases) {
        char script[256];
        snprintf(script, sizeof(script), kThreeTransactions, " -c");
        make_image("-b 4096", script);
        open_disk();
        off_t off = (off_t)disk.journal_map[c.journal_block] * disk.blocksize + c.byte;
        unsigned char b;
        ASSERT_EQ(pread(disk.fd, &b, 1, off), 1);
        b ^= 0x5a;
        ASSERT_EQ(pwrite(disk.fd, &b, 1, off), 1);
        journal_t *j = init();
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(jbd2_journal_load(j), c.want) << c.journal_block;
        EXPECT_EQ(jbd2_journal_destroy(j), -EIO);
        close_disk();
    }
}

TEST_F(Jbd2, SuperblockChecks)
{
    make_image("-b 4096", "");
    struct Case {
        int offset;
        u32 value;
        int want;
    } cases[] = {
        {0, 0x12345678, -EINVAL},                         // magic
        {4, 7, -EINVAL},                                  // block type
        {16, 100000, -EINVAL},                            // s_maxlen beyond the inode
        {20, 0, -EINVAL},                                 // s_first
        {16, 1023, -EINVAL},                              // too short
        {40, 0x40, -EINVAL},                              // unknown incompat bit
        {40, 0x18, -EINVAL},                              // v2 and v3 together
    };
    for (auto &c : cases) {
        ASSERT_EQ(system(("mkfs.ext4 -q -F -b 4096 " + img + " 32M >/dev/null 2>&1").c_str()), 0);
        open_disk();
        u32 be = cpu_to_be32(c.value);
        ASSERT_EQ(pwrite(disk.fd, &be, 4, (off_t)disk.journal_map[0] * disk.blocksize + c.offset), 4);
        journal_t *j = jbd2_journal_init_inode(reinterpret_cast<struct inode *>(jinode_mem));
        EXPECT_EQ(PTR_ERR(j), c.want) << c.offset;
        close_disk();
    }
    // A checksummed superblock whose checksum does not match.
    ASSERT_EQ(system(("mkfs.ext4 -q -F -b 4096 " + img + " 32M >/dev/null 2>&1 && printf 'jo -c\\njc\\n' | debugfs -w -f - " +
                      img + " >/dev/null 2>&1")
                         .c_str()),
              0);
    open_disk();
    u32 junk = 0xdeadbeef;
    ASSERT_EQ(pwrite(disk.fd, &junk, 4, (off_t)disk.journal_map[0] * disk.blocksize + 252), 4);
    EXPECT_EQ(PTR_ERR(jbd2_journal_init_inode(reinterpret_cast<struct inode *>(jinode_mem))), -EBADMSG);
}

TEST(Jbd2Format, TagSizesAndTids)
{
    alignas(8) static unsigned char sbuf[1024];
    journal_t j = {};
    j.j_superblock = reinterpret_cast<journal_superblock_t *>(sbuf);
    j.j_superblock->s_header.h_blocktype = cpu_to_be32(JBD2_SUPERBLOCK_V2);
    struct {
        u32 incompat;
        size_t want;
    } cases[] = {{0, 8}, {JBD2_FEATURE_INCOMPAT_64BIT, 12}, {JBD2_FEATURE_INCOMPAT_CSUM_V2, 10},
                 {JBD2_FEATURE_INCOMPAT_CSUM_V2 | JBD2_FEATURE_INCOMPAT_64BIT, 14},
                 {JBD2_FEATURE_INCOMPAT_CSUM_V3, 16}};
    for (auto &c : cases) {
        j.j_superblock->s_feature_incompat = cpu_to_be32(c.incompat);
        EXPECT_EQ(journal_tag_bytes(&j), c.want) << c.incompat;
    }
    // A version-1 superblock has no features, whatever its words say.
    j.j_superblock->s_header.h_blocktype = cpu_to_be32(JBD2_SUPERBLOCK_V1);
    EXPECT_EQ(journal_tag_bytes(&j), 8u);
    EXPECT_FALSE(jbd2_journal_check_used_features(&j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3));

    EXPECT_TRUE(tid_gt(1, 0xffffffff));
    EXPECT_FALSE(tid_gt(0xffffffff, 1));
    EXPECT_TRUE(tid_geq(5, 5));
}


// ---- The write side ----

// Raw crc32c as ext4 stores it (no final inversion).
u32 host_crc32c(u32 crc, const unsigned char *p, size_t n)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0x82F63B78U & (0U - (crc & 1)));
    }
    return crc;
}

class Jbd2Write : public Jbd2 {
protected:
    journal_t *j = nullptr;

    void load(bool csum_v3)
    {
        make_image("-b 4096", "");
        open_disk();
        j = init();
        ASSERT_NE(j, nullptr);
        if (csum_v3)
            ASSERT_EQ(jbd2_journal_set_features(j, 0, 0, JBD2_FEATURE_INCOMPAT_CSUM_V3), 1);
        ASSERT_EQ(jbd2_journal_load(j), 0);
        j->j_flags |= JBD2_BARRIER;
    }

    struct buffer_head *get(unsigned long nr)
    {
        struct buffer_head *bh = __getblk_gfp(bdev(), nr, disk.blocksize, 0);
        if (!buffer_uptodate(bh))
            __bh_read(bh, 0, true);
        return bh;
    }

    // Changes a block through a handle.
    void journal_block(handle_t *h, unsigned long nr, const std::function<void(char *)> &change)
    {
        struct buffer_head *bh = get(nr);
        ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
        change(bh->b_data);
        ASSERT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
        brelse(bh);
    }

    void set_label(handle_t *h, const char *label)
    {
        journal_block(h, 0, [label](char *d) {
            unsigned char *es = reinterpret_cast<unsigned char *>(d) + 1024;
            memset(es + 120, 0, 16);
            memcpy(es + 120, label, strlen(label));
            u32 ro_compat = es[100] | es[101] << 8;
            if (ro_compat & 0x400) { // metadata_csum
                u32 c = host_crc32c(~0U, es, 1020);
                memcpy(es + 1020, &c, 4);
            }
        });
    }

    // The image as a crash right now would leave it.
    std::string crash_copy()
    {
        std::string c = img + ".crash";
        EXPECT_EQ(system(("cp " + img + " " + c).c_str()), 0);
        return c;
    }

    void finish()
    {
        EXPECT_EQ(jbd2_journal_destroy(j), 0);
        EXPECT_TRUE(host_wait_for([] { return threads_running == 0; }));
        close_disk();
        EXPECT_EQ(system(("e2fsck -fn " + img + " >/dev/null 2>&1").c_str()), 0) << run("e2fsck -fn " + img + " 2>&1");
    }
};

// A committed transaction that never reached home is replayed by the host's
// checker after a crash; unmounting instead checkpoints it and leaves an
// empty journal.
TEST_F(Jbd2Write, CommitIsReplayedByTheHost)
{
    for (bool v3 : {false, true}) {
        load(v3);
        handle_t *h = jbd2_journal_start(j, 2);
        ASSERT_FALSE(IS_ERR(h));
        set_label(h, "norix-journal");
        journal_block(h, 2000, [](char *d) { // starts with the magic number: escaped in the log
            memcpy(d, "\xc0\x3b\x39\x98", 4);
            memset(d + 4, 0x5a, 4092);
        });
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        EXPECT_EQ(jbd2_journal_force_commit(j), 0);
        EXPECT_EQ(j->j_commit_sequence, j->j_transaction_sequence - 1);
        EXPECT_EQ(j->j_stats.ts_tid, 1u);

        std::string c = crash_copy();
        std::string log = run("debugfs -R \"logdump -a\" " + c + " 2>&1");
        EXPECT_NE(log.find("FS block 0 logged"), std::string::npos) << log;
        EXPECT_NE(log.find("FS block 2000 logged"), std::string::npos) << log;
        EXPECT_EQ(log.find("Found sequence"), std::string::npos) << log; // no damaged block on the way
        EXPECT_LE(WEXITSTATUS(system(("e2fsck -fy " + c + " >/dev/null 2>&1").c_str())), 1);
        EXPECT_EQ(system(("e2fsck -fn " + c + " >/dev/null 2>&1").c_str()), 0) << run("e2fsck -fn " + c + " 2>&1");
        EXPECT_NE(run("dumpe2fs -h " + c + " 2>/dev/null").find("norix-journal"), std::string::npos);
        EXPECT_EQ(block(c, 2000).substr(0, 4), std::string("\xc0\x3b\x39\x98", 4));
        unlink(c.c_str());

        finish();
        EXPECT_NE(run("dumpe2fs -h " + img + " 2>/dev/null").find("norix-journal"), std::string::npos);
        EXPECT_NE(run("dumpe2fs -h " + img + " 2>/dev/null").find("Journal start:            0"), std::string::npos);
        EXPECT_EQ(block(img, 2000).substr(0, 4), std::string("\xc0\x3b\x39\x98", 4));
    }
}

// A block logged by one transaction and revoked by the next is not replayed
// from the first; when no buffer can be had for the revoke block, the
// journal aborts instead of committing without the record.
TEST_F(Jbd2Write, RevokesAndTheirFailures)
{
    load(true);
    std::string orig = block(img, 2001);
    handle_t *h = jbd2_journal_start(j, 1);
    journal_block(h, 2001, [](char *d) { memset(d, 0xa1, 4096); });
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(jbd2_journal_force_commit(j), 0);

    // No revoke credits: refused.
    h = jbd2_journal_start(j, 1);
    EXPECT_EQ(jbd2_journal_revoke(h, 2001, nullptr), -EIO);
    EXPECT_EQ(jbd2_journal_stop(h), 0);

    h = jbd2__journal_start(j, 1, 0, 2, GFP_NOFS, 0, 0);
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(jbd2_journal_revoke(h, 2001, nullptr), 0);
    EXPECT_EQ(jbd2_journal_revoke(h, 2001, nullptr), -EIO); // freed twice
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(jbd2_journal_force_commit(j), 0);
    std::string c = crash_copy();
    std::string log = run("debugfs -R \"logdump -a\" " + c + " 2>&1");
    EXPECT_NE(log.find("Revoke FS block 2001"), std::string::npos) << log;
    EXPECT_LE(WEXITSTATUS(system(("e2fsck -fy " + c + " >/dev/null 2>&1").c_str())), 1);
    EXPECT_TRUE(block(c, 2001) == orig);
    unlink(c.c_str());

    // Revoked and then written again in one transaction: no record left.
    h = jbd2__journal_start(j, 2, 0, 1, GFP_NOFS, 0, 0);
    EXPECT_EQ(jbd2_journal_revoke(h, 2002, nullptr), 0);
    journal_block(h, 2002, [](char *d) { memset(d, 0xb2, 4096); });
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(jbd2_journal_force_commit(j), 0);
    EXPECT_EQ(run("debugfs -R \"logdump -a\" " + img + " 2>&1").find("Revoke FS block 2002"), std::string::npos);

    // The next revoke block's buffer cannot be had.
    h = jbd2__journal_start(j, 1, 0, 1, GFP_NOFS, 0, 0);
    EXPECT_EQ(jbd2_journal_revoke(h, 2003, nullptr), 0);
    tid_t tid = h->h_transaction->t_tid;
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    unsigned long long phys;
    ASSERT_EQ(jbd2_journal_bmap(j, j->j_head, &phys), 0);
    disk.fail_getblk_at = (long)phys;
    EXPECT_EQ(jbd2_journal_force_commit(j), -EIO);
    EXPECT_TRUE(is_journal_aborted(j));
    disk.fail_getblk_at = -1;
    char want[64];
    snprintf(want, sizeof(want), "sequence %u, type 2", tid);
    EXPECT_EQ(run("debugfs -R \"logdump -a\" " + img + " 2>&1").find(want), std::string::npos);
    EXPECT_EQ(IS_ERR(jbd2_journal_start(j, 1)) ? PTR_ERR(jbd2_journal_start(j, 1)) : 0, -EROFS);
    EXPECT_EQ(jbd2_journal_destroy(j), -EIO);
    EXPECT_TRUE(host_wait_for([] { return threads_running == 0; }));
}

// Credits: the admission limits, nesting, extending, the revoke blocks a
// handle leaves to its transaction, and buffer credits.
TEST_F(Jbd2Write, Credits)
{
    load(true);
    int max = jbd2_max_user_trans_buffers(j);
    ASSERT_GT(max, 8);
    handle_t *h = jbd2_journal_start(j, max);
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(PTR_ERR(jbd2_journal_start(j, max + 1)), -ENOSPC);
    h = jbd2__journal_start(j, 1, max / 2, 0, GFP_NOFS, 0, 0);
    ASSERT_FALSE(IS_ERR(h));
    EXPECT_EQ(atomic_read(&j->j_reserved_credits), max / 2);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(atomic_read(&j->j_reserved_credits), 0);
    EXPECT_EQ(PTR_ERR(jbd2__journal_start(j, 1, max / 2 + 1, 0, GFP_NOFS, 0, 0)), -ENOSPC);

    // Nesting: one handle, closed by the outermost stop.
    h = jbd2_journal_start(j, 5);
    EXPECT_EQ(jbd2_journal_start(j, 3), h);
    EXPECT_EQ(h->h_ref, 2);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(journal_current_handle(), h);
    transaction_t *t = h->h_transaction;
    int before = atomic_read(&t->t_outstanding_credits);
    EXPECT_EQ(jbd2_journal_extend(h, 4, 0), 0);
    EXPECT_EQ(atomic_read(&t->t_outstanding_credits), before + 4);
    EXPECT_EQ(h->h_total_credits, 9);
    // A transaction that has begun to commit cannot grow.
    t->t_state = T_LOCKED;
    EXPECT_EQ(jbd2_journal_extend(h, 4, 0), 1);
    t->t_state = T_RUNNING;
    EXPECT_EQ(atomic_read(&t->t_outstanding_credits), before + 4);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(journal_current_handle(), nullptr);
    EXPECT_EQ(atomic_read(&t->t_outstanding_credits), before - 5);

    // One revoke record in a transaction with none keeps a credit for the
    // revoke block it makes necessary.
    before = atomic_read(&t->t_outstanding_credits);
    h = jbd2__journal_start(j, 2, 0, 1, GFP_NOFS, 0, 0);
    EXPECT_EQ(h->h_total_credits, 3);
    EXPECT_EQ(jbd2_handle_buffer_credits(h), 2);
    EXPECT_EQ(jbd2_journal_revoke(h, 2010, nullptr), 0);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(atomic_read(&t->t_outstanding_credits), before + 1);

    // Buffer credits: the second block is one too many; forgetting the
    // first gives its credit back.
    h = jbd2_journal_start(j, 1);
    journal_block(h, 2011, [](char *d) { d[0] = 1; });
    struct buffer_head *bh = get(2012);
    ASSERT_EQ(jbd2_journal_get_write_access(h, bh), 0);
    EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), -ENOSPC);
    EXPECT_EQ(jbd2_journal_forget(h, get(2011)), 0);
    EXPECT_EQ(jbd2_handle_buffer_credits(h), 1);
    EXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
    brelse(bh);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    finish();
}

// A reserved handle passes a raised barrier and joins with the credits set
// aside for it; a restarted handle starts afresh with the credits asked for.
TEST_F(Jbd2Write, ReservedHandlesRestartAndBarrier)
{
    load(false);
    handle_t *h = jbd2__journal_start(j, 2, 3, 0, GFP_NOFS, 0, 0);
    ASSERT_FALSE(IS_ERR(h));
    handle_t *rsv = h->h_rsv_handle;
    h->h_rsv_handle = nullptr; // handed over, as writeback takes it
    transaction_t *t = h->h_transaction;
    int with_rsv = atomic_read(&t->t_outstanding_credits);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(atomic_read(&j->j_reserved_credits), 3);
    EXPECT_EQ(atomic_read(&t->t_outstanding_credits), with_rsv - 2);

    // A barrier being raised waits for the reserved credits to drain, so
    // the reserved handle must get past it.
    j->j_barrier_count++;
    EXPECT_EQ(jbd2_journal_start_reserved(rsv, 0, 0), 0);
    EXPECT_EQ(rsv->h_transaction, t);
    EXPECT_EQ(atomic_read(&j->j_reserved_credits), 0);
    journal_block(rsv, 2050, [](char *d) { d[0] = 7; });
    EXPECT_EQ(jbd2_journal_stop(rsv), 0);
    j->j_barrier_count--;

    h = jbd2_journal_start(j, 1);
    tid_t first = h->h_transaction->t_tid;
    ASSERT_EQ(jbd2_log_start_commit(j, first), 1);
    EXPECT_EQ(j->j_commit_request, first);
    EXPECT_EQ(jbd2_journal_restart(h, 1), 0);
    EXPECT_EQ(h->h_total_credits, 1);
    EXPECT_EQ(jbd2_journal_stop(h), 0);
    EXPECT_EQ(jbd2_log_wait_commit(j, first), 0);
    EXPECT_TRUE(jbd2_transaction_committed(j, first));
    finish();
    EXPECT_EQ(block(img, 2050)[0], 7);
}

// Many transactions through a small log: commits wrap around the ring,
// handles wait for checkpoints when space runs short, and the tail follows
// the oldest transaction still needed. The free count always matches the
// distance from head to tail, and the blocks end up with their last
// contents.
TEST_F(Jbd2Write, CheckpointTailAgainstModel)
{
    load(false);
    const unsigned long ring = j->j_last - j->j_first;
    std::map<unsigned long, unsigned char> model;
    unsigned long wraps = 0, last_head = j->j_head;
    for (int round = 0; round < 90; round++) {
        handle_t *h = jbd2_journal_start(j, 24);
        ASSERT_FALSE(IS_ERR(h)) << round;
        for (int k = 0; k < 24; k++) {
            unsigned long nr = 2100 + (round * 7 + k) % 60;
            unsigned char v = (unsigned char)(round + 1);
            journal_block(h, nr, [v](char *d) { memset(d, v, 4096); });
            model[nr] = v;
        }
        EXPECT_EQ(jbd2_journal_stop(h), 0);
        ASSERT_EQ(jbd2_journal_force_commit(j), 0);
        if (j->j_head < last_head)
            wraps++;
        last_head = j->j_head;
        unsigned long used = (j->j_head + ring - j->j_tail) % ring;
        EXPECT_EQ(j->j_free + used, ring) << round;
        // The tail never passes the oldest transaction still checkpointing.
        spin_lock(&j->j_list_lock);
        if (j->j_checkpoint_transactions)
            EXPECT_TRUE(tid_geq(j->j_checkpoint_transactions->t_tid, j->j_tail_sequence)) << round;
        spin_unlock(&j->j_list_lock);
        if (round == 45) {
            // A crash half-way: the host replays whatever the log still
            // holds and agrees with the model.
            std::string c = crash_copy();
            EXPECT_LE(WEXITSTATUS(system(("e2fsck -fy " + c + " >/dev/null 2>&1").c_str())), 1);
            for (auto &[nr, v] : model)
                EXPECT_EQ((unsigned char)block(c, nr)[0], v) << nr;
            unlink(c.c_str());
        }
    }
    EXPECT_GE(wraps, 1u);
    EXPECT_GT(j->j_stats.ts_tid, 80u);
    finish();
    for (auto &[nr, v] : model)
        EXPECT_EQ((unsigned char)block(img, nr)[0], v) << nr;
}

} // namespace
