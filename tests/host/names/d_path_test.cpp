// Path names from the model tree: through mounts, relative to other
// roots, of removed names, at exact buffer sizes, for a working directory
// outside the root, and for dentries that name themselves.
#include "names_fixture.h"
#include <norix/syscalls.h>
#include <norix/string.h>
#include <string>

namespace {

struct DPathTest : NamesTest {
    std::unique_ptr<model_fs> other;
    struct dentry *a, *b, *mp;
    char buf[128];
    void SetUp() override
    {
        NamesTest::SetUp();
        a = dir(root(), "a");
        b = dir(a, "b");
        mp = dir(a, "mnt");
        other = std::make_unique<model_fs>();
        fs->add(other->root, "inner", S_IFREG | 0644);
    }
    void TearDown() override
    {
        if (other->mnt.mnt_parent != &other->mnt)
            model_detach(&other->mnt);
        other.reset();
        NamesTest::TearDown();
    }
    std::string text(char *s) { return IS_ERR_OR_NULL(s) ? "<" + std::to_string(PTR_ERR(s)) + ">" : std::string(s); }
    std::string path_of(const char *name)
    {
        struct path p;
        if (walk(name, 0, &p))
            return "<walk>";
        std::string res = text(d_path(&p, buf, sizeof(buf)));
        path_put(&p);
        return res;
    }
    // getcwd into user memory; the text lands in cwd.
    char *cwd = (char *)ubuf;
    long getcwd(unsigned long size) { return sys_getcwd(user<char>(), size); }
};

TEST_F(DPathTest, NamesRunUpThroughMountsToTheRoot)
{
    model_attach(&other->mnt, &fs->mnt, mp);
    struct {
        const char *name, *text;
    } cases[] = {
        { "/", "/" }, { "/a/b", "/a/b" }, { "/a/b/..", "/a" }, { "/a/mnt", "/a/mnt" }, { "/a/mnt/inner", "/a/mnt/inner" },
    };
    for (auto &t : cases)
        EXPECT_EQ(path_of(t.name), t.text);
}

TEST_F(DPathTest, RemovedNamesAreMarked)
{
    struct dentry *gone = file(a, "gone");
    struct path p = { fs->vfs(), gone };
    dget(gone); // held, so d_delete unhashes it rather than making it negative
    d_delete(gone);
    EXPECT_EQ(text(d_path(&p, buf, sizeof(buf))), "/a/gone (deleted)");
    EXPECT_EQ(text(dentry_path(gone, buf, sizeof(buf))), "/a/gone//deleted");
    EXPECT_EQ(text(dentry_path_raw(gone, buf, sizeof(buf))), "/a/gone");
    dput(gone);
    dput(gone); // the tree's pin: it no longer reaches the entry
}

TEST_F(DPathTest, TheTextEndsAtTheBufferEnd)
{
    struct path p = { fs->vfs(), b };
    char small[8];
    EXPECT_EQ(d_path(&p, small, 5), small); // "/a/b" and its NUL fill it exactly
    EXPECT_STREQ(small, "/a/b");
    EXPECT_EQ(d_path(&p, small, 4), ERR_PTR(-ENAMETOOLONG));
    EXPECT_EQ(dentry_path_raw(b, small, 5), small);
    EXPECT_EQ(dentry_path_raw(b, small, 4), ERR_PTR(-ENAMETOOLONG));
    EXPECT_EQ(d_path(&p, small, 0), ERR_PTR(-ENAMETOOLONG));
}

TEST_F(DPathTest, OtherRootsAndDetachedMounts)
{
    struct path pb = { fs->vfs(), b }, ra = { fs->vfs(), a }, rmp = { fs->vfs(), mp };
    EXPECT_EQ(text(__d_path(&pb, &ra, buf, sizeof(buf))), "/b");
    EXPECT_EQ(__d_path(&pb, &rmp, buf, sizeof(buf)), nullptr); // not on the way up
    // Up to the global root only for a mount in a namespace.
    EXPECT_EQ(d_absolute_path(&pb, buf, sizeof(buf)), ERR_PTR(-EINVAL));
    struct mnt_namespace ns = {};
    ns.seq = 1;
    fs->mnt.mnt_ns = &ns;
    EXPECT_EQ(text(d_absolute_path(&pb, buf, sizeof(buf))), "/a/b");
    struct path inner;
    ASSERT_EQ(vfs_path_lookup(other->root, other->vfs(), "inner", 0, &inner), 0);
    EXPECT_EQ(d_absolute_path(&inner, buf, sizeof(buf)), ERR_PTR(-EINVAL)); // never attached
    model_attach(&other->mnt, &fs->mnt, mp);
    EXPECT_EQ(text(d_absolute_path(&inner, buf, sizeof(buf))), "/a/mnt/inner");
    path_put(&inner);
    fs->mnt.mnt_ns = nullptr;
}

TEST_F(DPathTest, GetcwdCountsItsNulAndMarksAnUnreachableDirectory)
{
    struct path pb = { fs->vfs(), b }, pa = { fs->vfs(), a };
    set_fs_pwd(&fsx, &pb);
    EXPECT_EQ(getcwd(sizeof(buf)), 5);
    EXPECT_STREQ(cwd, "/a/b");
    EXPECT_EQ(getcwd(5), 5);
    EXPECT_EQ(getcwd(4), -ERANGE);

    // Root below the working directory (chroot without chdir).
    set_fs_pwd(&fsx, &pa);
    set_fs_root(&fsx, &pb);
    EXPECT_EQ(getcwd(sizeof(buf)), 16);
    EXPECT_STREQ(cwd, "(unreachable)/a");
    set_fs_pwd(&fsx, &pb);
    EXPECT_EQ(getcwd(sizeof(buf)), 2);
    EXPECT_STREQ(cwd, "/");

    // A removed working directory has no name.
    struct dentry *gone = dir(a, "gone");
    struct path pg = { fs->vfs(), gone };
    set_fs_pwd(&fsx, &pg);
    d_delete(gone);
    EXPECT_EQ(getcwd(sizeof(buf)), -ENOENT);
    set_fs_pwd(&fsx, &pb);
    dput(gone); // the tree's pin
}

char *named_by_op(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "anon:[%lu]", dentry->d_inode->i_ino);
}
const struct dentry_operations self_naming = { .d_dname = named_by_op };

TEST_F(DPathTest, PseudoNamesComeFromTheDentryUnlessItIsAMountRoot)
{
    struct dentry *anon = file(root(), "anon");
    anon->d_op = &self_naming;
    struct path p = { fs->vfs(), anon };
    std::string want = "anon:[" + std::to_string(anon->d_inode->i_ino) + "]";
    EXPECT_EQ(text(d_path(&p, buf, sizeof(buf))), want);

    // The root of a pseudo file system mounted somewhere: its mount path.
    other->root->d_op = &self_naming;
    model_attach(&other->mnt, &fs->mnt, mp);
    struct path r = { other->vfs(), other->root };
    EXPECT_EQ(text(d_path(&r, buf, sizeof(buf))), "/a/mnt");
    other->root->d_op = nullptr;

    EXPECT_EQ(text(simple_dname(anon, buf, sizeof(buf))), "/anon (deleted)");
}

TEST(DynamicDname, SixtyFourBytesAreTooMany)
{
    char buf[100];
    std::string s63(63, 'x'), s64(64, 'x');
    char *r = dynamic_dname(buf, sizeof(buf), "%s", s63.c_str()); // 64 bytes with the NUL
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(r, buf + sizeof(buf) - 64);
    EXPECT_EQ(dynamic_dname(buf, sizeof(buf), "%s", s64.c_str()), ERR_PTR(-ENAMETOOLONG));
    EXPECT_EQ(dynamic_dname(buf, 10, "%s", "0123456789"), ERR_PTR(-ENAMETOOLONG));
    EXPECT_EQ(dynamic_dname(buf, 11, "%s", "0123456789"), buf);
}

} // namespace
