// Permission checks, single-name lookups, attribute changes, ID mappings
// and the per-task root, working directory and umask.
#include "walk_fixture.h"
#include <norix/mnt_idmapping.h>
#include <norix/capability.h>
#include <norix/string.h>

namespace {

struct PermTest : WalkTest {
    struct inode *inode(umode_t mode, u32 uid, u32 gid)
    {
        struct inode *i = fs->make_inode(mode);
        i->i_uid = KUIDT_INIT(uid);
        i->i_gid = KGIDT_INIT(gid);
        return i;
    }
    int perm(struct inode *i, int mask) { return inode_permission(&nop_mnt_idmap, i, mask); }
};

TEST_F(PermTest, ModeBitsAndCapabilities)
{
    struct {
        umode_t mode;
        u32 uid, gid;    // of the file
        u32 me;          // caller's fsuid (fsgid 100)
        unsigned long long caps;
        int mask;
        int err;
    } cases[] = {
        // The owner triplet alone decides for the owner.
        { S_IFREG | 0077, 5, 100, 5, 0, MAY_READ, -EACCES },
        { S_IFREG | 0077, 5, 100, 6, 0, MAY_READ, 0 },          // group
        { S_IFREG | 0604, 5, 100, 6, 0, MAY_READ, -EACCES },    // group triplet, not other
        { S_IFREG | 0604, 5, 200, 6, 0, MAY_READ, 0 },          // other
        { S_IFREG | 0600, 5, 200, 6, 1ull << CAP_DAC_READ_SEARCH, MAY_READ, 0 },
        { S_IFREG | 0600, 5, 200, 6, 1ull << CAP_DAC_READ_SEARCH, MAY_WRITE, -EACCES },
        { S_IFREG | 0600, 5, 200, 6, 1ull << CAP_DAC_OVERRIDE, MAY_WRITE, 0 },
        // No capability executes a file with no execute bit.
        { S_IFREG | 0644, 5, 200, 6, 1ull << CAP_DAC_OVERRIDE, MAY_EXEC, -EACCES },
        { S_IFREG | 0100, 5, 200, 6, 1ull << CAP_DAC_OVERRIDE, MAY_EXEC, 0 },
        // Directories: search with read-search, create needs override.
        { S_IFDIR | 0, 5, 200, 6, 1ull << CAP_DAC_READ_SEARCH, MAY_EXEC, 0 },
        { S_IFDIR | 0, 5, 200, 6, 1ull << CAP_DAC_READ_SEARCH, MAY_WRITE | MAY_EXEC, -EACCES },
        { S_IFDIR | 0, 5, 200, 6, 1ull << CAP_DAC_OVERRIDE, MAY_WRITE | MAY_EXEC, 0 },
    };
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(i++);
        struct inode *ino = inode(c.mode, c.uid, c.gid);
        set_ids(c.me, 100);
        walk_caps = c.caps;
        EXPECT_EQ(perm(ino, c.mask), c.err);
        iput(ino);
    }
}

TEST_F(PermTest, WritesOnReadOnlyAndImmutableInodes)
{
    struct inode *reg = inode(S_IFREG | 0666, 0, 0);
    struct inode *chr = inode(S_IFCHR | 0666, 0, 0);
    fs->sb->s_flags |= SB_RDONLY;
    EXPECT_EQ(perm(reg, MAY_WRITE), -EROFS);
    EXPECT_EQ(perm(chr, MAY_WRITE), 0); // device files stay writable
    fs->sb->s_flags &= ~SB_RDONLY;
    reg->i_flags |= S_IMMUTABLE;
    EXPECT_EQ(perm(reg, MAY_WRITE), -EPERM);
    iput(reg);
    iput(chr);
}

TEST_F(PermTest, StickyDirectoriesAndProtectedSwitches)
{
    struct dentry *tmp = fs->add(root(), "tmp", S_IFDIR | 01777);
    tmp->d_inode->i_uid = KUIDT_INIT(3);
    struct dentry *victim = fs->add(tmp, "v", S_IFREG | 0644);
    victim->d_inode->i_uid = KUIDT_INIT(1);

    set_ids(2, 2);
    EXPECT_EQ(may_delete(&nop_mnt_idmap, tmp->d_inode, victim, false), -EPERM);
    set_ids(3, 3); // the directory's owner may
    EXPECT_EQ(may_delete(&nop_mnt_idmap, tmp->d_inode, victim, false), 0);
    EXPECT_EQ(may_delete(&nop_mnt_idmap, tmp->d_inode, victim, true), -ENOTDIR);

    EXPECT_EQ(sysctl_protected_write(&sysctl_protected_fifos, 3, 2), -EINVAL);
    EXPECT_EQ(sysctl_protected_fifos, 0);
    EXPECT_EQ(sysctl_protected_write(&sysctl_protected_fifos, 2, 2), 0);
    EXPECT_EQ(sysctl_protected_fifos, 2);
    sysctl_protected_fifos = 0;

    // A link owned by someone else in a sticky world-writable directory.
    struct dentry *link = fs->add(tmp, "l", S_IFLNK | 0777, "v");
    link->d_inode->i_uid = KUIDT_INIT(1);
    set_ids(2, 2);
    struct path p;
    ASSERT_EQ(kern_path("tmp/l", LOOKUP_FOLLOW, &p), 0);
    path_put(&p);
    sysctl_protected_symlinks = 1;
    EXPECT_EQ(kern_path("tmp/l", LOOKUP_FOLLOW, &p), -EACCES);
    sysctl_protected_symlinks = 0;
}

TEST_F(PermTest, SingleNameLookupsRefuseBadNames)
{
    struct dentry *d = fs->add(root(), "d", S_IFDIR | 0755);
    fs->add(d, "x", S_IFREG | 0644);
    inode_lock(d->d_inode);
    struct {
        const char *name;
        int len;
    } bad[] = { { "", 0 }, { ".", 1 }, { "..", 2 }, { "a/b", 3 }, { "x\0y", 3 } };
    for (auto &c : bad)
        EXPECT_EQ(PTR_ERR(lookup_one_len(c.name, d, c.len)), -EACCES) << c.len;
    struct dentry *x = lookup_one_len("x", d, 1);
    ASSERT_FALSE(IS_ERR(x));
    EXPECT_TRUE(d_is_reg(x));
    dput(x);
    inode_unlock(d->d_inode);

    struct dentry *neg = lookup_one_len_unlocked("nope", d, 4);
    ASSERT_FALSE(IS_ERR(neg));
    EXPECT_TRUE(d_is_negative(neg));
    dput(neg);
    EXPECT_EQ(PTR_ERR(lookup_positive_unlocked("nope", d, 4)), -ENOENT);
}

int setattr_calls;
int counting_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
    setattr_calls++;
    int err = setattr_prepare(idmap, dentry, attr);
    if (!err)
        setattr_copy(idmap, dentry->d_inode, attr);
    return err;
}
const struct inode_operations setattr_iops = { .setattr = counting_setattr };

TEST_F(PermTest, NotifyChangeKillsSetIdBitsAndChecksOrder)
{
    struct dentry *d = fs->add(root(), "suid", S_IFREG | 04755);
    d->d_inode->i_op = &setattr_iops;
    struct iattr ia = {};
    setattr_calls = 0;

    inode_lock(d->d_inode);
    ia.ia_valid = ATTR_FORCE | ATTR_KILL_SUID;
    EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), 0);
    EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 0755);
    EXPECT_EQ(setattr_calls, 1);
    // Nothing left to kill: the file system is not called.
    ia = {};
    ia.ia_valid = ATTR_KILL_SUID | ATTR_KILL_SGID;
    EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), 0);
    EXPECT_EQ(setattr_calls, 1);
    // Immutable comes before anything else.
    d->d_inode->i_flags |= S_IMMUTABLE;
    ia = {};
    ia.ia_valid = ATTR_MODE;
    ia.ia_mode = S_IFREG | 0700;
    EXPECT_EQ(notify_change(&nop_mnt_idmap, d, &ia, nullptr), -EPERM);
    d->d_inode->i_flags &= ~S_IMMUTABLE;
    inode_unlock(d->d_inode);

    struct dentry *l = fs->add(root(), "lnk", S_IFLNK | 0777, "suid");
    inode_lock(l->d_inode);
    ia = {};
    ia.ia_valid = ATTR_MODE;
    ia.ia_mode = S_IFLNK | 0700;
    EXPECT_EQ(notify_change(&nop_mnt_idmap, l, &ia, nullptr), -EOPNOTSUPP);
    inode_unlock(l->d_inode);

    // Both times: one attribute-change event; mtime alone: modify.
    EXPECT_EQ(attr_change_mask(ATTR_ATIME | ATTR_MTIME), 0x4u);
    EXPECT_EQ(attr_change_mask(ATTR_MTIME), 0x2u);
    EXPECT_EQ(attr_change_mask(ATTR_ATIME), 0x1u);
}

TEST_F(PermTest, WritesStripSetIdBitsOrRefuseToBlock)
{
    struct dentry *d = fs->add(root(), "prog", S_IFREG | 04755);
    d->d_inode->i_uid = KUIDT_INIT(5);
    fs->sb->s_flags |= SB_NOSEC;
    struct path p = { fs->vfs(), d };
    struct file *f = alloc_empty_file(O_RDWR, &cred);
    ASSERT_FALSE(IS_ERR(f));
    ASSERT_EQ(vfs_open(&p, f), 0);
    set_ids(5, 5);
    vfs_test_now = 5000;

    // A write that must not block fails before changing anything.
    inode_lock(d->d_inode);
    EXPECT_EQ(file_modified_flags(f, 0x8 /* IOCB_NOWAIT */), -EAGAIN);
    EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 04755);
    // An unprivileged write removes set-user-ID and updates the times...
    EXPECT_EQ(file_modified(f), 0);
    EXPECT_EQ(d->d_inode->i_mode, S_IFREG | 0755);
    EXPECT_EQ(d->d_inode->i_mtime.tv_sec, 5000);
    // ...and, with nothing left to strip, later writes skip the check.
    EXPECT_TRUE(IS_NOSEC(d->d_inode));
    inode_unlock(d->d_inode);
    fput(f);
    vfs_test_now = 1000;
}

TEST_F(PermTest, RelativeAccessTimeRule)
{
    struct dentry *d = fs->add(root(), "read-me", S_IFREG | 0644);
    struct inode *i = d->d_inode;
    struct path p = { fs->vfs(), d };
    fs->mnt.mnt.mnt_flags |= MNT_RELATIME;
    i->i_mtime = i->__i_ctime = { 100, 0 };
    struct {
        time64_t atime, now;
        bool update;
    } cases[] = {
        { 200, 200 + 86399, false }, // newer than mtime and ctime, under a day
        { 200, 200 + 86400, true },  // a day old
        { 100, 150, true },          // mtime >= atime
    };
    for (auto &c : cases) {
        i->i_atime = { c.atime, 0 };
        vfs_test_now = c.now;
        EXPECT_EQ(atime_needs_update(&p, i), c.update) << c.now - c.atime;
    }
    fs->sb->s_flags |= SB_RDONLY;
    EXPECT_FALSE(atime_needs_update(&p, i));
    fs->sb->s_flags &= ~SB_RDONLY;
    // touch_atime stores the current time.
    i->i_atime = { 100, 0 };
    vfs_test_now = 200;
    touch_atime(&p);
    EXPECT_EQ(i->i_atime.tv_sec, 200);
    fs->mnt.mnt.mnt_flags &= ~MNT_RELATIME;
    vfs_test_now = 1000;
}

TEST_F(PermTest, NewSizeLimits)
{
    struct inode *i = inode(S_IFREG | 0644, 0, 0);
    EXPECT_EQ(inode_newsize_ok(i, -1), -EINVAL);
    EXPECT_EQ(inode_newsize_ok(i, fs->sb->s_maxbytes + 1), -EFBIG);
    i_size_write(i, 10);
    i->i_flags |= S_SWAPFILE;
    EXPECT_EQ(inode_newsize_ok(i, 5), -ETXTBSY);
    i->i_flags &= ~S_SWAPFILE;
    iput(i);
}

TEST_F(PermTest, ChownAndChmodRules)
{
    struct dentry *d = fs->add(root(), "owned", S_IFREG | 0644);
    d->d_inode->i_uid = KUIDT_INIT(7);
    d->d_inode->i_gid = KGIDT_INIT(7);
    set_ids(7, 7);
    struct iattr ia = {};
    // A no-op chown by the owner needs no capability; a real one does.
    ia.ia_valid = ATTR_UID;
    ia.ia_vfsuid = VFSUIDT_INIT(KUIDT_INIT(7));
    EXPECT_EQ(setattr_prepare(&nop_mnt_idmap, d, &ia), 0);
    ia.ia_vfsuid = VFSUIDT_INIT(KUIDT_INIT(8));
    EXPECT_EQ(setattr_prepare(&nop_mnt_idmap, d, &ia), -EPERM);
    // chmod g+s by a non-member owner: the bit is silently dropped.
    d->d_inode->i_gid = KGIDT_INIT(99);
    ia = {};
    ia.ia_valid = ATTR_MODE;
    ia.ia_mode = S_IFREG | 02755;
    EXPECT_EQ(setattr_prepare(&nop_mnt_idmap, d, &ia), 0);
    EXPECT_EQ(ia.ia_mode, S_IFREG | 0755);
    // mode_strip_sgid: only for a set-group-ID directory not ours.
    struct inode *sgdir = inode(S_IFDIR | 02775, 0, 99);
    EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, sgdir, S_IFREG | 02755), S_IFREG | 0755);
    set_ids(7, 99);
    EXPECT_EQ(mode_strip_sgid(&nop_mnt_idmap, sgdir, S_IFREG | 02755), S_IFREG | 02755);
    iput(sgdir);
}

TEST_F(PermTest, IdentityMappingTranslatesNothing)
{
    for (u32 v : { 0u, 1000u, 0xffffffffu }) {
        EXPECT_EQ(make_vfsuid(&nop_mnt_idmap, &init_user_ns, KUIDT_INIT(v)).val, v);
        EXPECT_EQ(from_vfsgid(&nop_mnt_idmap, &init_user_ns, VFSGIDT_INIT(KGIDT_INIT(v))).val, v);
    }
    unsigned int count = refcount_read(&nop_mnt_idmap.count);
    EXPECT_EQ(mnt_idmap_get(&nop_mnt_idmap), &nop_mnt_idmap);
    mnt_idmap_put(&nop_mnt_idmap);
    EXPECT_EQ(refcount_read(&nop_mnt_idmap.count), count);
    struct mnt_idmap *m = alloc_mnt_idmap(&init_user_ns);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_FALSE(check_fsmapping(m, fs->sb)); // owner is the superblock's namespace
    mnt_idmap_put(m);
}

TEST_F(PermTest, FsStructCopiesAreIndependent)
{
    struct dentry *d = fs->add(root(), "wd", S_IFDIR | 0755);
    struct fs_struct *copy = copy_fs_struct(&fsx);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->umask, 022);
    struct path p = { fs->vfs(), d };
    set_fs_pwd(&fsx, &p);
    EXPECT_EQ(copy->pwd.dentry, root());
    fsx.umask = 077;
    EXPECT_EQ(copy->umask, 022);
    // Relative names start at the working directory.
    fs->add(d, "here", S_IFREG | 0644);
    struct path r;
    ASSERT_EQ(kern_path("here", 0, &r), 0);
    EXPECT_EQ(r.dentry->d_parent, d);
    path_put(&r);
    // chroot_fs_refs-style replacement keeps references balanced.
    free_fs_struct(copy);
}

} // namespace
