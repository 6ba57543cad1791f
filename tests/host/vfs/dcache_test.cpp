// The dentry cache: names, types, lookups, the LRU with its second chance,
// killing, mount marks, moves and the name hash.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/maccess.h>
#include "vfs_fixture.h"
#include <string>
#include <thread>
#include <atomic>

namespace {

struct qname {
    struct qstr q;
    std::string s;
    qname(const struct dentry *parent, std::string str) : s(std::move(str))
    {
        q.name = (const unsigned char *)s.c_str();
        q.len = (u32)s.size();
        q.hash = full_name_hash(parent, s.c_str(), (unsigned)s.size());
    }
};

const struct inode_operations dir_iops = {
    .lookup = [](struct inode *, struct dentry *, unsigned int) -> struct dentry * { return nullptr; },
};

struct DcacheTest : ::testing::Test {
    test_sb t;
    struct super_block *sb = &t.sb;
    struct dentry *root = nullptr;

    struct inode *make_inode(umode_t mode)
    {
        struct inode *inode = new_inode(sb);
        inode->i_ino = get_next_ino();
        inode->i_mode = mode;
        if (S_ISDIR(mode))
            inode->i_op = &dir_iops;
        return inode;
    }
    void SetUp() override
    {
        root = d_make_root(make_inode(S_IFDIR | 0755));
        ASSERT_NE(root, nullptr);
        sb->s_root = root;
    }
    // Positive, hashed child of `parent`, with the caller's reference.
    struct dentry *add(struct dentry *parent, const char *name, umode_t mode)
    {
        qname n(parent, name);
        struct dentry *d = d_alloc(parent, &n.q);
        d_add(d, mode ? make_inode(mode) : nullptr);
        return d;
    }
    void TearDown() override
    {
        down_write(&sb->s_umount);
        shrink_dcache_for_umount(sb);
        up_write(&sb->s_umount);
        sb->s_flags &= ~SB_ACTIVE;
        evict_inodes(sb);
        EXPECT_TRUE(list_empty(&sb->s_inodes));
        host_rcu_flush();
    }
};

TEST(NameHash, KnownValuesAndComponentHash)
{
    EXPECT_EQ(full_name_hash(nullptr, "abc", 3), 0x63EA0C11u);
    EXPECT_EQ(hashlen_string(nullptr, "abc"), hashlen_create(0x63EA0C11u, 3));
    EXPECT_EQ(full_name_hash(nullptr, "", 0), 0u);
    u64 hl = hash_name((void *)0x1234, "ab/c");
    EXPECT_EQ(hashlen_len(hl), 2u);
    EXPECT_EQ(hashlen_hash(hl), full_name_hash((void *)0x1234, "ab", 2));
    EXPECT_NE(full_name_hash(nullptr, "ab/c", 4), hashlen_hash(hl));
    // A name of exactly four bytes: one full word, no partial word.
    EXPECT_EQ(hashlen_hash(hashlen_string(nullptr, "abcd")), full_name_hash(nullptr, "abcd", 4));
}

TEST_F(DcacheTest, InlineAndExternalNames)
{
    std::string n35(35, 'a'), n36(36, 'b');
    struct dentry *a = add(root, n35.c_str(), S_IFREG | 0644);
    struct dentry *b = add(root, n36.c_str(), S_IFREG | 0644);
    EXPECT_EQ(a->d_name.name, a->d_iname);
    EXPECT_NE(b->d_name.name, b->d_iname);
    EXPECT_EQ(std::string((const char *)b->d_name.name), n36);
    EXPECT_EQ(root->d_name.len, 1u);
    EXPECT_STREQ((const char *)root->d_name.name, "/");
    EXPECT_EQ(root->d_name.hash, 0u);

    // A snapshot keeps the old name across a rename.
    struct name_snapshot snap;
    take_dentry_name_snapshot(&snap, b);
    qname target_name(root, "short");
    struct dentry *target = d_alloc(root, &target_name.q);
    d_move(b, target);
    EXPECT_STREQ((const char *)b->d_name.name, "short");
    EXPECT_EQ(std::string((const char *)snap.name.name), n36);
    release_dentry_name_snapshot(&snap);
    dput(target);
    dput(a);
    dput(b);
}

TEST_F(DcacheTest, TypesFromTheInode)
{
    struct inode *dir_nolookup = make_inode(S_IFDIR | 0755);
    dir_nolookup->i_op = &empty_iops;
    EXPECT_EQ(d_flags_for_inode(dir_nolookup), DCACHE_AUTODIR_TYPE);
    struct inode *dir = make_inode(S_IFDIR | 0755);
    EXPECT_EQ(d_flags_for_inode(dir), DCACHE_DIRECTORY_TYPE);
    EXPECT_TRUE(dir->i_opflags & IOP_LOOKUP);
    struct inode *chr = make_inode(S_IFCHR | 0600);
    chr->i_flags |= S_AUTOMOUNT;
    EXPECT_EQ(d_flags_for_inode(chr), DCACHE_SPECIAL_TYPE | DCACHE_NEED_AUTOMOUNT);
    EXPECT_EQ(d_flags_for_inode(nullptr), DCACHE_MISS_TYPE);
    for (struct inode *i : {dir_nolookup, dir, chr}) {
        clear_nlink(i);
        iput(i);
    }
}

TEST_F(DcacheTest, LookupAndNegativeEntriesStayCached)
{
    struct dentry *f = add(root, "file", S_IFREG | 0644);
    qname n(root, "file");
    EXPECT_EQ(d_lookup(root, &n.q), f);
    dput(f);
    unsigned seq;
    rcu_read_lock();
    EXPECT_EQ(__d_lookup_rcu(root, &n.q, &seq), f);
    rcu_read_unlock();
    EXPECT_FALSE(read_seqcount_retry(&f->d_seq, seq));

    long neg = nr_dentry_negative_sum();
    struct dentry *missing = add(root, "missing", 0);
    dput(missing);
    // Hashed and negative: kept, counted as a negative LRU entry.
    EXPECT_EQ(nr_dentry_negative_sum(), neg + 1);
    qname m(root, "missing");
    struct dentry *again = d_lookup(root, &m.q);
    EXPECT_EQ(again, missing);
    EXPECT_TRUE(d_is_negative(again));
    d_drop(again);
    long before = nr_dentry_sum();
    dput(again); // unhashed: killed
    EXPECT_EQ(nr_dentry_sum(), before - 1);
    EXPECT_EQ(nr_dentry_negative_sum(), neg);
    dput(f);
}

TEST_F(DcacheTest, LruSecondChance)
{
    struct dentry *d = add(root, "x", S_IFREG | 0644);
    dput(d);
    EXPECT_TRUE(d->d_flags & DCACHE_LRU_LIST);
    EXPECT_FALSE(d->d_flags & DCACHE_REFERENCED);
    qname n(root, "x");
    dput(d_lookup(root, &n.q)); // put again while on the LRU: referenced
    EXPECT_TRUE(d->d_flags & DCACHE_REFERENCED);

    struct shrink_control sc = {};
    sc.nr_to_scan = 1;
    EXPECT_EQ(prune_dcache_sb(sb, &sc), 0);
    EXPECT_FALSE(d->d_flags & DCACHE_REFERENCED);
    sc.nr_to_scan = 1;
    EXPECT_EQ(prune_dcache_sb(sb, &sc), 1);
    EXPECT_EQ(d_lookup(root, &n.q), nullptr);
    EXPECT_EQ(list_lru_count(&sb->s_dentry_lru), 0u);
}

TEST_F(DcacheTest, DeleteCallbackAndDontcacheKillAtOnce)
{
    static const struct dentry_operations always_delete = {
        .d_delete = [](const struct dentry *) { return 1; },
    };
    struct dentry *d = add(root, "gone", S_IFREG | 0644);
    d->d_op = nullptr;
    d_set_d_op(d, &always_delete);
    dput(d);
    qname n(root, "gone");
    EXPECT_EQ(d_lookup(root, &n.q), nullptr);

    struct dentry *e = add(root, "dc", S_IFREG | 0644);
    d_mark_dontcache(e->d_inode);
    dput(e);
    qname m(root, "dc");
    EXPECT_EQ(d_lookup(root, &m.q), nullptr);
}

TEST_F(DcacheTest, KillingLastChildKillsUnhashedParent)
{
    struct dentry *dir = add(root, "dir", S_IFDIR | 0755);
    struct dentry *child = add(dir, "c", S_IFREG | 0644);
    d_drop(dir);
    dput(dir); // still held by the child
    long before = nr_dentry_sum();
    d_drop(child);
    dput(child);
    EXPECT_EQ(nr_dentry_sum(), before - 2);
}

TEST_F(DcacheTest, DeleteWithAnotherUserUnhashesOnly)
{
    struct dentry *d = add(root, "f", S_IFREG | 0644);
    struct dentry *other = dget(d);
    d_delete(d);
    EXPECT_TRUE(d_unhashed(d));
    EXPECT_TRUE(d_really_is_positive(d));
    dput(other);
    dput(d);

    struct dentry *only = add(root, "g", S_IFREG | 0644);
    d_delete(only);
    EXPECT_FALSE(d_unhashed(only));
    EXPECT_TRUE(d_really_is_negative(only));
    dput(only);
}

TEST_F(DcacheTest, SetMounted)
{
    struct dentry *dir = add(root, "mnt", S_IFDIR | 0755);
    EXPECT_EQ(d_set_mounted(dir), 0);
    EXPECT_EQ(d_set_mounted(dir), -EBUSY);
    dir->d_flags &= ~DCACHE_MOUNTED;
    d_drop(dir);
    EXPECT_EQ(d_set_mounted(dir), -ENOENT);
    dput(dir);
}

TEST_F(DcacheTest, ExchangeInlineWithExternal)
{
    std::string n20(20, 'i'), n50(50, 'e');
    struct dentry *a = add(root, n20.c_str(), S_IFREG | 0644);
    struct dentry *b = add(root, n50.c_str(), S_IFREG | 0644);
    d_exchange(a, b);
    EXPECT_EQ(std::string((const char *)a->d_name.name), n50);
    EXPECT_EQ(std::string((const char *)b->d_name.name), n20);
    EXPECT_EQ(a->d_name.len, 50u);
    EXPECT_EQ(b->d_name.len, 20u);
    qname la(root, n50), lb(root, n20);
    struct dentry *fa = d_lookup(root, &la.q), *fb = d_lookup(root, &lb.q);
    EXPECT_EQ(fa, a);
    EXPECT_EQ(fb, b);
    dput(fa);
    dput(fb);
    EXPECT_EQ(d_ancestor(root, root), nullptr);
    EXPECT_TRUE(is_subdir(a, a));
    EXPECT_TRUE(is_subdir(a, root));
    EXPECT_FALSE(is_subdir(root, a));
    dput(a);
    dput(b);
}

TEST_F(DcacheTest, ShrinkParentAndGenocide)
{
    struct dentry *dir = add(root, "d", S_IFDIR | 0755);
    for (const char *n : {"a", "b", "c"})
        dput(add(dir, n, S_IFREG | 0644));
    long before = nr_dentry_sum();
    shrink_dcache_parent(dir);
    EXPECT_EQ(nr_dentry_sum(), before - 3);

    // A RAM file system's tree holds a reference on each entry.
    struct dentry *held = add(dir, "held", S_IFREG | 0644);
    d_genocide(dir);
    EXPECT_EQ(d_count(held), 0);
    EXPECT_TRUE(held->d_flags & DCACHE_GENOCIDE);
    dput(dir);
}

TEST_F(DcacheTest, UmountReportsDentriesStillInUse)
{
    struct dentry *busy = add(root, "busy", S_IFREG | 0644);
    unsigned long warns = host_warn_count();
    host_take_log();
    down_write(&sb->s_umount);
    shrink_dcache_for_umount(sb);
    up_write(&sb->s_umount);
    EXPECT_EQ(host_warn_count(), warns + 1);
    EXPECT_NE(host_take_log().find("still in use (1) [unmount of testfs testfs]"), std::string::npos);
    // Released after the unmount: it lands on the LRU, emptied here.
    dput(busy);
    shrink_dcache_sb(sb);
}

TEST_F(DcacheTest, ParallelLookupOfOneMissingName)
{
    qname n(root, "par");
    DECLARE_WAIT_QUEUE_HEAD(wq);
    struct dentry *first = d_alloc_parallel(root, &n.q, &wq);
    ASSERT_FALSE(IS_ERR(first));
    EXPECT_TRUE(d_in_lookup(first));

    std::atomic<struct dentry *> second{nullptr};
    std::thread waiter([&] {
        DECLARE_WAIT_QUEUE_HEAD(wq2);
        second = d_alloc_parallel(root, &n.q, &wq2);
    });
    // The second lookup sleeps until the first one ends.
    for (int i = 0; i < 50 && !second; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(second.load(), nullptr);
    d_add(first, make_inode(S_IFREG | 0644));
    waiter.join();
    EXPECT_EQ(second.load(), first);
    EXPECT_FALSE(d_in_lookup(first));
    dput(second);
    dput(first);
}

TEST_F(DcacheTest, SpliceMovesADisconnectedDirectoryAlias)
{
    struct inode *dir_inode = make_inode(S_IFDIR | 0755);
    ihold(dir_inode);
    struct dentry *anon = d_obtain_alias(dir_inode);
    ASSERT_FALSE(IS_ERR(anon));
    EXPECT_TRUE(anon->d_flags & DCACHE_DISCONNECTED);

    qname n(root, "found");
    struct dentry *d = d_alloc(root, &n.q);
    struct dentry *res = d_splice_alias(dir_inode, d);
    EXPECT_EQ(res, anon);
    EXPECT_EQ(anon->d_parent, root);
    EXPECT_STREQ((const char *)anon->d_name.name, "found");
    dput(d);
    dput(res);
    dput(anon);
}

TEST_F(DcacheTest, TmpfileIsNamedByItsNumber)
{
    qname n(root, "x");
    struct dentry *d = d_alloc(root, &n.q);
    d_drop(d);
    struct file f = {};
    f.f_path.dentry = d;
    struct inode *inode = make_inode(S_IFREG | 0600);
    inode->i_ino = 42;
    d_tmpfile(&f, inode);
    EXPECT_STREQ((const char *)d->d_name.name, "#42");
    EXPECT_EQ(d->d_name.len, 3u);
    dput(d);
}

TEST_F(DcacheTest, AllocationFailureLeavesCountsIntact)
{
    long before = nr_dentry_sum();
    host_fail_alloc_after(0);
    qname n(root, "nomem");
    EXPECT_EQ(d_alloc(root, &n.q), nullptr);
    host_fail_alloc_after(0);
    EXPECT_TRUE(IS_ERR(d_alloc_parallel(root, &n.q, nullptr)));
    host_fail_alloc_after(-1);
    EXPECT_EQ(nr_dentry_sum(), before);
    EXPECT_EQ(d_count(root), 1);
    EXPECT_TRUE(list_empty(&root->d_subdirs));
}

// Reads a poisoned range as a fault.
constexpr unsigned long poison_start = 0xdead0000, poison_end = 0xdead1000;

} // namespace

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    unsigned long s = (unsigned long)src;
    if (s + size > poison_start && s < poison_end)
        return -EFAULT;
    memcpy(dst, src, size);
    return 0;
}

namespace {

TEST_F(DcacheTest, DumpMappingSurvivesStalePointers)
{
    struct dentry *d = add(root, "mapped", S_IFREG | 0644);
    struct inode *inode = d->d_inode;
    host_take_log();
    dump_mapping(inode->i_mapping);
    std::string log = host_take_log();
    EXPECT_NE(log.find("dentry name:\"mapped\""), std::string::npos) << log;

    dump_mapping((struct address_space *)poison_start);
    EXPECT_NE(host_take_log().find("invalid mapping:"), std::string::npos);

    // A dentry whose name pointer went stale.
    const unsigned char *saved = d->d_name.name;
    d->d_name.name = (const unsigned char *)(poison_start + 8);
    dump_mapping(inode->i_mapping);
    EXPECT_NE(host_take_log().find("invalid dentry:"), std::string::npos);
    d->d_name.name = saved;
    dput(d);
}

} // namespace
