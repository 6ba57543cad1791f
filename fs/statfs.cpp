// File-system statistics: statfs, fstatfs, their 64-bit forms and ustat.
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/libfs.h>
#include <norix/mount.h>
#include <norix/namei.h>
#include <norix/dcache.h>
#include <norix/kdev_t.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/syscalls.h>

#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
#define ST_NOSYMFOLLOW 0x2000

// The user records of this 32-bit system.
struct statfs_user {
    u32 f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    u32 f_namelen, f_frsize, f_flags, f_spare[4];
};
static_assert(sizeof(struct statfs_user) == 64);

struct statfs64_user {
    u32 f_type, f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    u32 f_fsid[2];
    u32 f_namelen, f_frsize, f_flags, f_spare[4];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct statfs64_user) == 84);

struct ustat_user {
    s32 f_tfree;
    u32 f_tinode;
    char f_fname[6];
    char f_fpack[6];
};
static_assert(sizeof(struct ustat_user) == 20);

static int flags_by_mnt(int mnt_flags)
{
    int flags = 0;
    if (mnt_flags & MNT_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNT_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNT_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNT_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNT_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNT_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNT_RELATIME)
        flags |= ST_RELATIME;
    if (mnt_flags & MNT_NOSYMFOLLOW)
        flags |= ST_NOSYMFOLLOW;
    return flags;
}

static int flags_by_sb(unsigned long s_flags)
{
    int flags = 0;
    if (s_flags & SB_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & SB_MANDLOCK)
        flags |= ST_MANDLOCK;
    if (s_flags & SB_RDONLY)
        flags |= ST_RDONLY;
    return flags;
}

static int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
    if (!dentry->d_sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int retval = dentry->d_sb->s_op->statfs(dentry, buf);
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

int vfs_get_fsid(struct dentry *dentry, decltype(kstatfs::f_fsid) *fsid)
{
    struct kstatfs st;
    int error = statfs_by_dentry(dentry, &st);
    if (error)
        return error;
    memcpy(fsid, &st.f_fsid, sizeof(*fsid));
    return 0;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    if (!error)
        buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->dentry->d_sb->s_flags);
    return error;
}

int user_statfs(const char *pathname, struct kstatfs *st)
{
    struct path path;
    unsigned int lookup_flags = LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT;
    int error;
retry:
    error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (!error) {
        error = vfs_statfs(&path, st);
        path_put(&path);
        if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    return error;
}

int fd_statfs(int fd, struct kstatfs *st)
{
    struct fd f = fdget_raw((unsigned int)fd);
    int error = -EBADF;
    if (fd_file(f)) {
        error = vfs_statfs(&fd_file(f)->f_path, st);
        fdput(f);
    }
    return error;
}

static int do_statfs_native(struct kstatfs *st, struct statfs_user *p)
{
    struct statfs_user buf;
    if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
        return -EOVERFLOW;
    if (st->f_bsize < 0 || st->f_frsize < 0)
        return -EOVERFLOW;
    if (st->f_files != ~0ull && (st->f_files >> 32))
        return -EOVERFLOW;
    if (st->f_ffree != ~0ull && (st->f_ffree >> 32))
        return -EOVERFLOW;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = (u32)st->f_type;
    buf.f_bsize = (u32)st->f_bsize;
    buf.f_blocks = (u32)st->f_blocks;
    buf.f_bfree = (u32)st->f_bfree;
    buf.f_bavail = (u32)st->f_bavail;
    buf.f_files = (u32)st->f_files;
    buf.f_ffree = (u32)st->f_ffree;
    buf.f_fsid[0] = (u32)st->f_fsid.val[0];
    buf.f_fsid[1] = (u32)st->f_fsid.val[1];
    buf.f_namelen = (u32)st->f_namelen;
    buf.f_frsize = (u32)st->f_frsize;
    buf.f_flags = (u32)st->f_flags;
    if (copy_to_user(p, &buf, sizeof(buf)))
        return -EFAULT;
    return 0;
}

static int do_statfs64(struct kstatfs *st, struct statfs64_user *p)
{
    struct statfs64_user buf;
    memset(&buf, 0, sizeof(buf));
    buf.f_type = (u32)st->f_type;
    buf.f_bsize = (u32)st->f_bsize;
    buf.f_blocks = st->f_blocks;
    buf.f_bfree = st->f_bfree;
    buf.f_bavail = st->f_bavail;
    buf.f_files = st->f_files;
    buf.f_ffree = st->f_ffree;
    buf.f_fsid[0] = (u32)st->f_fsid.val[0];
    buf.f_fsid[1] = (u32)st->f_fsid.val[1];
    buf.f_namelen = (u32)st->f_namelen;
    buf.f_frsize = (u32)st->f_frsize;
    buf.f_flags = (u32)st->f_flags;
    if (copy_to_user(p, &buf, sizeof(buf)))
        return -EFAULT;
    return 0;
}

long sys_statfs(const char *pathname, struct statfs_user *buf)
{
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    if (!error)
        error = do_statfs_native(&st, buf);
    return error;
}

long sys_fstatfs(unsigned int fd, struct statfs_user *buf)
{
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    if (!error)
        error = do_statfs_native(&st, buf);
    return error;
}

long sys_statfs64(const char *pathname, size_t sz, struct statfs64_user *buf)
{
    struct kstatfs st;
    if (sz != sizeof(*buf))
        return -EINVAL;
    int error = user_statfs(pathname, &st);
    if (!error)
        error = do_statfs64(&st, buf);
    return error;
}

long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64_user *buf)
{
    struct kstatfs st;
    if (sz != sizeof(*buf))
        return -EINVAL;
    int error = fd_statfs((int)fd, &st);
    if (!error)
        error = do_statfs64(&st, buf);
    return error;
}

// Programs built with the 8-byte aligned record pass 88 for the same 84 bytes.
long sys_statfs64_wrapper(const char *pathname, size_t sz, struct statfs64_user *buf)
{
    return sys_statfs64(pathname, sz == 88 ? 84 : sz, buf);
}

long sys_fstatfs64_wrapper(unsigned int fd, size_t sz, struct statfs64_user *buf)
{
    return sys_fstatfs64(fd, sz == 88 ? 84 : sz, buf);
}

long sys_ustat(unsigned dev, struct ustat_user *ubuf)
{
    // The old encoding: 12-bit major in bits 8..19, minor split around it.
    dev_t kdev = MKDEV((dev >> 8) & 0xfff, (dev & 0xff) | ((dev >> 12) & 0xfff00));
    struct super_block *s = user_get_super(kdev, false);
    if (!s)
        return -EINVAL;
    struct kstatfs sbuf;
    int err = statfs_by_dentry(s->s_root, &sbuf);
    drop_super(s);
    if (err)
        return err;
    struct ustat_user tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.f_tfree = (s32)sbuf.f_bfree;
    tmp.f_tinode = (u32)sbuf.f_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}
