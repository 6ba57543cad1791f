/*
 * Size, allocation, access, mode and owner from user mode: truncate
 * growing with zeroes and shrinking, ftruncate's 32-bit limit and open
 * mode, fallocate's flag rules, access answered for the real ids, and
 * chmod and chown with the set-ID bits they clear.
 */
#include "names.h"

static struct ustat64 st;
static char buf[10000];

static void cleanup(void)
{
    static const char *const files[] = { "/nat/f", "/nat/ro", "/nat/fifo", "/nat/secret", "/nat/suid", "/nat/ln",
                                         "/nat/mine", "/nat/x" };
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++)
        u_unlink(files[i]);
    u_rmdir("/nat/d");
    u_rmdir("/nat");
}

static int all_zero(const char *p, int n)
{
    for (int i = 0; i < n; i++)
        if (p[i])
            return 0;
    return 1;
}

static long fallocate(long fd, int mode, long off, long len)
{
    /* The 64-bit offset and length go in register pairs r2:r3 and r4:r5. */
    return syscall6(NR_fallocate, fd, mode, off, off < 0 ? -1 : 0, len, len < 0 ? -1 : 0);
}

/* As uid 1000 (owning /nat/mine, group 0 kept): no chmod or chown of
 * root's file; chown only to oneself; a set-group-ID bit for a group the
 * caller is not in is dropped by chmod. */
static int unprivileged(void)
{
    if (syscall2(NR_chmod, (long)"/nat/f", 0777) != -EPERM)
        return 1;
    if (syscall3(NR_chown, (long)"/nat/mine", 0, -1) != -EPERM)
        return 2;
    if (syscall3(NR_chown, (long)"/nat/mine", 1000, -1) != 0)
        return 3;
    if (syscall2(NR_chmod, (long)"/nat/mine", 02755) != 0)
        return 4;
    if (u_stat64("/nat/mine", &st) != 0 || st.st_mode != (S_IFREG | 0755))
        return 5;
    if (syscall2(NR_truncate, (long)"/nat/f", 0) != -EACCES)
        return 6;
    if (syscall2(NR_access, (long)"/nat/secret", 4) != -EACCES)
        return 7;
    return 0;
}

/* With real uid 1000 and effective uid 0, as a set-user-ID program runs:
 * access answers for the real user, AT_EACCESS for the effective one. */
static int setuid_program(void)
{
    if (u_setresuid(1000, 0, 0) != 0)
        return 1;
    if (syscall2(NR_access, (long)"/nat/secret", 4) != -EACCES)
        return 2;
    if (syscall4(NR_faccessat2, AT_FDCWD, (long)"/nat/secret", 4, AT_EACCESS) != 0)
        return 3;
    if (syscall3(NR_faccessat, AT_FDCWD, (long)"/nat/secret", 4) != -EACCES)
        return 4;
    /* The override was undone: the effective user still reads it. */
    long fd = u_open("/nat/secret", O_RDONLY, 0);
    if (fd < 0)
        return 5;
    u_close(fd);
    return 0;
}

int main(void)
{
    cleanup();
    u_umask(022);
    CHECK(1, u_mkdir("/nat", 0755) == 0 && make_file("/nat/f", "abc", 3) == 0);

    /* Growing reads zeroes past the old end; shrinking then growing again
     * brings back no old data. */
    CHECK(10, syscall2(NR_truncate, (long)"/nat/f", 10000) == 0);
    long fd = u_open("/nat/f", O_RDWR, 0);
    CHECK(11, fd >= 0);
    /* Touched first: a read cannot yet fault in a fresh user page while
     * it has a high-memory page of the file mapped. */
    memset(buf, 0x55, sizeof(buf));
    long n = u_read(fd, buf, sizeof(buf));
    if (n != 10000) {
        char m[24] = "names_attr: read -00000\n";
        long v = n < 0 ? -n : n;
        for (int i = 22; i > 17; i--, v /= 10)
            m[i] = '0' + v % 10;
        if (n >= 0)
            m[17] = '+';
        u_write(1, m, 24);
        CHECK(100, 0);
    }
    CHECK(9, memcmp(buf, "abc", 3) == 0);
    CHECK(8, all_zero(buf + 3, 9997));
    CHECK(12, syscall2(NR_ftruncate, fd, 2) == 0 && u_fstat64(fd, &st) == 0 && st.st_size == 2);
    CHECK(13, syscall2(NR_ftruncate, fd, 5000) == 0);
    CHECK(14, syscall3(NR_lseek, fd, 0, 0) == 0 && u_read(fd, buf, sizeof(buf)) == 5000 && buf[0] == 'a' &&
                  buf[1] == 'b' && all_zero(buf + 2, 4998));
    CHECK(15, syscall4(NR_truncate64, (long)"/nat/f", 0, 4096, 0) == 0 && u_stat64("/nat/f", &st) == 0 &&
                  st.st_size == 4096);
    CHECK(16, syscall2(NR_ftruncate, fd, -1) == -EINVAL);
    /* Without O_LARGEFILE the 32-bit call stops at 2 GiB; the 64-bit
     * one does not. */
    CHECK(17, syscall2(NR_ftruncate, fd, 0x80000000) == -EINVAL);
    CHECK(18, syscall4(NR_ftruncate64, fd, 0, 0x80000000, 0) == 0 && u_fstat64(fd, &st) == 0 &&
                  st.st_size == 0x80000000ll);
    CHECK(19, syscall2(NR_ftruncate, fd, 3) == 0);
    u_close(fd);
    CHECK(20, syscall2(NR_truncate, (long)"/nat/f", -1) == -EINVAL);
    CHECK(21, syscall2(NR_truncate, (long)"/nat/none", -1) == -EINVAL); /* before the lookup */
    CHECK(22, u_mkdir("/nat/d", 0755) == 0 && syscall2(NR_truncate, (long)"/nat/d", 0) == -EISDIR);
    CHECK(23, u_mknod("/nat/fifo", S_IFIFO | 0644, 0) == 0 && syscall2(NR_truncate, (long)"/nat/fifo", 0) == -EINVAL);
    fd = u_open("/nat/f", O_RDONLY, 0);
    CHECK(24, syscall2(NR_ftruncate, fd, 0) == -EINVAL); /* not -EBADF */
    CHECK(25, syscall2(NR_ftruncate, 1000, 0) == -EBADF);

    /* fallocate's flag rules come before anything about the file. */
    CHECK(30, fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 10) == -EOPNOTSUPP);
    CHECK(31, fallocate(fd, FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10) == -EINVAL);
    CHECK(32, fallocate(fd, 0x80, 0, 10) == -EOPNOTSUPP);
    CHECK(33, fallocate(fd, 0, 0, 0) == -EINVAL);
    CHECK(34, fallocate(fd, 0, -1, 10) == -EINVAL);
    CHECK(35, fallocate(fd, 0, 0, 10) == -EBADF); /* read-only */
    u_close(fd);
    fd = u_open("/nat/f", O_RDWR, 0);
    CHECK(36, fallocate(fd, 0, 0, 10) == -EOPNOTSUPP); /* the RAM file system has none */
    u_close(fd);
    fd = u_open("/nat/d", O_RDONLY | O_DIRECTORY, 0);
    CHECK(37, fallocate(fd, 0, 0, 10) == -EBADF);
    u_close(fd);
    CHECK(38, fallocate(1000, 0, 0, 10) == -EBADF);

    /* access: the mode bits, flags, and root's answers. */
    CHECK(40, syscall2(NR_access, (long)"/nat/f", 0) == 0 && syscall2(NR_access, (long)"/nat/f", 6) == 0);
    CHECK(41, syscall2(NR_access, (long)"/nat/f", 8) == -EINVAL);
    CHECK(42, syscall2(NR_access, (long)"/nat/f", 1) == -EACCES); /* no execute bit at all */
    CHECK(43, syscall2(NR_access, (long)"/nat/none", 0) == -ENOENT);
    CHECK(44, syscall4(NR_faccessat2, AT_FDCWD, (long)"/nat/f", 0, 0x1) == -EINVAL);
    CHECK(45, u_symlink("none", "/nat/ln") == 0);
    CHECK(46, syscall4(NR_faccessat2, AT_FDCWD, (long)"/nat/ln", 0, AT_SYMLINK_NOFOLLOW) == 0 &&
                  syscall2(NR_access, (long)"/nat/ln", 0) == -ENOENT);
    CHECK(47, make_file("/nat/secret", "s", 1) == 0 && syscall2(NR_chmod, (long)"/nat/secret", 0600) == 0);
    int r = in_child(setuid_program);
    if (r)
        CHECK(50 + r, 0);

    /* chmod keeps the type, follows links; fchmod refuses O_PATH. */
    CHECK(60, syscall2(NR_chmod, (long)"/nat/f", 0170000 | 0640) == 0 && u_stat64("/nat/f", &st) == 0 &&
                  st.st_mode == (S_IFREG | 0640));
    CHECK(61, u_symlink("f", "/nat/x") == 0 && syscall2(NR_chmod, (long)"/nat/x", 0600) == 0 &&
                  u_stat64("/nat/f", &st) == 0 && st.st_mode == (S_IFREG | 0600));
    fd = u_open("/nat/f", O_PATH, 0);
    CHECK(62, syscall2(NR_fchmod, fd, 0644) == -EBADF);
    u_close(fd);
    fd = u_open("/nat/f", O_RDONLY, 0);
    CHECK(63, syscall2(NR_fchmod, fd, 0644) == 0 && u_stat64("/nat/f", &st) == 0 && st.st_mode == (S_IFREG | 0644));
    u_close(fd);
    CHECK(64, syscall4(NR_fchmodat2, AT_FDCWD, (long)"/nat/f", 0600, 0x1) == -EINVAL);
    CHECK(65, syscall4(NR_fchmodat2, AT_FDCWD, (long)"/nat/f", 0600, 0) == 0 &&
                  syscall3(NR_fchmodat, AT_FDCWD, (long)"/nat/f", 0644) == 0);

    /* chown: owner and group, -1 leaving each; a regular file loses its
     * set-user-ID bit, and set-group-ID with group execute. */
    CHECK(70, make_file("/nat/suid", "x", 1) == 0 && syscall2(NR_chmod, (long)"/nat/suid", 06755) == 0);
    CHECK(71, syscall3(NR_chown, (long)"/nat/suid", -1, -1) == 0 && u_stat64("/nat/suid", &st) == 0 &&
                  st.st_mode == (S_IFREG | 0755) && st.st_uid == 0);
    CHECK(72, syscall2(NR_chmod, (long)"/nat/suid", 06745) == 0 && syscall3(NR_chown, (long)"/nat/suid", 7, 8) == 0);
    CHECK(73, u_stat64("/nat/suid", &st) == 0 && st.st_uid == 7 && st.st_gid == 8 && st.st_mode == (S_IFREG | 02745));
    CHECK(74, syscall2(NR_chmod, (long)"/nat/d", 06755) == 0 && syscall3(NR_chown, (long)"/nat/d", 9, 9) == 0 &&
                  u_stat64("/nat/d", &st) == 0 && st.st_mode == (S_IFDIR | 06755)); /* directories keep them */
    CHECK(75, syscall3(NR_lchown, (long)"/nat/x", 11, 12) == 0 && u_lstat64("/nat/x", &st) == 0 && st.st_uid == 11 &&
                  u_stat64("/nat/x", &st) == 0 && st.st_uid == 0);
    CHECK(76, syscall5(NR_fchownat, AT_FDCWD, (long)"/nat/x", 0, 0, 0x1) == -EINVAL);
    CHECK(77, syscall3(NR_fchown, 1000, 0, 0) == -EBADF);
    fd = u_open("/nat/f", O_RDONLY, 0);
    CHECK(78, syscall3(NR_fchown, fd, 3, -1) == 0 && u_stat64("/nat/f", &st) == 0 && st.st_uid == 3 && st.st_gid == 0);
    u_close(fd);

    /* An unprivileged owner. */
    CHECK(80, make_file("/nat/mine", "m", 1) == 0 && syscall3(NR_chown, (long)"/nat/mine", 1000, 0) == 0);
    r = as_user(unprivileged);
    if (r)
        CHECK(80 + r, 0);

    cleanup();
    CHECK(99, u_stat64("/nat", &st) == -ENOENT);
    return 0;
}
