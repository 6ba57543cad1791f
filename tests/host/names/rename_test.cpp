// Rename over the model tree: which child lock_rename reports as the trap
// for each relation of the two parents, the loop checks that trap drives,
// the order in which refusals come, and the link-count and permission
// rules of moving a directory.
#include "names_fixture.h"

namespace {

struct RenameTest : NamesTest {
    struct dentry *a, *b, *c, *x;
    void SetUp() override
    {
        NamesTest::SetUp();
        a = dir(root(), "a");
        b = dir(a, "b");
        c = dir(b, "c");
        x = dir(root(), "x");
        file(root(), "f");
        file(root(), "g");
        file(c, "inside");
    }
    bool locked(struct dentry *d) { return rwsem_is_locked(&d->d_inode->i_rwsem); }
    bool rename_mutex_held() { return mutex_is_locked(&fs->sb->s_vfs_rename_mutex); }
};

TEST_F(RenameTest, LockRenameReportsTheChildBetweenRelatedParents)
{
    struct {
        struct dentry *RenameTest::*p1, *RenameTest::*p2, *RenameTest::*trap;
    } cases[] = {
        { &RenameTest::c, &RenameTest::a, &RenameTest::b }, // p1 under p2: p2's child towards p1
        { &RenameTest::a, &RenameTest::c, &RenameTest::b }, // p2 under p1: p1's child towards p2
        { &RenameTest::b, &RenameTest::c, &RenameTest::c },
        { &RenameTest::a, &RenameTest::x, nullptr },         // unrelated
    };
    for (auto &t : cases) {
        struct dentry *p1 = this->*t.p1, *p2 = this->*t.p2;
        struct dentry *trap = lock_rename(p1, p2);
        EXPECT_EQ(trap, t.trap ? this->*t.trap : nullptr) << p1->d_name.name << " " << p2->d_name.name;
        EXPECT_TRUE(locked(p1) && locked(p2) && rename_mutex_held());
        unlock_rename(p1, p2);
        EXPECT_FALSE(locked(p1) || locked(p2) || rename_mutex_held());
    }
    // One directory: locked once, no rename mutex.
    EXPECT_EQ(lock_rename(b, b), nullptr);
    EXPECT_TRUE(locked(b) && !rename_mutex_held());
    unlock_rename(b, b);
    EXPECT_FALSE(locked(b));
}

TEST_F(RenameTest, LockRenameChildTakesTheMutexOnlyForAnotherParent)
{
    EXPECT_EQ(lock_rename_child(c, b), nullptr);
    EXPECT_TRUE(locked(b) && !rename_mutex_held());
    unlock_rename(b, b);

    EXPECT_EQ(lock_rename_child(c, x), nullptr);
    EXPECT_TRUE(locked(b) && locked(x) && rename_mutex_held());
    unlock_rename(b, x);
    // c's parent b lies under a: a's child towards b is the trap.
    EXPECT_EQ(lock_rename_child(c, a), b);
    unlock_rename(b, a);
    EXPECT_FALSE(locked(a) || locked(b) || rename_mutex_held());
}

TEST_F(RenameTest, NoDirectoryMovesUnderItselfOrOverItsAncestor)
{
    struct {
        const char *from, *to;
        unsigned int flags;
        int err;
    } cases[] = {
        { "/a", "/a/b/new", 0, -EINVAL },
        { "/a", "/a/b", 0, -EINVAL },
        { "/a", "/a/b/c", RENAME_EXCHANGE, -EINVAL },
        { "/a/b/c/inside", "/a", 0, -ENOTEMPTY },
        { "/a/b/c", "/a", 0, -ENOTEMPTY },
        { "/a/b/c", "/a", RENAME_EXCHANGE, -EINVAL },
        { "/a/b", "/a/b/c/../../b/c/d", 0, -EINVAL },
    };
    for (auto &t : cases)
        EXPECT_EQ(rename(t.from, t.to, t.flags), t.err) << t.from << " -> " << t.to;
    EXPECT_EQ(names_renames, 0);
    // Unrelated places are fine, and the dentries move.
    EXPECT_EQ(rename("/a/b", "/x/b2"), 0);
    EXPECT_EQ(names_renames, 1);
    EXPECT_EQ(b->d_parent, x);
    EXPECT_EQ(walk("/x/b2/c/inside", 0), 0);
    EXPECT_EQ(walk("/a/b", 0), -ENOENT);
}

TEST_F(RenameTest, RefusalsComeInTheirOrder)
{
    auto other = std::make_unique<model_fs>();
    struct dentry *mp = dir(root(), "mnt");
    model_attach(&other->mnt, &fs->mnt, mp);
    struct {
        const char *from, *to;
        unsigned int flags;
        int err;
    } cases[] = {
        { "/f", "/g", 8, -EINVAL },                                        // unknown flag first
        { "/f", "/g", RENAME_EXCHANGE | RENAME_WHITEOUT, -EINVAL },
        { "/none/f", "/mnt/g", 0, -ENOENT },                               // parents next
        { "/f", "/mnt/g", 0, -EXDEV },                                     // then mounts
        { "/", "/g", 0, -EBUSY },                                          // then component types
        { "/f", "/a/..", 0, -EBUSY },
        { "/f", "/a/..", RENAME_NOREPLACE, -EEXIST },
        { "/none", "/g", 0, -ENOENT },                                     // then the dentries
        { "/f", "/g", RENAME_NOREPLACE, -EEXIST },
        { "/f", "/none", RENAME_EXCHANGE, -ENOENT },
        { "/a", "/g/", RENAME_EXCHANGE, -ENOTDIR },
        { "/f/", "/h", 0, -ENOTDIR },
        { "/f", "/h/", 0, -ENOTDIR },
        { "/f", "/a", 0, -EISDIR },                                        // then vfs_rename's own
        { "/a", "/f", 0, -ENOTDIR },
        { "/x", "/mnt", 0, -EBUSY },
        { "/mnt", "/y", 0, -EBUSY },
    };
    for (auto &t : cases)
        EXPECT_EQ(rename(t.from, t.to, t.flags), t.err) << t.from << " -> " << t.to;
    EXPECT_EQ(names_renames, 0);
    // A file and a directory may trade places.
    EXPECT_EQ(rename("/a", "/f", RENAME_EXCHANGE), 0);
    EXPECT_EQ(walk("/f/b/c", 0), 0);
    model_detach(&other->mnt);
}

TEST_F(RenameTest, MovingADirectoryRespectsTheLinkLimitAndItsOwnPermission)
{
    fs->sb->s_max_links = 3;
    set_nlink(x->d_inode, 3);
    EXPECT_EQ(rename("/a/b", "/x/b"), -EMLINK);
    EXPECT_EQ(rename("/f", "/x/f"), 0);             // only directories count
    EXPECT_EQ(rename("/a/b", "/a/b2"), 0);          // nor within one parent
    fs->sb->s_max_links = 0;

    struct dentry *p1 = dir(root(), "p1", 0777), *p2 = dir(root(), "p2", 0777);
    dir(p1, "d", 0755);
    set_ids(1000, 1000);
    EXPECT_EQ(rename("/p1/d", "/p2/d"), -EACCES);   // its ".." would change
    EXPECT_EQ(rename("/p1/d", "/p1/e"), 0);
    (void)p2;
}

} // namespace
