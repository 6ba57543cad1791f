// ramfs through its inode operations and the simple-tree helpers under
// it: create, mkdir, link counts, unlink while referenced, rename, rmdir,
// listing with a cursor and with stable offsets, mount options, and the
// small page-cache and counter helpers.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/ramfs.h>
#include <norix/libfs.h>
#include "../../../fs/internal.h"
#include <norix/fs_context.h>
#include <norix/mount.h>
#include <norix/mnt_idmapping.h>
#include <norix/workqueue.h>
#include "mount_env.h"
#include <string>
#include <vector>

namespace {

struct listed {
    std::string name;
    loff_t pos;
    unsigned type;
};

struct collect_ctx {
    struct dir_context ctx;
    std::vector<listed> *out;
    int room; // entries still accepted
};

bool collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto *c = container_of(ctx, struct collect_ctx, ctx);
    if (c->room-- <= 0)
        return false;
    c->out->push_back({ std::string(name, (size_t)len), pos, type });
    return true;
}

struct RamfsTest : ::testing::Test {
    struct vfsmount *mnt = nullptr;
    struct dentry *root = nullptr;
    struct inode *rdir = nullptr;

    void SetUp() override
    {
        host_take_log();
        mnt = vfs_kern_mount(&ramfs_fs_type, 0, "t", nullptr);
        ASSERT_FALSE(IS_ERR(mnt));
        root = mnt->mnt_root;
        rdir = d_inode(root);
    }
    void TearDown() override
    {
        mntput(mnt);
        for (int i = 0; i < 3; i++) {
            host_rcu_flush();
            flush_scheduled_work();
        }
        EXPECT_EQ(host_take_log().find("Busy inodes"), std::string::npos);
    }
    struct dentry *create(struct dentry *parent, const char *name, umode_t mode = S_IFREG | 0644)
    {
        struct dentry *d = d_alloc_name(parent, name);
        struct inode *dir = d_inode(parent);
        EXPECT_EQ(dir->i_op->lookup(dir, d, 0), nullptr);
        int err = S_ISDIR(mode) ? dir->i_op->mkdir(&nop_mnt_idmap, dir, d, mode & 07777)
                                : dir->i_op->create(&nop_mnt_idmap, dir, d, mode, false);
        EXPECT_EQ(err, 0) << name;
        return d;
    }
    void unlink(struct dentry *parent, struct dentry *d)
    {
        struct inode *dir = d_inode(parent);
        EXPECT_EQ(d_is_dir(d) ? dir->i_op->rmdir(dir, d) : dir->i_op->unlink(dir, d), 0);
        d_delete(d);
    }
    // A file opened on a dentry of this mount, enough for the listing code.
    struct file *open_dir(struct dentry *d, const struct file_operations *fop = nullptr)
    {
        struct file *f = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
        f->f_path.mnt = mnt;
        f->f_path.dentry = d;
        f->f_inode = d_inode(d);
        f->f_op = fop ? fop : d_inode(d)->i_fop;
        if (f->f_op->open)
            EXPECT_EQ(f->f_op->open(d_inode(d), f), 0);
        return f;
    }
    void close_dir(struct file *f)
    {
        if (f->f_op->release)
            f->f_op->release(d_inode(f->f_path.dentry), f);
        kfree(f);
    }
    std::vector<listed> list(struct file *f, int room = 1000)
    {
        std::vector<listed> out;
        collect_ctx c = { { collect, f->f_pos }, &out, room };
        inode_lock_shared(f->f_inode);
        f->f_op->iterate_shared(f, &c.ctx);
        inode_unlock_shared(f->f_inode);
        f->f_pos = c.ctx.pos;
        return out;
    }
};

TEST_F(RamfsTest, CreateMkdirAndLinkCounts)
{
    EXPECT_EQ(rdir->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(rdir->i_nlink, 2u);
    EXPECT_EQ(mnt->mnt_sb->s_magic, (unsigned long)RAMFS_MAGIC);
    EXPECT_EQ(mnt->mnt_sb->s_maxbytes, 0xFFFFFFFF000LL);

    struct dentry *f = create(root, "file");
    struct dentry *d = create(root, "dir", S_IFDIR | 0700);
    EXPECT_EQ(d_inode(f)->i_mode, S_IFREG | 0644);
    EXPECT_EQ(d_inode(f)->i_fop, &ramfs_file_operations);
    EXPECT_EQ(d_inode(d)->i_nlink, 2u);
    EXPECT_EQ(rdir->i_nlink, 3u);
    // The tree holds its own reference on every entry.
    EXPECT_EQ(d_count(f), 2);

    struct dentry *sub = create(d, "inner");
    struct inode *dir_inode = d_inode(d);
    EXPECT_EQ(dir_inode->i_op->rmdir(rdir, d), -ENOTEMPTY);
    unlink(d, sub);
    dput(sub);
    unlink(root, d);
    EXPECT_EQ(rdir->i_nlink, 2u);
    dput(d);

    // Unlinked while referenced: the inode lives until the last put.
    struct inode *inode = d_inode(f);
    ihold(inode);
    unlink(root, f);
    EXPECT_EQ(inode->i_nlink, 0u);
    dput(f);
    EXPECT_EQ(atomic_read(&inode->i_count), 1);
    iput(inode);
}

TEST_F(RamfsTest, LookupOfAMissingNameIsNegativeAndNamesAreBounded)
{
    struct dentry *d = d_alloc_name(root, "nothing");
    EXPECT_EQ(rdir->i_op->lookup(rdir, d, 0), nullptr);
    EXPECT_TRUE(d_really_is_negative(d));
    EXPECT_EQ(d->d_op, &simple_dentry_operations);
    dput(d);

    std::string longname(256, 'x');
    d = d_alloc_name(root, longname.c_str());
    EXPECT_EQ(PTR_ERR(rdir->i_op->lookup(rdir, d, 0)), -ENAMETOOLONG);
    dput(d);
}

TEST_F(RamfsTest, RenameMovesLinkCounts)
{
    struct dentry *a = create(root, "a", S_IFDIR | 0755);
    struct dentry *b = create(root, "b", S_IFDIR | 0755);
    struct dentry *moving = create(a, "moving", S_IFDIR | 0755);
    struct dentry *target = create(b, "target", S_IFDIR | 0755);
    struct inode *ai = d_inode(a), *bi = d_inode(b);
    EXPECT_EQ(ai->i_nlink, 3u);
    EXPECT_EQ(bi->i_nlink, 3u);

    EXPECT_EQ(ai->i_op->rename(&nop_mnt_idmap, ai, moving, bi, target, 0x4), -EINVAL);
    // A directory over an empty directory in another parent: the old
    // parent loses one link, the new one keeps its count.
    EXPECT_EQ(ai->i_op->rename(&nop_mnt_idmap, ai, moving, bi, target, 0), 0);
    d_move(moving, target);
    EXPECT_EQ(ai->i_nlink, 2u);
    EXPECT_EQ(bi->i_nlink, 3u);
    dput(target);

    unlink(b, moving);
    dput(moving);
    unlink(root, a);
    unlink(root, b);
    dput(a);
    dput(b);
}

TEST_F(RamfsTest, CursorListingSurvivesRemovalAndSeeks)
{
    std::vector<struct dentry *> kids;
    for (const char *n : { "one", "two", "three", "four" })
        kids.push_back(create(root, n));
    struct file *f = open_dir(root);

    auto first = list(f, 4); // ".", "..", and two children
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].name, ".");
    EXPECT_EQ(first[1].name, "..");
    EXPECT_EQ(first[2].type, (unsigned)DT_REG);
    // Remove the children already returned: the listing resumes after them.
    for (int i = 0; i < 2; i++) {
        for (auto *k : kids) {
            if (first[2 + i].name == (const char *)k->d_name.name)
                unlink(root, k);
        }
    }
    auto rest = list(f);
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(list(f).size(), 0u);

    // Position 3 is just after the first positive child.
    EXPECT_EQ(f->f_op->llseek(f, 3, 0), 3);
    EXPECT_EQ(list(f).size(), 1u);
    EXPECT_EQ(f->f_op->llseek(f, 0, 2), -EINVAL);
    EXPECT_EQ(f->f_op->llseek(f, -1, 0), -EINVAL);
    EXPECT_EQ(f->f_op->llseek(f, 0, 0), 0);
    EXPECT_EQ(list(f).size(), 4u);
    close_dir(f);
    for (auto *k : kids) {
        if (d_really_is_positive(k) && !d_unhashed(k))
            unlink(root, k);
        dput(k);
    }
}

// A directory inode with stable offsets, built on ramfs's root.
struct offset_dir {
    struct offset_ctx octx;
    struct inode_operations iops;
};
offset_dir *current_offset_dir;
struct offset_ctx *get_octx(struct inode *) { return &current_offset_dir->octx; }

TEST_F(RamfsTest, OffsetCursorsStayValidWhileEntriesAreAdded)
{
    offset_dir od = {};
    current_offset_dir = &od;
    simple_offset_init(&od.octx);
    od.iops = *rdir->i_op;
    od.iops.get_offset_ctx = get_octx;
    const struct inode_operations *saved_iops = rdir->i_op;
    rdir->i_op = &od.iops;

    std::vector<struct dentry *> kids;
    auto add = [&](const char *n) {
        struct dentry *d = create(root, n);
        EXPECT_EQ(simple_offset_add(&od.octx, d), 0);
        kids.push_back(d);
        return d;
    };
    add("a");
    add("b");
    EXPECT_EQ(simple_offset_add(&od.octx, kids[0]), -EBUSY);

    struct file *f = open_dir(root, &simple_offset_dir_operations);
    auto got = list(f, 3); // ".", "..", "a"
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].name, "a");
    EXPECT_EQ(got[2].pos, 2);
    // Entries added while the listing is under way come after the cursor.
    add("c");
    add("d");
    auto more = list(f);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[0].name, "b");
    EXPECT_EQ(more[1].name, "c");
    EXPECT_EQ(more[2].name, "d");
    // The end is remembered until a seek.
    add("e");
    EXPECT_EQ(list(f).size(), 0u);
    EXPECT_EQ(f->f_op->llseek(f, 5, 0), 5);
    auto tail = list(f);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].name, "d");
    EXPECT_EQ(tail[1].name, "e");

    // A removed entry leaves the others' positions alone.
    simple_offset_remove(&od.octx, kids[1]);
    f->f_pos = 2;
    auto after = list(f);
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[1].pos, 4);

    close_dir(f);
    for (auto *k : kids) {
        simple_offset_remove(&od.octx, k);
        unlink(root, k);
        dput(k);
    }
    simple_offset_destroy(&od.octx);
    rdir->i_op = saved_iops;
}

TEST(RamfsOptions, ModeIsOctalAndMaskedUnknownOptionsIgnored)
{
    struct fs_context *fc = fs_context_for_mount(&ramfs_fs_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    EXPECT_EQ(vfs_parse_fs_string(fc, "size", "10m", 3), 0);
    EXPECT_EQ(vfs_parse_fs_string(fc, "mode", "9", 1), -EINVAL);
    EXPECT_EQ(vfs_parse_fs_string(fc, "mode", "17777", 5), 0);
    EXPECT_EQ(vfs_parse_fs_string(fc, "source", "src", 3), 0);
    EXPECT_EQ(vfs_parse_fs_string(fc, "source", "again", 5), -EINVAL);
    struct vfsmount *mnt = fc_mount(fc);
    ASSERT_FALSE(IS_ERR(mnt));
    EXPECT_EQ(d_inode(mnt->mnt_root)->i_mode, S_IFDIR | 07777);
    put_fs_context(fc);
    mntput(mnt);
    for (int i = 0; i < 3; i++) {
        host_rcu_flush();
        flush_scheduled_work();
    }
}

TEST(Libfs, AddressableAndChangeCounter)
{
    EXPECT_EQ(generic_check_addressable(12, (1ULL << 32) + 1), -EFBIG);
    EXPECT_EQ(generic_check_addressable(13, 1), -EINVAL);
    EXPECT_EQ(generic_check_addressable(9, 0), 0);
    EXPECT_EQ(generic_check_addressable(12, 1ULL << 32), 0);

    struct inode inode = {};
    EXPECT_FALSE(inode_maybe_inc_iversion(&inode, false));
    EXPECT_EQ(inode_query_iversion(&inode), 0u);
    EXPECT_TRUE(inode_maybe_inc_iversion(&inode, false));
    EXPECT_EQ(inode_query_iversion(&inode), 1u);
    EXPECT_EQ((u64)atomic64_read(&inode.i_version) & 1, 1u);

    struct file file = {};
    struct address_space mapping = {};
    file.f_mapping = &mapping;
    struct kiocb iocb = {};
    iocb.ki_filp = &file;
    iocb.ki_pos = 4096;
    EXPECT_EQ(direct_write_fallback(&iocb, nullptr, 4096, -ENOSPC), 4096);
    EXPECT_EQ(direct_write_fallback(&iocb, nullptr, 0, -ENOSPC), -ENOSPC);
    iocb.ki_pos = 8192;
    EXPECT_EQ(direct_write_fallback(&iocb, nullptr, 4096, 4096), 8192);

    struct kstatfs st;
    struct super_block sb = {};
    sb.s_magic = RAMFS_MAGIC;
    struct dentry d = {};
    d.d_sb = &sb;
    EXPECT_EQ(simple_statfs(&d, &st), 0);
    EXPECT_EQ(st.f_type, (long)RAMFS_MAGIC);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_blocks, 0u);
}

} // namespace
