// Block mapping over images made by the host's mkfs.ext4: extent trees
// (shallow and one level deep, with holes) and ext2 block maps (through the
// double-indirect range) against the host's own block map (debugfs bmap);
// the extent-status cache those lookups fill; node checks of damaged extent
// headers; and which feature sets mount in which mode. A small buffer cache
// over the image file stands in for the block layer.
#include "../../../fs/ext4/ext4.h"
#include "../../../fs/ext4/extents_status.h"
#include <norix/crypto/hash.h>
#include <norix/crc32c.h>
#include <norix/kthread.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

int crc32c_mod_init(void);

namespace {

struct Image {
    std::string dir, path;
    FILE *f = nullptr;
    unsigned blocksize = 4096;
    std::map<sector_t, struct buffer_head *> cache;
    std::vector<std::string> messages;
    std::vector<void *> inodes;
};
Image img;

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

void note(const char *fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    img.messages.push_back(buf);
}

} // namespace

// One CPU, no reclaim: counters are plain sums, the shrinker is called by
// the tests themselves, and time stands still.
int percpu_counter_batch = 32;
int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
                               struct lock_class_key *key)
{
    for (u32 i = 0; i < nr_counters; i++)
        fbc[i].count = amount;
    return 0;
}
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters) {}
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch) { fbc->count += amount; }
s64 __percpu_counter_sum(struct percpu_counter *fbc) { return fbc->count; }
int register_shrinker(struct shrinker *shrinker, const char *fmt, ...) { return 0; }
void unregister_shrinker(struct shrinker *shrinker) {}
ktime_t ktime_get(void) { return 0; }

// The buffer cache over the image file.
struct buffer_head *__getblk_gfp(struct block_device *b, sector_t block, unsigned size, gfp_t gfp)
{
    auto it = img.cache.find(block);
    if (it != img.cache.end()) {
        get_bh(it->second);
        return it->second;
    }
    auto *bh = static_cast<struct buffer_head *>(calloc(1, sizeof(struct buffer_head)));
    bh->b_data = static_cast<char *>(calloc(1, size));
    bh->b_size = size;
    bh->b_blocknr = block;
    set_buffer_mapped(bh);
    atomic_set(&bh->b_count, 2); // the cache's and the caller's
    img.cache[block] = bh;
    return bh;
}
struct buffer_head *__find_get_block(struct block_device *b, sector_t block, unsigned size)
{
    auto it = img.cache.find(block);
    if (it == img.cache.end())
        return nullptr;
    get_bh(it->second);
    return it->second;
}
int bh_uptodate_or_lock(struct buffer_head *bh)
{
    if (buffer_uptodate(bh))
        return 1;
    set_bit(BH_Lock, &bh->b_state);
    return 0;
}
int __bh_read(struct buffer_head *bh, blk_opf_t op_flags, bool wait)
{
    if (pread(fileno(img.f), bh->b_data, bh->b_size, (off_t)bh->b_blocknr * bh->b_size) == (ssize_t)bh->b_size)
        set_buffer_uptodate(bh);
    clear_bit(BH_Lock, &bh->b_state);
    return buffer_uptodate(bh) ? 0 : -EIO;
}
void __breadahead(struct block_device *bdev, sector_t block, unsigned size) {}
void __brelse(struct buffer_head *bh) { atomic_dec(&bh->b_count); }
void __lock_buffer(struct buffer_head *bh) { set_bit(BH_Lock, &bh->b_state); }
void unlock_buffer(struct buffer_head *bh) { clear_bit(BH_Lock, &bh->b_state); }
void __wait_on_buffer(struct buffer_head *bh) {}
void submit_bh(blk_opf_t opf, struct buffer_head *bh) {}
void end_buffer_read_sync(struct buffer_head *bh, int uptodate) {}

// Reports are collected for the checks.
void __ext4_error_inode(struct inode *inode, const char *function, unsigned int line, ext4_fsblk_t block, int error,
                        const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    note(fmt, ap);
    va_end(ap);
}
void __ext4_error(struct super_block *sb, const char *function, unsigned int line, bool force_ro, int error,
                  u64 block, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    note(fmt, ap);
    va_end(ap);
}
void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    note(fmt, ap);
    va_end(ap);
}
void __ext4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    note(fmt, ap);
    va_end(ap);
}
struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, ext4_iget_flags flags, const char *function,
                          unsigned int line)
{
    return static_cast<struct inode *>(ERR_PTR(-EIO));
}
void iput(struct inode *inode) {}
struct file_system_type ext4_fs_type, ext3_fs_type, ext2_fs_type;
// The crypto manager's probe runs at once in the caller.
static struct task_struct probe_task;
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
                                           ...)
{
    threadfn(data);
    return &probe_task;
}

namespace {

alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)];
struct ext4_sb_info sbi;
alignas(8) struct ext4_super_block es;
struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

class Ext4Map : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(crc32c_mod_init(), 0);
        ASSERT_EQ(ext4_init_es(), 0);
    }

    void SetUp() override
    {
        char t[] = "/tmp/norix-ext4map-XXXXXX";
        img.dir = mkdtemp(t);
        img.path = img.dir + ".img";
    }
    void TearDown() override
    {
        if (img.f)
            fclose(img.f);
        for (auto &[nr, bh] : img.cache) {
            free(bh->b_data);
            free(bh);
        }
        for (void *p : img.inodes) {
            auto *ei = static_cast<struct ext4_inode_info *>(p);
            // Delayed entries are never cleared: drop what is left.
            ext4_clear_inode_es(&ei->vfs_inode);
            ext4_es_remove_extent(&ei->vfs_inode, 0, EXT4_EXT_BLOCKS_END);
            free(p);
        }
        if (sbi.s_es_shrinker.count_objects)
            ext4_es_unregister_shrinker(&sbi);
        if (sbi.s_system_blks)
            ext4_release_system_zone(sb());
        if (sbi.s_chksum_driver)
            crypto_free_shash(sbi.s_chksum_driver);
        free(sbi.s_group_desc);
        run("rm -rf " + img.dir + " " + img.path);
        img = Image{};
    }

    // Makes the image from a populated tree and sets the volume up as a
    // mount would: geometry, descriptors, checksum seed, system zone.
    void make(const std::string &mkfs_opts, const std::string &populate, const std::string &size = "32M")
    {
        ASSERT_EQ(system(("mkdir -p " + img.dir + "/t && cd " + img.dir + "/t && " + populate).c_str()), 0);
        ASSERT_EQ(system(("mkfs.ext4 -q -F " + mkfs_opts + " -d " + img.dir + "/t " + img.path + " " + size +
                          " >/dev/null 2>&1")
                             .c_str()),
                  0);
        img.f = fopen(img.path.c_str(), "rb");
        ASSERT_NE(img.f, nullptr);
        ASSERT_EQ(pread(fileno(img.f), &es, sizeof(es), 1024), (ssize_t)sizeof(es));
        img.blocksize = 1024u << le32_to_cpu(es.s_log_block_size);

        memset(sb_mem, 0, sizeof(sb_mem));
        memset(&sbi, 0, sizeof(sbi));
        sb()->s_fs_info = &sbi;
        sb()->s_blocksize = img.blocksize;
        sb()->s_blocksize_bits = (unsigned char)(10 + le32_to_cpu(es.s_log_block_size));
        sb()->s_type = &ext4_fs_type;
        sb()->s_flags = SB_RDONLY;
        sbi.s_sb = sb();
        sbi.s_es = &es;
        sbi.s_chksum_driver = crypto_alloc_shash("crc32c", 0, 0);
        ASSERT_FALSE(IS_ERR(sbi.s_chksum_driver));
        sbi.s_inode_size = le16_to_cpu(es.s_inode_size);
        sbi.s_first_ino = (int)le32_to_cpu(es.s_first_ino);
        sbi.s_desc_size = ext4_has_feature_64bit(sb()) ? le16_to_cpu(es.s_desc_size) : EXT4_MIN_DESC_SIZE;
        sbi.s_blocks_per_group = le32_to_cpu(es.s_blocks_per_group);
        sbi.s_clusters_per_group = sbi.s_blocks_per_group;
        sbi.s_inodes_per_group = le32_to_cpu(es.s_inodes_per_group);
        sbi.s_inodes_per_block = img.blocksize / sbi.s_inode_size;
        sbi.s_itb_per_group = sbi.s_inodes_per_group / sbi.s_inodes_per_block;
        sbi.s_desc_per_block = img.blocksize / sbi.s_desc_size;
        sbi.s_desc_per_block_bits = __builtin_ctz(sbi.s_desc_per_block);
        sbi.s_addr_per_block_bits = __builtin_ctz(img.blocksize / 4);
        sbi.s_cluster_ratio = 1;
        sbi.s_groups_count = (ext4_group_t)((ext4_blocks_count(&es) - le32_to_cpu(es.s_first_data_block) +
                                             sbi.s_blocks_per_group - 1) /
                                            sbi.s_blocks_per_group);
        sbi.s_gdb_count = (sbi.s_groups_count + sbi.s_desc_per_block - 1) / sbi.s_desc_per_block;
        sbi.s_group_desc = static_cast<struct buffer_head **>(calloc(sbi.s_gdb_count, sizeof(void *)));
        const ext4_fsblk_t sb_block = img.blocksize == 1024 ? 1 : 0;
        for (unsigned long i = 0; i < sbi.s_gdb_count; i++) {
            sbi.s_group_desc[i] = ext4_sb_bread(sb(), sb_block + 1 + i, 0);
            ASSERT_FALSE(IS_ERR(sbi.s_group_desc[i]));
        }
        sbi.s_csum_seed = ext4_chksum(&sbi, ~0u, es.s_uuid, sizeof(es.s_uuid));
        ASSERT_EQ(ext4_check_descriptors(sb(), sb_block, nullptr), 1);
        ASSERT_EQ(ext4_setup_system_zone(sb()), 0);
        ASSERT_EQ(ext4_es_register_shrinker(&sbi), 0);
    }

    // The file's inode as iget would set it up for mapping.
    struct inode *open_file(const std::string &path)
    {
        std::string st = run("debugfs -R 'stat " + path + "' " + img.path + " 2>/dev/null");
        unsigned ino = 0;
        sscanf(strstr(st.c_str(), "Inode:"), "Inode: %u", &ino);
        ext4_group_t group = (ino - 1) / sbi.s_inodes_per_group;
        unsigned index = (ino - 1) % sbi.s_inodes_per_group;
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb(), group, nullptr);
        struct buffer_head *bh = ext4_sb_bread(sb(), ext4_inode_table(sb(), gdp) + index / sbi.s_inodes_per_block, 0);
        auto *raw = reinterpret_cast<struct ext4_inode *>(bh->b_data + (index % sbi.s_inodes_per_block) *
                                                                           sbi.s_inode_size);
        auto *ei = static_cast<struct ext4_inode_info *>(calloc(1, sizeof(struct ext4_inode_info)));
        img.inodes.push_back(ei);
        struct inode *inode = &ei->vfs_inode;
        inode->i_sb = sb();
        inode->i_ino = ino;
        inode->i_blkbits = sb()->s_blocksize_bits;
        inode->i_mode = le16_to_cpu(raw->i_mode);
        inode->i_size = (loff_t)(le32_to_cpu(raw->i_size_lo) | (u64)le32_to_cpu(raw->i_size_high) << 32);
        ei->i_flags = le32_to_cpu(raw->i_flags);
        memcpy(ei->i_data, raw->i_block, sizeof(ei->i_data));
        init_rwsem(&ei->i_data_sem);
        rwlock_init(&ei->i_es_lock);
        ext4_es_init_tree(&ei->i_es_tree);
        INIT_LIST_HEAD(&ei->i_es_list);
        __le32 inum = cpu_to_le32(ino);
        ei->i_csum_seed = ext4_chksum(&sbi, ext4_chksum(&sbi, sbi.s_csum_seed, &inum, 4), &raw->i_generation, 4);
        brelse(bh);
        return inode;
    }

    // The host's disk block of each logical block (0 for a hole).
    std::vector<u64> host_map(struct inode *inode)
    {
        unsigned n = (unsigned)((inode->i_size + img.blocksize - 1) / img.blocksize);
        std::string cmds;
        for (unsigned i = 0; i < n; i++)
            cmds += "bmap <" + std::to_string(inode->i_ino) + "> " + std::to_string(i) + "\n";
        FILE *f = fopen((img.dir + "/cmds").c_str(), "w");
        fputs(cmds.c_str(), f);
        fclose(f);
        std::string out = run("debugfs -f " + img.dir + "/cmds " + img.path + " 2>/dev/null | grep -v '^debugfs'");
        std::vector<u64> m;
        for (const char *p = out.c_str(); *p;) {
            char *end;
            unsigned long long v = strtoull(p, &end, 10);
            if (end == p)
                break;
            m.push_back(v);
            p = end;
        }
        EXPECT_EQ(m.size(), n);
        return m;
    }

    // Walks the file as the read path does (runs as long as each answer)
    // and checks every block against the host.
    void expect_same_map(struct inode *inode)
    {
        std::vector<u64> want = host_map(inode);
        for (ext4_lblk_t lblk = 0; lblk < want.size();) {
            struct ext4_map_blocks map;
            map.m_lblk = lblk;
            map.m_len = (unsigned)(want.size() - lblk);
            int ret = ext4_map_blocks(nullptr, inode, &map, 0);
            ASSERT_GE(ret, 0) << "block " << lblk;
            ASSERT_GT(map.m_len, 0u);
            for (unsigned i = 0; i < map.m_len && lblk + i < want.size(); i++)
                ASSERT_EQ(ret > 0 ? map.m_pblk + i : 0, want[lblk + i]) << "block " << lblk + i;
            lblk += map.m_len;
        }
    }
};

// Every 4 KiB block holds its number; 'gaps' leaves every other block out,
// so the extents do not fit the inode and the tree gets a leaf block.
const char *kFiles = "head -c 300000 /dev/urandom > big && "
                     "(dd if=/dev/urandom of=hole bs=4096 count=1; "
                     " dd if=/dev/urandom of=hole bs=4096 count=1 seek=257) 2>/dev/null && "
                     "for i in $(seq 0 2 40); do dd if=/dev/urandom of=gaps bs=4096 count=1 seek=$i conv=notrunc "
                     "2>/dev/null; done && : > empty";

TEST_F(Ext4Map, ExtentTreesMapLikeTheHost)
{
    make("-b 4096 -O ^has_journal", kFiles);
    for (const char *name : {"/big", "/hole", "/gaps", "/empty"}) {
        SCOPED_TRACE(name);
        expect_same_map(open_file(name));
    }
    struct inode *gaps = open_file("/gaps");
    EXPECT_EQ(ext_depth(gaps), 1);
    EXPECT_EQ(ext4_ext_check_inode(gaps), 0);
    EXPECT_TRUE(img.messages.empty()) << img.messages[0];
}

TEST_F(Ext4Map, HolesAndTheExtentStatusCache)
{
    make("-b 4096 -O ^has_journal", kFiles);
    struct inode *inode = open_file("/hole");
    struct ext4_map_blocks map = {0, 1, 300, 0};
    // Block 1 starts a 256-block hole: a read of 300 blocks gets its length.
    ASSERT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), 0);
    EXPECT_EQ(map.m_len, 256u);
    EXPECT_EQ(map.m_pblk, 0u);

    struct extent_status es;
    ASSERT_EQ(ext4_es_lookup_extent(inode, 100, nullptr, &es), 1);
    EXPECT_TRUE(ext4_es_is_hole(&es));
    EXPECT_EQ(es.es_lblk, 1u);
    EXPECT_EQ(es.es_len, 256u);
    ext4_lblk_t next = 0;
    ASSERT_EQ(ext4_es_lookup_extent(inode, 0, &next, &es), 1);
    EXPECT_TRUE(ext4_es_is_written(&es));
    EXPECT_EQ(next, 1u);
    // A cached hole answers a shorter request with the request's length.
    map = {0, 10, 4, 0};
    EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), 0);
    EXPECT_EQ(map.m_len, 4u);
    // Past the last extent: a hole up to the end of the address space.
    map = {0, 300, 8, 0};
    EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), 0);
    EXPECT_EQ(map.m_len, 8u);
}

TEST_F(Ext4Map, ExtentStatusInsertMergeAndRemove)
{
    make("-b 4096 -O ^has_journal", ": > f");
    struct inode *inode = open_file("/f");
    struct extent_status es;
    ext4_es_insert_extent(inode, 0, 10, 100, EXTENT_STATUS_WRITTEN);
    ext4_es_insert_extent(inode, 10, 10, 110, EXTENT_STATUS_WRITTEN); // physically contiguous: merged
    ext4_es_insert_extent(inode, 20, 5, 500, EXTENT_STATUS_WRITTEN);  // not contiguous: apart
    ASSERT_EQ(ext4_es_lookup_extent(inode, 15, nullptr, &es), 1);
    EXPECT_EQ(es.es_lblk, 0u);
    EXPECT_EQ(es.es_len, 20u);
    EXPECT_EQ(EXT4_I(inode)->i_es_all_nr, 2u);

    // Cutting out the middle leaves two pieces with the right disk blocks.
    ext4_es_remove_extent(inode, 5, 3);
    EXPECT_EQ(ext4_es_lookup_extent(inode, 6, nullptr, &es), 0);
    ASSERT_EQ(ext4_es_lookup_extent(inode, 9, nullptr, &es), 1);
    EXPECT_EQ(es.es_lblk, 8u);
    EXPECT_EQ(es.es_len, 12u);
    EXPECT_EQ(ext4_es_pblock(&es), 108u);

    // A cached run is not replaced by cache_extent, but is by insert.
    ext4_es_cache_extent(inode, 20, 5, 900, EXTENT_STATUS_UNWRITTEN);
    ASSERT_EQ(ext4_es_lookup_extent(inode, 22, nullptr, &es), 1);
    EXPECT_EQ(ext4_es_pblock(&es), 500u);
    ext4_es_insert_extent(inode, 21, 2, 900, EXTENT_STATUS_UNWRITTEN);
    ASSERT_EQ(ext4_es_lookup_extent(inode, 22, nullptr, &es), 1);
    EXPECT_TRUE(ext4_es_is_unwritten(&es));
    EXPECT_EQ(ext4_es_pblock(&es), 900u);
    ASSERT_EQ(ext4_es_lookup_extent(inode, 23, nullptr, &es), 1);
    EXPECT_EQ(ext4_es_pblock(&es), 503u);
    ext4_clear_inode_es(inode);
    EXPECT_EQ(EXT4_I(inode)->i_es_all_nr, 0u);
}

// The shrinker frees reclaimable entries round robin over the inodes,
// never a delayed one, gives a referenced entry a second chance and resumes
// each inode where it stopped; precached inodes go only when nothing else
// can.
TEST_F(Ext4Map, ExtentStatusShrinker)
{
    make("-b 4096 -O ^has_journal", ": > a && : > b && : > c");
    struct inode *a = open_file("/a"), *b = open_file("/b"), *c = open_file("/c");
    for (ext4_lblk_t i = 0; i < 4; i++)
        ext4_es_insert_extent(a, i * 10, 2, 1000 + i * 100, EXTENT_STATUS_WRITTEN);
    ext4_es_insert_extent(b, 0, 2, 3000, EXTENT_STATUS_WRITTEN);
    ext4_es_insert_extent(b, 5, 1, ~0ull, EXTENT_STATUS_DELAYED);
    ext4_es_insert_extent(b, 10, 2, 4000, EXTENT_STATUS_WRITTEN);
    struct shrink_control sc = {};
    EXPECT_EQ(ext4_es_count(&sbi.s_es_shrinker, &sc), 6u);
    EXPECT_EQ(sbi.s_es_nr_inode, 2);
    EXPECT_EQ(percpu_counter_sum(&sbi.s_es_stats.es_stats_all_cnt), 7);

    struct extent_status es;
    ASSERT_EQ(ext4_es_lookup_extent(a, 0, nullptr, &es), 1); // referenced now
    // Budget 3 in a: the referenced entry stays, two go; a moves behind b.
    sc.nr_to_scan = 3;
    EXPECT_EQ(ext4_es_scan(&sbi.s_es_shrinker, &sc), 2u);
    EXPECT_EQ(EXT4_I(a)->i_es_all_nr, 2u);
    EXPECT_EQ(EXT4_I(a)->i_es_shrink_lblk, 30u);
    // b loses its written entries, not the delayed one; a resumes at 30,
    // then wraps round to the entry that lost its mark.
    sc.nr_to_scan = 10;
    EXPECT_EQ(ext4_es_scan(&sbi.s_es_shrinker, &sc), 4u);
    EXPECT_EQ(EXT4_I(a)->i_es_all_nr, 0u);
    EXPECT_EQ(EXT4_I(b)->i_es_all_nr, 1u);
    EXPECT_EQ(ext4_es_lookup_extent(b, 5, nullptr, &es), 1);
    EXPECT_EQ(sbi.s_es_nr_inode, 0);
    EXPECT_EQ(ext4_es_count(&sbi.s_es_shrinker, &sc), 0u);
    EXPECT_EQ(sbi.s_es_stats.es_stats_shrunk, 2u); // (4 + 3 x 2) / 4

    // Only precached entries left: the first pass skips them, the second
    // frees them with a warning.
    ext4_set_inode_state(c, EXT4_STATE_EXT_PRECACHED);
    ext4_es_insert_extent(c, 0, 1, 5000, EXTENT_STATUS_WRITTEN);
    ext4_es_insert_extent(c, 7, 1, 6000, EXTENT_STATUS_HOLE);
    img.messages.clear();
    EXPECT_EQ(ext4_es_scan(&sbi.s_es_shrinker, &sc), 2u);
    ASSERT_FALSE(img.messages.empty());
    EXPECT_EQ(img.messages[0], "forced shrink of precached extents");
}

TEST_F(Ext4Map, BlockMapsMapLikeTheHost)
{
    // 1 KiB blocks: 12 direct, 256 single-indirect, then double-indirect.
    make("-t ext2 -b 1024", "head -c 400000 /dev/urandom > big && "
                            "(dd if=/dev/urandom of=hole bs=1024 count=1; "
                            " dd if=/dev/urandom of=hole bs=1024 count=1 seek=300) 2>/dev/null",
         "24M");
    for (const char *name : {"/big", "/hole"}) {
        SCOPED_TRACE(name);
        expect_same_map(open_file(name));
    }
    // A run stops at the end of the direct slots and says so.
    struct inode *inode = open_file("/big");
    struct ext4_map_blocks map = {0, 0, 100, 0};
    ASSERT_GT(ext4_map_blocks(nullptr, inode, &map, 0), 0);
    EXPECT_LE(map.m_len, 12u);
    if (map.m_len == 12)
        EXPECT_TRUE(map.m_flags & EXT4_MAP_BOUNDARY);
    // The hole inside the single-indirect range ends where its block does.
    inode = open_file("/hole");
    map = {0, 20, 1000, 0};
    EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), 0);
    EXPECT_EQ(map.m_len, 12u + 256u - 20u);
    // Beyond the triple-indirect range.
    map = {0, 0xFFFFFFF0u, 1, 0};
    EXPECT_EQ(ext4_ind_map_blocks(nullptr, inode, &map, 0), -EIO);
}

TEST_F(Ext4Map, DamagedExtentHeadersAreRefused)
{
    make("-b 4096 -O ^has_journal", kFiles);
    struct Case {
        const char *what;
        void (*damage)(struct ext4_extent_header *eh);
        const char *message;
    } cases[] = {
        {"magic", [](struct ext4_extent_header *eh) { eh->eh_magic = cpu_to_le16(0xbeef); },
         "bad header/extent: invalid magic - magic beef"},
        {"max 0", [](struct ext4_extent_header *eh) { eh->eh_max = 0; }, "invalid eh_max"},
        {"max too large", [](struct ext4_extent_header *eh) { eh->eh_max = cpu_to_le16(5); },
         "too large eh_max - magic f30a, entries"},
        {"max too large, figures", [](struct ext4_extent_header *eh) { eh->eh_max = cpu_to_le16(5); },
         "max 5(4), depth 0(0)"},
        {"entries over max", [](struct ext4_extent_header *eh) { eh->eh_entries = cpu_to_le16(5); },
         "invalid eh_entries"},
        {"zero length", [](struct ext4_extent_header *eh) { EXT_FIRST_EXTENT(eh)->ee_len = 0; },
         "invalid extent entries"},
        {"outside the volume",
         [](struct ext4_extent_header *eh) { EXT_FIRST_EXTENT(eh)->ee_start_lo = cpu_to_le32(0x7fffffff); },
         "invalid extent entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct inode *inode = open_file("/big");
        c.damage(ext_inode_hdr(inode));
        img.messages.clear();
        EXPECT_EQ(ext4_ext_check_inode(inode), -EUCLEAN);
        ASSERT_EQ(img.messages.size(), 1u);
        EXPECT_NE(img.messages[0].find(c.message), std::string::npos) << img.messages[0];
    }
    // A root deeper than any lookup allows.
    struct inode *inode = open_file("/big");
    ext_inode_hdr(inode)->eh_depth = cpu_to_le16(6);
    img.messages.clear();
    struct ext4_map_blocks map = {0, 0, 1, 0};
    EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), -EUCLEAN);
    ASSERT_FALSE(img.messages.empty());
    EXPECT_EQ(img.messages[0], "inode has invalid extent depth: 6");

    // A leaf block with a wrong checksum: -EBADMSG from the lookup.
    inode = open_file("/gaps");
    struct ext4_extent_idx *idx = EXT_FIRST_INDEX(ext_inode_hdr(inode));
    struct buffer_head *leaf = sb_getblk(sb(), ext4_idx_pblock(idx));
    ASSERT_EQ(bh_uptodate_or_lock(leaf) || !__bh_read(leaf, 0, true), true);
    leaf->b_data[img.blocksize - 1] ^= 0x40; // the tail's checksum
    clear_buffer_verified(leaf);
    brelse(leaf);
    img.messages.clear();
    map = {0, 2, 1, 0};
    EXPECT_EQ(ext4_map_blocks(nullptr, inode, &map, 0), -EBADMSG);
    ASSERT_FALSE(img.messages.empty());
    EXPECT_NE(img.messages[0].find("extent tree corrupted"), std::string::npos) << img.messages[0];
}

TEST_F(Ext4Map, FeatureSetsAndMountModes)
{
    make("-b 4096 -O ^has_journal", ": > f");
    const u32 incompat = le32_to_cpu(es.s_feature_incompat), ro_compat = le32_to_cpu(es.s_feature_ro_compat);
    struct Case {
        const char *what;
        u32 incompat_add, ro_compat_add;
        int ok_ro, ok_rw;
        const char *message;
    } cases[] = {
        {"as made", 0, 0, 1, 0, "couldn't mount RDWR because of unsupported optional features"},
        {"unknown incompat bit", 0x40000, 0, 0, 0, "Couldn't mount because of unsupported optional features (40000)"},
        {"casefold", EXT4_FEATURE_INCOMPAT_CASEFOLD, 0, 0, 0, "casefold"},
        {"unknown ro_compat bit", 0, 0x4000, 1, 0, "couldn't mount RDWR"},
        {"quota", 0, EXT4_FEATURE_RO_COMPAT_QUOTA, 1, 0, "couldn't mount RDWR"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        es.s_feature_incompat = cpu_to_le32(incompat | c.incompat_add);
        es.s_feature_ro_compat = cpu_to_le32(ro_compat | c.ro_compat_add);
        img.messages.clear();
        EXPECT_EQ(ext4_feature_set_ok(sb(), 1), c.ok_ro);
        EXPECT_EQ(ext4_feature_set_ok(sb(), 0), c.ok_rw);
        ASSERT_FALSE(img.messages.empty());
        EXPECT_NE(img.messages.back().find(c.message), std::string::npos) << img.messages.back();
    }
    // The readonly feature turns a read-write request into a read-only mount.
    es.s_feature_incompat = cpu_to_le32(incompat);
    es.s_feature_ro_compat = cpu_to_le32(ro_compat | EXT4_FEATURE_RO_COMPAT_READONLY);
    sb()->s_flags = 0;
    EXPECT_EQ(ext4_feature_set_ok(sb(), 0), 1);
    EXPECT_TRUE(sb()->s_flags & SB_RDONLY);

    // Through the ext2 type an extent volume is refused, loudly unless the
    // probe is silent and ext4 would take it.
    es.s_feature_ro_compat = cpu_to_le32(ro_compat);
    sb()->s_type = &ext2_fs_type;
    img.messages.clear();
    EXPECT_EQ(ext4_check_feature_compatibility(sb(), &es, 1), -EINVAL);
    EXPECT_TRUE(img.messages.empty());
    EXPECT_EQ(ext4_check_feature_compatibility(sb(), &es, 0), -EINVAL);
    ASSERT_FALSE(img.messages.empty());
    EXPECT_EQ(img.messages.back(), "couldn't mount as ext2 due to feature incompatibilities");
}

TEST_F(Ext4Map, DescriptorChecksums)
{
    // A damaged descriptor checksum is reported with the expected value;
    // only a read-write mount is refused for it.
    make("-b 4096 -O ^has_journal", ": > f");
    struct ext4_group_desc *gdp = ext4_get_group_desc(sb(), 0, nullptr);
    const u16 good = le16_to_cpu(gdp->bg_checksum);
    EXPECT_EQ(ext4_group_desc_csum(sb(), 0, gdp), good);
    gdp->bg_checksum = cpu_to_le16(0xbeef);
    img.messages.clear();
    EXPECT_EQ(ext4_check_descriptors(sb(), 0, nullptr), 1);
    ASSERT_EQ(img.messages.size(), 1u);
    EXPECT_EQ(img.messages[0], "ext4_check_descriptors: Checksum for group 0 failed (" + std::to_string(good) +
                                   "!=48879)");
    sb()->s_flags = 0;
    EXPECT_EQ(ext4_check_descriptors(sb(), 0, nullptr), 0);
    gdp->bg_checksum = cpu_to_le16(good);
}

} // namespace
