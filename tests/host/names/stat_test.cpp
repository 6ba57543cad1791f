// File status: the user records built from an attribute record (the old
// record's overflow rules, the kernel-only bits statx never shows), the
// result mask vfs_getattr reports, statx's refusals, byte accounting, and
// the device-number and file-type conversions.
#include "names_fixture.h"
#include <norix/kdev_t.h>
#include <norix/fs_types.h>
#include <norix/libfs.h>
#include <norix/string.h>

namespace {

// The records convert owners for the calling task: a task is needed.
struct StatRecords : NamesTest {};

struct kstat basic_stat()
{
    struct kstat s = {};
    s.result_mask = STATX_BASIC_STATS;
    s.mode = S_IFREG | 0644;
    s.nlink = 1;
    s.ino = 42;
    s.size = 100;
    s.uid = KUIDT_INIT(70000);
    s.gid = KGIDT_INIT(5);
    s.dev = MKDEV(0x12u, 0x34567u);
    s.atime = { 0x100000001ll, 7 };
    return s;
}

TEST_F(StatRecords, OnlyTheOldRecordOverflows)
{
    struct {
        const char *what;
        void (*change)(struct kstat *);
        int old_err;
    } cases[] = {
        { "fits", [](struct kstat *) {}, 0 },
        { "2 GiB - 1", [](struct kstat *s) { s->size = 0x7fffffff; }, 0 },
        { "2 GiB", [](struct kstat *s) { s->size = 0x80000000ll; }, -EOVERFLOW },
        { "inode number past 32 bits", [](struct kstat *s) { s->ino = 1ull << 32; }, -EOVERFLOW },
        { "65535 links", [](struct kstat *s) { s->nlink = 65535; }, 0 },
        { "65536 links", [](struct kstat *s) { s->nlink = 65536; }, -EOVERFLOW },
    };
    for (auto &t : cases) {
        struct kstat s = basic_stat();
        t.change(&s);
        EXPECT_EQ(cp_new_stat(&s, user<struct stat>()), t.old_err) << t.what;
        EXPECT_EQ(cp_new_stat64(&s, user<struct stat64>()), 0) << t.what;
        struct stat64 &st64 = seen<struct stat64>();
        EXPECT_EQ(st64.st_size, s.size) << t.what;
        EXPECT_EQ(st64.st_ino, s.ino) << t.what;
    }
}

TEST_F(StatRecords, FieldsAreNarrowedAndEncoded)
{
    struct kstat s = basic_stat();
    ASSERT_EQ(cp_new_stat(&s, user<struct stat>()), 0);
    struct stat st = seen<struct stat>();
    memset(ubuf, 0xaa, sizeof(ubuf));
    ASSERT_EQ(cp_new_stat64(&s, user<struct stat64>()), 0);
    struct stat64 st64 = seen<struct stat64>();
    // An owner past 16 bits becomes the overflow id in the old record only.
    EXPECT_EQ(st.st_uid, 65534);
    EXPECT_EQ(st.st_gid, 5);
    EXPECT_EQ(st64.st_uid, 70000u);
    // Minor 0x34567, major 0x12: 0x67 | 0x12 << 8 | 0x34500 << 12.
    EXPECT_EQ(st.st_dev, 0x34501267u);
    EXPECT_EQ(st64.st_dev, 0x34501267ull);
    EXPECT_EQ(new_decode_dev(0x34501267u), MKDEV(0x12, 0x34567));
    // Seconds are cut to 32 bits; padding reads 0.
    EXPECT_EQ(st.st_atime, 1u);
    EXPECT_EQ(st64.st_atime, 1u);
    EXPECT_EQ(st64.st_atime_nsec, 7u);
    EXPECT_EQ(st.__unused4, 0u);
    EXPECT_EQ(st64.__pad0[0], 0);
    EXPECT_EQ(st64.__st_ino, 42u);
}

TEST_F(StatRecords, StatxHidesKernelOnlyBits)
{
    struct kstat s = basic_stat();
    s.result_mask |= STATX_CHANGE_COOKIE | STATX_MNT_ID;
    s.attributes = STATX_ATTR_CHANGE_MONOTONIC | STATX_ATTR_APPEND;
    s.rdev = MKDEV(0xabcu, 0xfffffu);
    s.mnt_id = 9;
    ASSERT_EQ(cp_statx(&s, user<struct statx>()), 0);
    struct statx &sx = seen<struct statx>();
    EXPECT_EQ(sx.stx_mask, STATX_BASIC_STATS | STATX_MNT_ID);
    EXPECT_EQ(sx.stx_attributes, STATX_ATTR_APPEND);
    EXPECT_EQ(sx.stx_rdev_major, 0xabcu);
    EXPECT_EQ(sx.stx_rdev_minor, 0xfffffu);
    EXPECT_EQ(sx.stx_dev_minor, 0x34567u);
    EXPECT_EQ(sx.stx_uid, 70000u);
    EXPECT_EQ(sx.stx_atime.tv_sec, 0x100000001ll);
    EXPECT_EQ(sx.stx_atime.__reserved, 0);
    EXPECT_EQ(sx.__spare0[0], 0);
    EXPECT_EQ(sx.__spare3[11], 0u);
    EXPECT_EQ(sx.stx_mnt_id, 9u);
}

TEST_F(NamesTest, GetattrReportsWhatTheFileSystemKeeps)
{
    struct dentry *d = file(root(), "f");
    struct path p = { fs->vfs(), d };
    struct kstat s;
    ASSERT_EQ(vfs_getattr(&p, &s, STATX_BASIC_STATS | STATX_BTIME, 0), 0);
    EXPECT_EQ(s.result_mask, STATX_BASIC_STATS);
    EXPECT_EQ(s.attributes_mask, STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX);
    EXPECT_EQ(s.ino, d->d_inode->i_ino);

    fs->sb->s_flags |= SB_NOATIME;
    d->d_inode->i_flags |= S_AUTOMOUNT;
    ASSERT_EQ(vfs_getattr(&p, &s, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(s.result_mask, STATX_BASIC_STATS & ~STATX_ATIME);
    EXPECT_EQ(s.attributes, STATX_ATTR_AUTOMOUNT);
    fs->sb->s_flags &= ~SB_NOATIME;

    // The internal flag is for the file system's getattr only.
    EXPECT_EQ(vfs_getattr(&p, &s, STATX_BASIC_STATS, AT_GETATTR_NOSEC), -EPERM);
}

TEST_F(NamesTest, StatxRefusesReservedBitsAndTheFourthSyncType)
{
    file(root(), "f");
    struct statx &sx = seen<struct statx>();
    struct {
        unsigned flags, mask;
        int err;
    } cases[] = {
        { 0, STATX__RESERVED, -EINVAL },
        { AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC, 0, -EINVAL },
        { 0x1, 0, -EINVAL },
        { AT_STATX_DONT_SYNC, STATX_CHANGE_COOKIE, 0 },
        { AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, 0 },
    };
    // do_statx leaves the name to its caller.
    auto statx_of = [&](const char *name, unsigned flags, unsigned mask) {
        struct filename *fn = getname_kernel(name);
        int err = do_statx(AT_FDCWD, fn, flags, mask, user<struct statx>());
        putname(fn);
        return err;
    };
    for (auto &t : cases) {
        memset(&sx, 0, sizeof(sx));
        EXPECT_EQ(statx_of("/f", t.flags, t.mask), t.err) << t.flags << " " << t.mask;
        if (!t.err)
            EXPECT_EQ(sx.stx_mask, STATX_BASIC_STATS | STATX_MNT_ID);
    }
    ASSERT_EQ(statx_of("/", 0, 0), 0);
    EXPECT_TRUE(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

TEST_F(NamesTest, BytesCarryIntoBlocksAndBorrowBack)
{
    struct inode *inode = fs->make_inode(S_IFREG | 0644);
    inode_add_bytes(inode, 511);
    EXPECT_EQ(inode->i_blocks, 0u);
    EXPECT_EQ(inode->i_bytes, 511);
    inode_add_bytes(inode, 1);
    EXPECT_EQ(inode->i_blocks, 1u);
    EXPECT_EQ(inode->i_bytes, 0);
    inode_sub_bytes(inode, 1);
    EXPECT_EQ(inode->i_blocks, 0u);
    EXPECT_EQ(inode->i_bytes, 511);
    inode_add_bytes(inode, 5 * 512 + 3);
    EXPECT_EQ(inode_get_bytes(inode), 511 + 5 * 512 + 3);
    inode_set_bytes(inode, 1000);
    EXPECT_EQ(inode->i_blocks, 1u);
    EXPECT_EQ(inode->i_bytes, 488);
    iput(inode);
}

TEST(FileTypes, ModesCodesAndRecordTypesCorrespond)
{
    struct {
        umode_t mode;
        unsigned char ftype, dtype;
    } cases[] = {
        { 0, FT_UNKNOWN, DT_UNKNOWN },      { S_IFREG, FT_REG_FILE, DT_REG }, { S_IFDIR, FT_DIR, DT_DIR },
        { S_IFCHR, FT_CHRDEV, DT_CHR },     { S_IFBLK, FT_BLKDEV, DT_BLK },   { S_IFIFO, FT_FIFO, DT_FIFO },
        { S_IFSOCK, FT_SOCK, DT_SOCK },     { S_IFLNK, FT_SYMLINK, DT_LNK },
    };
    for (auto &t : cases) {
        EXPECT_EQ(fs_umode_to_ftype(t.mode | 0644), t.ftype);
        EXPECT_EQ(fs_ftype_to_dtype(t.ftype), t.dtype);
        EXPECT_EQ(fs_umode_to_dtype(t.mode), t.dtype);
    }
    EXPECT_EQ(fs_ftype_to_dtype(FT_MAX), DT_UNKNOWN);
    EXPECT_EQ(fs_umode_to_ftype(0150000), FT_UNKNOWN);
}

} // namespace
