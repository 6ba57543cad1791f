// Opening by name over the model tree: creation with the umask, the
// exclusive and trailing-slash rules, symlinks at the last component,
// truncation, O_PATH, O_TMPFILE, and allocation failure during a create.
#include "walk_fixture.h"
#include <norix/string.h>

long nr_dentry_sum();

namespace {

struct OpenTest : WalkTest {
    struct dentry *dir, *file;
    void SetUp() override
    {
        WalkTest::SetUp();
        dir = fs->add(root(), "dir", S_IFDIR | 0755);
        file = fs->add(dir, "file", S_IFREG | 0644);
        i_size_write(file->d_inode, 100);
        fs->add(dir, "dangling", S_IFLNK | 0777, "made-by-link");
        fs->add(dir, "to_file", S_IFLNK | 0777, "file");
    }
    // The flags as open(2) turns them into a request.
    struct open_flags op_for(int flags, umode_t mode = 0)
    {
        struct open_flags op = {};
        op.open_flag = flags;
        op.mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode & S_IALLUGO) | ((flags & __O_TMPFILE) ? 0 : S_IFREG)
                                                    : 0;
        if (flags & __O_TMPFILE)
            op.mode |= S_IFREG;
        int acc = flags & O_ACCMODE;
        op.acc_mode = (acc == O_RDONLY ? MAY_READ : acc == O_WRONLY ? MAY_WRITE : MAY_READ | MAY_WRITE);
        if (flags & O_TRUNC)
            op.acc_mode |= MAY_WRITE;
        if (flags & O_PATH)
            op.acc_mode = 0;
        op.intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
        if (flags & O_CREAT) {
            op.intent |= LOOKUP_CREATE;
            if (flags & O_EXCL) {
                op.intent |= LOOKUP_EXCL;
                flags |= O_NOFOLLOW;
            }
        }
        if (flags & O_DIRECTORY)
            op.lookup_flags |= LOOKUP_DIRECTORY;
        if (!(flags & O_NOFOLLOW))
            op.lookup_flags |= LOOKUP_FOLLOW;
        return op;
    }
    struct file *open(const char *name, int flags, umode_t mode = 0)
    {
        struct filename *fn = getname_kernel(name);
        if (IS_ERR(fn))
            return (struct file *)fn;
        struct open_flags op = op_for(flags, mode);
        struct file *f = do_filp_open(AT_FDCWD, fn, &op);
        putname(fn);
        return f;
    }
    int open_err(const char *name, int flags, umode_t mode = 0)
    {
        struct file *f = open(name, flags, mode);
        if (IS_ERR(f))
            return PTR_ERR(f);
        fput(f);
        return 0;
    }
};

TEST_F(OpenTest, CreateAppliesTheUmaskAndExclusivity)
{
    struct file *f = open("dir/new", O_CREAT | O_RDWR, 0666);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_TRUE(f->f_mode & FMODE_CREATED);
    EXPECT_TRUE(f->f_mode & FMODE_OPENED);
    EXPECT_EQ(file_inode(f)->i_mode, S_IFREG | 0644);
    fput(f);

    struct {
        const char *name;
        int flags;
        int err;
    } cases[] = {
        { "dir/new", O_CREAT | O_EXCL, -EEXIST },
        { "dir/new", O_CREAT, 0 },                      // exists: opened
        { "dir/dangling", O_CREAT | O_EXCL, -EEXIST },  // the link is not followed
        { "dir/new/", O_CREAT, -EISDIR },                // trailing slash
        { "dir/.", O_CREAT, -EISDIR },
        { "dir", O_CREAT, -EISDIR },
        { "dir", O_WRONLY, -EISDIR },
        { "dir/file", O_DIRECTORY, -ENOTDIR },
        { "dir/missing", O_RDONLY, -ENOENT },
        { "dir/to_file", O_NOFOLLOW, -ELOOP },
        { "dir/to_file", O_RDONLY, 0 },
        { "dir", O_TMPFILE | O_RDWR, 0 },
        { "dir/file", O_TMPFILE | O_RDWR, -ENOTDIR },
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_err(c.name, c.flags, 0644), c.err);
    }
}

TEST_F(OpenTest, CreateThroughADanglingLinkMakesItsTarget)
{
    struct file *f = open("dir/dangling", O_CREAT | O_WRONLY, 0600);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_STREQ((const char *)f->f_path.dentry->d_name.name, "made-by-link");
    fput(f);
}

TEST_F(OpenTest, TruncateEmptiesOnlyExistingRegularFiles)
{
    struct file *f = open("dir/file", O_RDONLY | O_TRUNC);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_EQ(i_size_read(file->d_inode), 0);
    fput(f);
}

TEST_F(OpenTest, PathOpensRecordOnlyThePath)
{
    struct file *f = open("dir", O_PATH);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_EQ(f->f_path.dentry, dir);
    EXPECT_EQ(f->f_op, nullptr);
    fput(f);
}

TEST_F(OpenTest, PermissionAndReadOnlyRules)
{
    set_ids(1000, 1000);
    // Others may read a 0644 file, not write it.
    EXPECT_EQ(open_err("dir/file", O_RDONLY), 0);
    EXPECT_EQ(open_err("dir/file", O_WRONLY), -EACCES);
    // No write permission on the directory: a missing name reports that,
    // an existing one opens.
    EXPECT_EQ(open_err("dir/x", O_CREAT | O_RDONLY, 0644), -EACCES);
    EXPECT_EQ(open_err("dir/file", O_CREAT | O_RDONLY, 0644), 0);

    set_ids(0, 0);
    fs->sb->s_flags |= SB_RDONLY;
    EXPECT_EQ(open_err("dir/file", O_RDONLY | O_CREAT, 0644), 0);
    EXPECT_EQ(open_err("dir/x", O_CREAT | O_RDONLY, 0644), -EROFS);
    EXPECT_EQ(open_err("dir/file", O_RDWR), -EROFS);
    fs->sb->s_flags &= ~SB_RDONLY;
}

const struct inode_operations lookup_only_iops = { .lookup = model_dir_iops.lookup };

TEST_F(OpenTest, TmpfileLinkabilityFollowsExcl)
{
    struct dentry *plain = fs->add(root(), "plain", S_IFDIR | 0755);
    plain->d_inode->i_op = &lookup_only_iops;
    EXPECT_EQ(open_err("plain", O_TMPFILE | O_RDWR, 0600), -EOPNOTSUPP);

    struct file *f = open("dir", O_TMPFILE | O_RDWR, 0600);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_TRUE(file_inode(f)->i_state & I_LINKABLE);
    fput(f);
    f = open("dir", O_TMPFILE | O_RDWR | O_EXCL, 0600);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    EXPECT_FALSE(file_inode(f)->i_state & I_LINKABLE);
    fput(f);
}

TEST_F(OpenTest, AllocationFailureDuringCreateLeavesNoTrace)
{
    bool saw_enomem = false;
    for (long n = 0; n < 30; n++) {
        long dentries = nr_dentry_sum();
        host_fail_alloc_after(n);
        struct file *f = open("dir/fresh", O_CREAT | O_RDWR, 0644);
        host_fail_alloc_after(-1);
        if (PTR_ERR(f) == -ENOMEM) {
            saw_enomem = true;
            // Nothing half made: the name still does not exist.
            EXPECT_EQ(open_err("dir/fresh", O_RDONLY), -ENOENT);
            shrink_dcache_parent(dir);
            EXPECT_LE(nr_dentry_sum(), dentries);
            continue;
        }
        ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
        fput(f);
        break;
    }
    EXPECT_TRUE(saw_enomem);
    EXPECT_EQ(open_err("dir/fresh", O_RDONLY), 0);
}

} // namespace
