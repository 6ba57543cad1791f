/*
 * File status from user mode: the fields of stat, stat64 and statx and
 * how they agree; links followed or not; descriptors and empty names;
 * the old record's overflow; statx's masks and flags; readlink's lengths.
 */
#include "names.h"

static struct ustat st;
static struct ustat64 st64, l64;
static struct ustatx sx;
static char buf[4200];
static char target[4200];

static void cleanup(void)
{
    static const char *const files[] = { "/nst/f", "/nst/big", "/nst/ln", "/nst/long", "/nst/toolong", "/nst/chr" };
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++)
        u_unlink(files[i]);
    u_rmdir("/nst");
}

static u32 encode_dev(u32 major, u32 minor) { return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12); }

int main(void)
{
    cleanup();
    u_umask(022);
    CHECK(1, u_mkdir("/nst", 0755) == 0);
    memset(buf, 'z', 5000);
    CHECK(2, make_file("/nst/f", buf, 5000) == 0);
    CHECK(3, u_symlink("f", "/nst/ln") == 0);

    /* stat64 and statx of one file agree field by field. */
    CHECK(10, u_stat64("/nst/f", &st64) == 0);
    CHECK(11, st64.st_mode == (S_IFREG | 0644) && st64.st_nlink == 1 && st64.st_uid == 0 && st64.st_gid == 0);
    CHECK(12, st64.st_size == 5000 && st64.st_blksize == 4096 && st64.st_ino == st64.st_ino32 && st64.st_rdev == 0);
    CHECK(13, u_statx(AT_FDCWD, "/nst/f", 0, STATX_BASIC_STATS, &sx) == 0);
    CHECK(14, sx.stx_ino == st64.st_ino && sx.stx_size == 5000 && sx.stx_mode == st64.st_mode &&
                  sx.stx_nlink == 1 && sx.stx_blksize == 4096);
    CHECK(15, encode_dev(sx.stx_dev_major, sx.stx_dev_minor) == st64.st_dev && (st64.st_dev >> 32) == 0);
    CHECK(16, sx.stx_mtime.tv_sec == st64.st_mtime && sx.stx_mtime.tv_nsec == st64.st_mtime_nsec &&
                  sx.stx_ctime.tv_sec == st64.st_ctime && sx.stx_atime.tv_nsec == st64.st_atime_nsec);
    /* The old record carries the same, in its narrower fields. */
    CHECK(17, syscall2(NR_stat, (long)"/nst/f", (long)&st) == 0);
    CHECK(18, st.st_ino == st64.st_ino && st.st_mode == st64.st_mode && st.st_size == 5000 &&
                  st.st_dev == (u32)st64.st_dev && st.st_mtime == st64.st_mtime && st.unused4 == 0);

    /* A device's number in both encodings. */
    CHECK(19, u_mknod("/nst/chr", S_IFCHR | 0600, encode_dev(0x123, 0x45678)) == 0);
    CHECK(20, u_stat64("/nst/chr", &st64) == 0 && st64.st_rdev == encode_dev(0x123, 0x45678));
    CHECK(21, u_statx(AT_FDCWD, "/nst/chr", 0, STATX_BASIC_STATS, &sx) == 0 && sx.stx_rdev_major == 0x123 &&
                  sx.stx_rdev_minor == 0x45678);

    /* Links: lstat reports the link, stat its target. */
    CHECK(22, u_lstat64("/nst/ln", &l64) == 0 && (l64.st_mode & S_IFMT) == S_IFLNK && l64.st_size == 1);
    CHECK(23, u_stat64("/nst/ln", &st64) == 0 && (st64.st_mode & S_IFMT) == S_IFREG && st64.st_size == 5000);
    CHECK(24, syscall2(NR_lstat, (long)"/nst/ln", (long)&st) == 0 && st.st_ino == (u32)l64.st_ino);
    CHECK(25, syscall4(NR_fstatat64, AT_FDCWD, (long)"/nst/ln", (long)&st64, AT_SYMLINK_NOFOLLOW) == 0 &&
                  st64.st_ino == l64.st_ino);
    CHECK(26, u_statx(AT_FDCWD, "/nst/ln", AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 && sx.stx_ino == l64.st_ino);

    /* Descriptors: fstat, an empty name with AT_EMPTY_PATH (O_PATH too),
     * and AT_FDCWD with an empty name for the working directory. */
    long fd = u_open("/nst/f", O_RDONLY, 0);
    CHECK(30, fd >= 0);
    CHECK(31, u_fstat64(fd, &st64) == 0 && st64.st_size == 5000);
    CHECK(32, syscall2(NR_fstat, fd, (long)&st) == 0 && st.st_size == 5000);
    u_close(fd);
    long pfd = u_open("/nst/ln", O_PATH | O_NOFOLLOW, 0);
    CHECK(33, pfd >= 0);
    CHECK(34, syscall4(NR_fstatat64, pfd, (long)"", (long)&st64, AT_EMPTY_PATH) == 0 && st64.st_ino == l64.st_ino);
    CHECK(35, u_fstat64(pfd, &st64) == 0 && (st64.st_mode & S_IFMT) == S_IFLNK);
    CHECK(36, u_statx(pfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 && sx.stx_ino == l64.st_ino);
    CHECK(37, syscall4(NR_fstatat64, AT_FDCWD, (long)"", (long)&st64, AT_EMPTY_PATH) == 0 &&
                  (st64.st_mode & S_IFMT) == S_IFDIR);
    CHECK(38, syscall4(NR_fstatat64, pfd, (long)"", (long)&st64, 0) == -ENOENT);
    CHECK(39, syscall4(NR_fstatat64, AT_FDCWD, (long)"/nst/f", (long)&st64, 0x1) == -EINVAL);
    CHECK(40, u_fstat64(1000, &st64) == -EBADF);
    CHECK(41, u_stat64("/nst/f", (struct ustat64 *)0xc0000000) == -EFAULT);
    CHECK(42, u_stat64((const char *)0xc0000000, &st64) == -EFAULT);

    /* Sizes past 2 GiB overflow only the old record. */
    fd = u_open("/nst/big", O_CREAT | O_RDWR | O_LARGEFILE, 0600);
    CHECK(45, fd >= 0 && syscall4(NR_ftruncate64, fd, 0, 0x80000000, 0) == 0);
    u_close(fd);
    CHECK(46, syscall2(NR_stat, (long)"/nst/big", (long)&st) == -EOVERFLOW);
    CHECK(47, u_stat64("/nst/big", &st64) == 0 && st64.st_size == 0x80000000ll);
    CHECK(48, u_statx(AT_FDCWD, "/nst/big", 0, STATX_BASIC_STATS, &sx) == 0 && sx.stx_size == 0x80000000ull);

    /* statx: mask 0 still reports what the file system fills; the mount
     * root is marked; bad masks and flags are refused. */
    memset(&sx, 0xff, sizeof(sx));
    CHECK(50, u_statx(AT_FDCWD, "/nst/f", 0, 0, &sx) == 0);
    CHECK(51, sx.stx_mask == (STATX_BASIC_STATS | STATX_MNT_ID) && sx.stx_size == 5000);
    CHECK(52, sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0 && sx.spare0 == 0 && sx.spare3[11] == 0);
    CHECK(53, (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT));
    CHECK(54, u_statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0 &&
                  (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) && !(sx.stx_mask & STATX_BTIME) &&
                  !(sx.stx_mask & 0x40000000u));
    CHECK(55, u_statx(AT_FDCWD, "/nst/f", 0, 0x80000000u, &sx) == -EINVAL);
    CHECK(56, u_statx(AT_FDCWD, "/nst/f", AT_STATX_FORCE_SYNC | AT_STATX_DONT_SYNC, 0, &sx) == -EINVAL);
    CHECK(57, u_statx(AT_FDCWD, "/nst/f", 0x1, 0, &sx) == -EINVAL);
    CHECK(58, u_statx(AT_FDCWD, "/nst/f", AT_STATX_DONT_SYNC, 0x40000000u, &sx) == 0 &&
                  !(sx.stx_mask & 0x40000000u));
    CHECK(59, u_statx(AT_FDCWD, "/nst/f", 0, 0, (struct ustatx *)0xc0000000) == -EFAULT);

    /* readlink: lengths without a NUL, truncation, refusals. */
    memset(buf, '#', 32);
    CHECK(60, u_readlink("/nst/ln", buf, 32) == 1 && buf[0] == 'f' && buf[1] == '#');
    CHECK(61, u_readlink("/nst/ln", buf, 0) == -EINVAL);
    CHECK(62, u_readlink("/nst/ln", buf, -1) == -EINVAL);
    CHECK(63, u_readlink("/nst/f", buf, 32) == -EINVAL);
    CHECK(64, u_readlink("/nst/none", buf, 32) == -ENOENT);
    CHECK(65, u_readlink("/nst/ln", (char *)0xc0000000, 32) == -EFAULT);
    CHECK(66, syscall4(NR_readlinkat, pfd, (long)"", (long)buf, 32) == 1 && buf[0] == 'f');
    u_close(pfd);
    pfd = u_open("/nst/f", O_PATH, 0);
    CHECK(67, syscall4(NR_readlinkat, pfd, (long)"", (long)buf, 32) == -ENOENT);
    u_close(pfd);
    /* The longest body, 4095 bytes, comes back whole; a shorter buffer
     * gets its start. */
    memset(target, 'a', 4095);
    target[4095] = 0;
    CHECK(70, u_symlink(target, "/nst/long") == 0);
    memset(buf, 0, sizeof(buf));
    CHECK(71, u_readlink("/nst/long", buf, sizeof(buf)) == 4095 && buf[4094] == 'a' && buf[4095] == 0);
    CHECK(72, u_readlink("/nst/long", buf, 10) == 10);
    CHECK(73, u_lstat64("/nst/long", &l64) == 0 && l64.st_size == 4095);
    target[4095] = 'a';
    target[4096] = 0;
    CHECK(74, u_symlink(target, "/nst/toolong") == -ENAMETOOLONG);

    cleanup();
    CHECK(80, u_stat64("/nst", &st64) == -ENOENT);
    return 0;
}
