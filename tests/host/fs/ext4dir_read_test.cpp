// Directory reading over images made by the host's mkfs.ext4: linear and
// hash-ordered readdir against the host's listing, lookups through the
// index and linearly, inline directories, and damaged entries. The image's
// directory blocks are reached through the host's block map of the
// directory (debugfs "blocks"), standing in for the block-mapping layer.
#include "../../../fs/ext4/dir.h"
#include "../../../fs/ext4/xattr.h"
#include <norix/crc32c.h>
#include <norix/file.h>
#include <norix/libfs.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

struct Image {
    std::vector<void *> inodes;
    std::string path;
    FILE *f = nullptr;
    std::map<u32, std::vector<u64>> maps; // inode -> its blocks
    std::map<u32, std::pair<u64, unsigned>> locs; // inode -> (block, offset)
    std::vector<std::string> errors;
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

struct buffer_head *read_bh(u64 nr)
{
    auto *bh = static_cast<struct buffer_head *>(calloc(1, sizeof(struct buffer_head)));
    bh->b_data = static_cast<char *>(calloc(1, 4096));
    bh->b_size = 4096;
    bh->b_blocknr = nr;
    atomic_set(&bh->b_count, 1);
    fseeko(img.f, (off_t)nr * 4096, SEEK_SET);
    if (fread(bh->b_data, 1, 4096, img.f) == 4096)
        set_buffer_uptodate(bh);
    return bh;
}

} // namespace

void __brelse(struct buffer_head *bh)
{
    if (atomic_dec_and_test(&bh->b_count)) {
        free(bh->b_data);
        free(bh);
    }
}
void __wait_on_buffer(struct buffer_head *bh) {}
// The ioctl entry of directories is not exercised here.
long ext4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg) { return -ENOTTY; }

struct buffer_head *ext4_bread(void *handle, struct inode *inode, ext4_lblk_t block, int map_flags)
{
    auto &m = img.maps[inode->i_ino];
    if (block >= m.size())
        return nullptr;
    return read_bh(m[block]);
}
int ext4_bread_batch(struct inode *inode, ext4_lblk_t block, int bh_count, bool wait, struct buffer_head **bhs)
{
    for (int i = 0; i < bh_count; i++)
        bhs[i] = ext4_bread(nullptr, inode, block + i, 0);
    return 0;
}
int ext4_map_blocks(void *handle, struct inode *inode, struct ext4_map_blocks *map, int flags)
{
    auto &m = img.maps[inode->i_ino];
    if (map->m_lblk >= m.size())
        return 0;
    map->m_pblk = m[map->m_lblk];
    map->m_len = 1;
    return 1;
}
struct buffer_head *ext4_sb_bread(struct super_block *sb, sector_t block, blk_opf_t op_flags) { return read_bh(block); }
int ext4_get_inode_loc(struct inode *inode, struct ext4_iloc *iloc)
{
    auto loc = img.locs[inode->i_ino];
    iloc->bh = read_bh(loc.first);
    iloc->offset = loc.second;
    return 0;
}
void __ext4_error_inode(struct inode *inode, const char *function, unsigned int line, ext4_fsblk_t block, int error,
                        const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    img.errors.push_back(buf);
}
void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...) {}
void __ext4_msg(struct super_block *sb, const char *prefix, const char *fmt, ...) {}
bool ext4_has_metadata_csum(struct super_block *sb) { return ext4_has_feature_metadata_csum(sb); }
u32 ext4_chksum(struct ext4_sb_info *sbi, u32 crc, const void *address, unsigned int length)
{
    return __crc32c_le(crc, static_cast<const unsigned char *>(address), length);
}
struct inode *__ext4_iget(struct super_block *sb, unsigned long ino, ext4_iget_flags flags, const char *function,
                          unsigned int line)
{
    return static_cast<struct inode *>(ERR_PTR(-EIO));
}
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) { return nullptr; }
int ext4_getattr(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int) { return 0; }
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EISDIR; }
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    file->f_pos = offset;
    return offset;
}
bool capable(int cap) { return true; }
struct posix_acl *ext4_get_acl(struct inode *inode, int type, bool rcu) { return nullptr; }
void folio_unlock(struct folio *folio) {}

namespace {

alignas(struct super_block) unsigned char sb_mem[sizeof(struct super_block)];
struct ext4_sb_info sbi;
struct ext4_super_block es;

struct super_block *sb() { return reinterpret_cast<struct super_block *>(sb_mem); }

struct Dir {
    struct ext4_inode_info *ei;
    struct inode *inode() { return &ei->vfs_inode; }
};

class Ext4Dir : public ::testing::Test {
protected:
    std::string tree;

    void SetUp() override
    {
        char t[] = "/tmp/norix-dir-XXXXXX";
        tree = mkdtemp(t);
        img.path = tree + ".img";
    }
    void TearDown() override
    {
        if (img.f)
            fclose(img.f);
        for (void *p : img.inodes)
            free(p);
        img = Image{};
        run("rm -rf " + tree + " " + tree + ".img");
    }

    void make(const std::string &mkfs_opts, const std::string &populate, bool index)
    {
        ASSERT_EQ(system(("cd " + tree + " && " + populate).c_str()), 0);
        ASSERT_EQ(system(("mkfs.ext4 -q -F -b 4096 " + mkfs_opts + " -d " + tree + " " + img.path +
                          " 32M >/dev/null 2>&1")
                             .c_str()),
                  0);
        if (index)
            system(("e2fsck -fyD " + img.path + " >/dev/null 2>&1").c_str());
        img.f = fopen(img.path.c_str(), "r+b");
        ASSERT_NE(img.f, nullptr);
        fseeko(img.f, 1024, SEEK_SET);
        ASSERT_EQ(fread(&es, 1, sizeof(es), img.f), sizeof(es));

        memset(sb_mem, 0, sizeof(sb_mem));
        memset(&sbi, 0, sizeof(sbi));
        sb()->s_fs_info = &sbi;
        sb()->s_blocksize = 4096;
        sb()->s_blocksize_bits = 12;
        sbi.s_es = &es;
        sbi.s_inode_size = le16_to_cpu(es.s_inode_size);
        sbi.s_first_ino = le32_to_cpu(es.s_first_ino);
        for (int i = 0; i < 4; i++)
            sbi.s_hash_seed[i] = le32_to_cpu(es.s_hash_seed[i]);
        sbi.s_def_hash_version = es.s_def_hash_version;
        sbi.s_hash_unsigned = (le32_to_cpu(es.s_flags) & 0x2) ? 3 : 0;
        sbi.s_csum_seed = __crc32c_le(~0u, es.s_uuid, sizeof(es.s_uuid));
    }

    Dir open_dir(const std::string &path)
    {
        std::string st = run("debugfs -R 'stat " + path + "' " + img.path + " 2>/dev/null");
        unsigned ino = 0, flags = 0, gen = 0;
        unsigned long long size = 0;
        sscanf(strstr(st.c_str(), "Inode:"), "Inode: %u", &ino);
        sscanf(strstr(st.c_str(), "Flags:"), "Flags: 0x%x", &flags);
        sscanf(strstr(st.c_str(), "Generation:"), "Generation: %u", &gen);
        sscanf(strstr(st.c_str(), "Size:"), "Size: %llu", &size);
        std::string blocks = run("debugfs -R 'blocks " + path + "' " + img.path + " 2>/dev/null");
        std::vector<u64> m;
        for (const char *p = blocks.c_str(); *p;) {
            char *end;
            unsigned long long v = strtoull(p, &end, 10);
            if (end == p)
                break;
            m.push_back(v);
            p = end;
        }
        img.maps[ino] = m;
        std::string imap = run("debugfs -R 'imap " + path + "' " + img.path + " 2>/dev/null");
        unsigned long long blk = 0;
        unsigned off = 0;
        const char *at = strstr(imap.c_str(), "located at block");
        if (at)
            sscanf(at, "located at block %llu, offset 0x%x", &blk, &off);
        img.locs[ino] = {blk, off};

        auto *ei = static_cast<struct ext4_inode_info *>(calloc(1, sizeof(struct ext4_inode_info)));
        img.inodes.push_back(ei);
        struct inode *inode = &ei->vfs_inode;
        inode->i_sb = sb();
        inode->i_ino = ino;
        inode->i_size = size;
        inode->i_blkbits = 12;
        inode->i_mode = S_IFDIR | 0755;
        ei->i_flags = flags;
        init_rwsem(&ei->xattr_sem);
        __le32 le = cpu_to_le32(ino), leg = cpu_to_le32(gen);
        ei->i_csum_seed = __crc32c_le(__crc32c_le(sbi.s_csum_seed, (u8 *)&le, 4), (u8 *)&leg, 4);
        if (flags & EXT4_INLINE_DATA_FL) {
            ext4_set_inode_state(inode, EXT4_STATE_XATTR);
            struct ext4_iloc iloc;
            ext4_get_inode_loc(inode, &iloc);
            ei->i_extra_isize = le16_to_cpu(ext4_raw_inode(&iloc)->i_extra_isize);
            brelse(iloc.bh);
            EXPECT_EQ(ext4_find_inline_data_nolock(inode), 0);
        }
        return Dir{ei};
    }

    // Every name readdir returns, in order, with positions, in calls of
    // at most `batch` names.
    struct Listing {
        std::vector<std::string> names;
        std::vector<loff_t> pos;
    };
    Listing readdir(Dir d, int batch = 1000, unsigned fmode = 0, loff_t start = 0)
    {
        struct Ctx {
            struct dir_context ctx;
            Listing *out;
            int left;
        };
        Listing out;
        struct file file = {};
        file.f_inode = d.inode();
        file.f_mode = fmode;
        file.f_version = 0;
        file.f_pos = start;
        const struct file_operations *fops = &ext4_dir_operations;
        for (int round = 0; round < 10000; round++) {
            Ctx c = {{[](struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type) {
                          auto *cc = reinterpret_cast<Ctx *>(ctx);
                          if (cc->left-- == 0)
                              return false;
                          cc->out->names.emplace_back(name, len);
                          cc->out->pos.push_back(pos);
                          return true;
                      },
                      file.f_pos},
                     &out, batch};
            size_t before = out.names.size();
            EXPECT_EQ(fops->iterate_shared(&file, &c.ctx), 0);
            file.f_pos = c.ctx.pos;
            if (out.names.size() == before)
                break;
        }
        if (fops->release)
            fops->release(d.inode(), &file);
        return out;
    }

    std::set<std::string> host_names(const std::string &dir)
    {
        std::set<std::string> s = {".", ".."};
        std::string ls = run("ls -a " + tree + "/" + dir);
        for (size_t p = 0, q; (q = ls.find('\n', p)) != std::string::npos; p = q + 1)
            s.insert(ls.substr(p, q - p));
        return s;
    }

    u32 lookup(Dir d, const std::string &name)
    {
        struct qstr q = QSTR_INIT(name.data(), (u32)name.size());
        struct ext4_filename fname = {};
        fname.usr_fname = &q;
        fname.disk_name.name = q.name;
        fname.disk_name.len = q.len;
        struct ext4_dir_entry_2 *de = nullptr;
        struct buffer_head *bh = __ext4_find_entry(d.inode(), &fname, &de, nullptr);
        if (IS_ERR_OR_NULL(bh))
            return 0;
        u32 ino = le32_to_cpu(de->inode);
        brelse(bh);
        return ino;
    }
};

const char *kManyNames = "mkdir d && for i in $(seq 1 300); do echo $i > d/entry-number-$i; done";

TEST_F(Ext4Dir, IndexedDirectoryReadsInHashOrderAndLooksUp)
{
    for (const char *opts : {"", "-O ^metadata_csum"}) {
        make(opts, kManyNames, true);
        Dir d = open_dir("/d");
        ASSERT_TRUE(ext4_test_inode_flag(d.inode(), EXT4_INODE_INDEX));
        // Small batches resume from the hash cookies.
        for (int batch : {1000, 7}) {
            Listing l = readdir(d, batch);
            std::set<std::string> got(l.names.begin(), l.names.end());
            EXPECT_EQ(l.names.size(), 302u) << opts;
            EXPECT_EQ(got, host_names("d")) << opts;
            EXPECT_TRUE(std::is_sorted(l.pos.begin(), l.pos.end()));
        }
        for (int i : {1, 150, 300}) {
            std::string name = "entry-number-" + std::to_string(i);
            std::string want = run("debugfs -R 'stat /d/" + name + "' " + img.path + " 2>/dev/null | head -1");
            unsigned ino = 0;
            sscanf(want.c_str(), "Inode: %u", &ino);
            EXPECT_EQ(lookup(d, name), ino) << name;
        }
        EXPECT_EQ(lookup(d, "entry-number-301"), 0u);
        EXPECT_EQ(lookup(d, ".."), 2u);
        EXPECT_TRUE(img.errors.empty()) << img.errors[0];
        TearDown();
        SetUp();
    }
}

TEST_F(Ext4Dir, LinearDirectoryReadsInOrder)
{
    // Without dir_index, the listing follows the blocks.
    make("-O ^dir_index", kManyNames, false);
    Dir d = open_dir("/d");
    Listing l = readdir(d, 13);
    std::set<std::string> got(l.names.begin(), l.names.end());
    EXPECT_EQ(l.names.size(), 302u);
    EXPECT_EQ(got, host_names("d"));
    EXPECT_EQ(l.names[0], ".");
    EXPECT_EQ(l.names[1], "..");
    EXPECT_EQ(lookup(d, "entry-number-77") != 0, true);
}

TEST_F(Ext4Dir, InlineDirectory)
{
    // With dir_index an inline directory is read in hash order ("." and
    // ".." hashed like the rest); without it, by position.
    for (const char *opts : {"-O inline_data", "-O inline_data,^dir_index"}) {
        make(opts, "mkdir small empty && touch small/a small/bb small/ccc", false);
        Dir d = open_dir("/small");
        ASSERT_TRUE(ext4_has_inline_data(d.inode()));
        for (int batch : {100, 1}) {
            Listing l = readdir(d, batch);
            EXPECT_EQ(std::set<std::string>(l.names.begin(), l.names.end()), host_names("small")) << opts;
            EXPECT_EQ(l.names.size(), 5u);
            if (strstr(opts, "^dir_index")) {
                EXPECT_EQ(l.names[0], ".");
                EXPECT_EQ(l.pos[1], 12);
                EXPECT_EQ(l.pos[2], 24);
            }
        }
        EXPECT_NE(lookup(d, "bb"), 0u);
        // ".." is not stored in an inline directory.
        EXPECT_EQ(lookup(d, ".."), 0u);
        int has_inline = 1;
        EXPECT_FALSE(empty_inline_dir(d.inode(), &has_inline));
        EXPECT_TRUE(empty_inline_dir(open_dir("/empty").inode(), &has_inline));
        EXPECT_EQ(has_inline, 1);
        // A record whose length runs past the area is damage: not empty.
        Dir e = open_dir("/empty");
        auto [blk, off] = img.locs[e.inode()->i_ino];
        __le16 bad = cpu_to_le16(200);
        fseeko(img.f, (off_t)blk * 4096 + off + 40 + 4 + 4, SEEK_SET);
        fwrite(&bad, 2, 1, img.f);
        fflush(img.f);
        EXPECT_FALSE(empty_inline_dir(e.inode(), &has_inline));
        img.errors.clear();
        TearDown();
        SetUp();
    }
}

// A position leaving less than a record header before the block end (a
// seek there, with no directory change to force a rescan) is a bad entry:
// readdir goes on with the next block and reads nothing past the block.
TEST_F(Ext4Dir, PositionNearBlockEndGoesToNextBlock)
{
    make("-O ^dir_index,^metadata_csum", kManyNames, false);
    Dir d = open_dir("/d");
    ASSERT_GE(img.maps[d.inode()->i_ino].size(), 2u);
    Listing whole = readdir(d);
    Listing tail = readdir(d, 1000, 0, 4096 - 4);
    ASSERT_FALSE(tail.names.empty());
    EXPECT_GE(tail.pos[0], 4096);
    // Exactly the names of the blocks after the first.
    size_t first_in_block1 = std::find_if(whole.pos.begin(), whole.pos.end(), [](loff_t p) { return p >= 4096; }) -
                             whole.pos.begin();
    EXPECT_EQ(tail.names, std::vector<std::string>(whole.names.begin() + first_in_block1, whole.names.end()));
}

// A damaged record: the check names the fault, readdir skips the rest of
// the block and lookups report the corruption instead of crashing.
TEST_F(Ext4Dir, DamagedEntries)
{
    struct Case {
        u16 rec_len;
        const char *fault;
    } cases[] = {
        {8, "rec_len is smaller than minimal"},
        {14, "rec_len % 4 != 0"},
        {4068, "directory entry too close to block end"},
        {8192, "directory entry overrun"},
    };
    for (auto &c : cases) {
        make("-O ^dir_index,^metadata_csum", "mkdir d && touch d/first d/second", false);
        Dir d = open_dir("/d");
        // The third record ("first" or "second") follows "." and "..".
        u64 blk = img.maps[d.inode()->i_ino][0];
        __le16 v = cpu_to_le16(c.rec_len);
        fseeko(img.f, (off_t)blk * 4096 + 24 + 4, SEEK_SET);
        fwrite(&v, 2, 1, img.f);
        fflush(img.f);
        Listing l = readdir(d);
        EXPECT_EQ(l.names.size(), 2u) << c.fault;
        ASSERT_FALSE(img.errors.empty());
        EXPECT_NE(img.errors[0].find(c.fault), std::string::npos) << img.errors[0];
        TearDown();
        SetUp();
    }
}

} // namespace
