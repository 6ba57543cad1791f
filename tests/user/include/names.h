/* Name, status, time and attribute calls of the names_* test programs,
 * with the records and constants they use. */
#ifndef USER_NAMES_H
#define USER_NAMES_H

#include "check.h"
#include "uapi.h"

#define NR_link 9
#define NR_unlink 10
#define NR_mknod 14
#define NR_chmod 15
#define NR_utime 30
#define NR_access 33
#define NR_rename 38
#define NR_mkdir 39
#define NR_rmdir 40
#define NR_symlink 83
#define NR_readlink 85
#define NR_truncate 92
#define NR_ftruncate 93
#define NR_fchmod 94
#define NR_stat 106
#define NR_lstat 107
#define NR_fstat 108
#define NR_getcwd 183
#define NR_truncate64 193
#define NR_ftruncate64 194
#define NR_stat64 195
#define NR_lstat64 196
#define NR_fstat64 197
#define NR_lchown 198
#define NR_fchown 207
#define NR_setresuid 208
#define NR_setresgid 210
#define NR_chown 212
#define NR_utimes 269
#define NR_mkdirat 323
#define NR_mknodat 324
#define NR_fchownat 325
#define NR_futimesat 326
#define NR_fstatat64 327
#define NR_unlinkat 328
#define NR_renameat 329
#define NR_linkat 330
#define NR_symlinkat 331
#define NR_readlinkat 332
#define NR_fchmodat 333
#define NR_faccessat 334
#define NR_utimensat32 348
#define NR_fallocate 352
#define NR_renameat2 382
#define NR_statx 397
#define NR_utimensat 412
#define NR_faccessat2 439
#define NR_fchmodat2 452
#define NR_open 5
#define NR_chdir 12
#define NR_chroot 61
#define NR_fchdir 133
#define NR_lseek 19
#define NR_mount 21
#define NR_umount2 52
#define NR_umask 60
#define NR_pipe 42

#define EEXIST 17
#define EXDEV 18
#define ENOTDIR 20
#define EISDIR 21
#define EBADF 9
#define EACCES 13
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define EMLINK 31
#define ENAMETOOLONG 36
#define ENOTEMPTY 39
#define ELOOP 40
#define EOVERFLOW 75
#define EOPNOTSUPP 95
#define ERANGE 34
#define ETXTBSY 26
#define EFBIG 27
#define ENODEV 19

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_EACCESS 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000
#define AT_STATX_FORCE_SYNC 0x2000
#define AT_STATX_DONT_SYNC 0x4000

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_TRUNC 0x200
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_LARGEFILE 0x20000
#define O_PATH 0x200000
#define O_TMPFILE (0x400000 | O_DIRECTORY)

#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 04000
#define S_ISGID 02000

#define RENAME_NOREPLACE 1
#define RENAME_EXCHANGE 2
#define RENAME_WHITEOUT 4

#define UTIME_NOW ((1l << 30) - 1l)
#define UTIME_OMIT ((1l << 30) - 2l)

#define STATX_BASIC_STATS 0x7ffu
#define STATX_ATIME 0x20u
#define STATX_BTIME 0x800u
#define STATX_MNT_ID 0x1000u
#define STATX_ATTR_MOUNT_ROOT 0x2000ull

#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
#define FALLOC_FL_COLLAPSE_RANGE 0x08

/* struct stat of the old calls (64 bytes). */
struct ustat {
    u32 st_dev, st_ino;
    u16 st_mode, st_nlink, st_uid, st_gid;
    u32 st_rdev, st_size, st_blksize, st_blocks;
    u32 st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
    u32 unused4, unused5;
};

/* struct stat64 (104 bytes). */
struct ustat64 {
    u64 st_dev;
    u8 pad0[4];
    u32 st_ino32;
    u32 st_mode, st_nlink, st_uid, st_gid;
    u64 st_rdev;
    u8 pad3[4];
    s64 st_size __attribute__((aligned(8)));
    u32 st_blksize;
    u64 st_blocks __attribute__((aligned(8)));
    u32 st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
    u64 st_ino;
};

struct ustatx_ts {
    s64 tv_sec;
    u32 tv_nsec;
    s32 reserved;
};

struct ustatx {
    u32 stx_mask, stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink, stx_uid, stx_gid;
    u16 stx_mode, spare0;
    u64 stx_ino, stx_size, stx_blocks, stx_attributes_mask;
    struct ustatx_ts stx_atime, stx_btime, stx_ctime, stx_mtime;
    u32 stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
    u64 stx_mnt_id;
    u32 stx_dio_mem_align, stx_dio_offset_align;
    u64 spare3[12];
};

struct kts64 {
    s64 tv_sec;
    s64 tv_nsec;
};

struct ts32 {
    s32 tv_sec;
    s32 tv_nsec;
};

struct tv32 {
    s32 tv_sec;
    s32 tv_usec;
};

static inline long u_open(const char *name, int flags, int mode) { return syscall3(NR_open, (long)name, flags, mode); }
static inline long u_close(long fd) { return syscall1(__NR_close, fd); }
static inline long u_mkdir(const char *name, int mode) { return syscall2(NR_mkdir, (long)name, mode); }
static inline long u_rmdir(const char *name) { return syscall1(NR_rmdir, (long)name); }
static inline long u_unlink(const char *name) { return syscall1(NR_unlink, (long)name); }
static inline long u_mknod(const char *name, int mode, unsigned dev) { return syscall3(NR_mknod, (long)name, mode, dev); }
static inline long u_symlink(const char *t, const char *n) { return syscall2(NR_symlink, (long)t, (long)n); }
static inline long u_link(const char *o, const char *n) { return syscall2(NR_link, (long)o, (long)n); }
static inline long u_rename(const char *o, const char *n) { return syscall2(NR_rename, (long)o, (long)n); }
static inline long u_renameat2(int od, const char *o, int nd, const char *n, unsigned flags)
{
    return syscall5(NR_renameat2, od, (long)o, nd, (long)n, flags);
}
static inline long u_stat64(const char *name, struct ustat64 *st) { return syscall2(NR_stat64, (long)name, (long)st); }
static inline long u_lstat64(const char *name, struct ustat64 *st) { return syscall2(NR_lstat64, (long)name, (long)st); }
static inline long u_fstat64(long fd, struct ustat64 *st) { return syscall2(NR_fstat64, fd, (long)st); }
static inline long u_statx(int dfd, const char *name, int flags, unsigned mask, struct ustatx *st)
{
    return syscall5(NR_statx, dfd, (long)name, flags, mask, (long)st);
}
static inline long u_readlink(const char *name, char *buf, int n) { return syscall3(NR_readlink, (long)name, (long)buf, n); }
static inline long u_write(long fd, const void *b, unsigned n) { return syscall3(__NR_write, fd, (long)b, n); }
static inline long u_read(long fd, void *b, unsigned n) { return syscall3(__NR_read, fd, (long)b, n); }
static inline long u_chdir(const char *name) { return syscall1(NR_chdir, (long)name); }
static inline long u_getcwd(char *buf, unsigned long n) { return syscall2(NR_getcwd, (long)buf, n); }
static inline long u_umask(int m) { return syscall1(NR_umask, m); }
static inline long u_setresuid(int r, int e, int s) { return syscall3(NR_setresuid, r, e, s); }
static inline long u_setresgid(int r, int e, int s) { return syscall3(NR_setresgid, r, e, s); }
static inline long u_fork(void) { return syscall0(__NR_fork); }
static inline long u_wait(long pid, int *status) { return syscall4(__NR_wait4, pid, (long)status, 0, 0); }

/* A file with the given contents. */
static inline int make_file(const char *name, const char *text, unsigned n)
{
    long fd = u_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return (int)fd;
    long w = n ? u_write(fd, text, n) : 0;
    u_close(fd);
    return w == (long)n ? 0 : -1;
}

static inline int str_eq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

/* Runs fn in a child; the child's exit code. */
static inline int in_child(int (*fn)(void))
{
    long pid = u_fork();
    if (pid == 0)
        sys_exit_group(fn());
    int status = 0;
    if (pid < 0 || u_wait(pid, &status) != pid)
        return 251;
    return (status >> 8) & 0xff;
}

/*
 * Runs fn in a child that dropped to uid and gid 1000; the child's exit
 * code (0 when every check there passed).
 */
static inline int as_user(int (*fn)(void))
{
    long pid = u_fork();
    if (pid == 0) {
        if (u_setresgid(1000, 1000, 1000) || u_setresuid(1000, 1000, 1000))
            sys_exit_group(250);
        sys_exit_group(fn());
    }
    int status = 0;
    if (pid < 0 || u_wait(pid, &status) != pid)
        return 251;
    return (status >> 8) & 0xff;
}

#endif
