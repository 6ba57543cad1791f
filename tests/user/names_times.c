/*
 * Setting file times from user mode: explicit times, UTIME_NOW and
 * UTIME_OMIT, the range checks, descriptors and symlinks, the microsecond
 * and whole-second forms, and who may do what: "now" for anyone who may
 * write, explicit times only for the owner.
 */
#include "names.h"

static struct ustat64 st, before;

static void cleanup(void)
{
    u_unlink("/ntm/f");
    u_unlink("/ntm/shared");
    u_unlink("/ntm/private");
    u_unlink("/ntm/ln");
    u_rmdir("/ntm");
}

static long utimensat(int dfd, const char *name, const struct kts64 *t, int flags)
{
    return syscall4(NR_utimensat, dfd, (long)name, (long)t, flags);
}

/* As uid 1000 on root's files: "now" needs write permission, any
 * explicit time ownership. */
static int unprivileged(void)
{
    static const struct kts64 now[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } };
    static const struct kts64 set[2] = { { 5, 0 }, { 6, 0 } };
    static const struct kts64 now_omit[2] = { { 0, UTIME_NOW }, { 0, UTIME_OMIT } };
    if (utimensat(AT_FDCWD, "/ntm/shared", now, 0) != 0)
        return 1;
    if (utimensat(AT_FDCWD, "/ntm/shared", 0, 0) != 0)
        return 2;
    if (utimensat(AT_FDCWD, "/ntm/shared", set, 0) != -EPERM)
        return 3;
    if (utimensat(AT_FDCWD, "/ntm/shared", now_omit, 0) != -EPERM)
        return 4;
    if (utimensat(AT_FDCWD, "/ntm/private", now, 0) != -EACCES)
        return 5;
    return 0;
}

int main(void)
{
    cleanup();
    u_umask(022);
    CHECK(1, u_mkdir("/ntm", 0755) == 0 && make_file("/ntm/f", "x", 1) == 0);

    /* Explicit times, to the nanosecond; the change time moves too. */
    struct kts64 t[2] = { { 100, 5 }, { 200, 999999999 } };
    CHECK(2, u_stat64("/ntm/f", &before) == 0);
    CHECK(3, utimensat(AT_FDCWD, "/ntm/f", t, 0) == 0);
    CHECK(4, u_stat64("/ntm/f", &st) == 0 && st.st_atime == 100 && st.st_atime_nsec == 5 && st.st_mtime == 200 &&
                 st.st_mtime_nsec == 999999999);
    CHECK(5, st.st_ctime > before.st_ctime || (st.st_ctime == before.st_ctime && st.st_ctime_nsec >= before.st_ctime_nsec));

    /* OMIT keeps a time, NOW takes the current one. */
    t[0].tv_nsec = UTIME_NOW;
    t[1].tv_nsec = UTIME_OMIT;
    CHECK(6, utimensat(AT_FDCWD, "/ntm/f", t, 0) == 0);
    /* The file system may stamp the change time once more after the
     * access time, so a tick can fall between the two: "now" is no later
     * than the change time and no longer the explicit time set above. */
    CHECK(7, u_stat64("/ntm/f", &st) == 0 && st.st_mtime == 200 && st.st_mtime_nsec == 999999999 &&
                 !(st.st_atime == 100 && st.st_atime_nsec == 5) &&
                 (st.st_atime < st.st_ctime || (st.st_atime == st.st_ctime && st.st_atime_nsec <= st.st_ctime_nsec)));
    t[0].tv_nsec = UTIME_OMIT;
    CHECK(8, utimensat(AT_FDCWD, "/ntm/none", t, 0) == 0); /* nothing to do: not even looked up */
    CHECK(9, utimensat(AT_FDCWD, "/ntm/f", 0, 0) == 0);
    CHECK(10, u_stat64("/ntm/f", &st) == 0 && st.st_mtime == st.st_atime && st.st_mtime_nsec == st.st_atime_nsec &&
                  !(st.st_mtime == 200 && st.st_mtime_nsec == 999999999));

    /* Nanoseconds out of range, bad flags, bad pointers. */
    t[0] = (struct kts64){ 1, 1000000000 };
    t[1] = (struct kts64){ 1, 0 };
    CHECK(20, utimensat(AT_FDCWD, "/ntm/f", t, 0) == -EINVAL);
    t[0].tv_nsec = -1;
    CHECK(21, utimensat(AT_FDCWD, "/ntm/f", t, 0) == -EINVAL);
    t[0].tv_nsec = 0;
    CHECK(22, utimensat(AT_FDCWD, "/ntm/f", t, 0x1) == -EINVAL);
    CHECK(23, utimensat(AT_FDCWD, "/ntm/f", (struct kts64 *)0xc0000000, 0) == -EFAULT);
    CHECK(24, utimensat(AT_FDCWD, 0, t, 0) == -EFAULT);

    /* A descriptor with no name: its file; flags are refused then. */
    long fd = u_open("/ntm/f", O_RDONLY, 0);
    CHECK(30, fd >= 0);
    t[0] = (struct kts64){ 300, 0 };
    t[1] = (struct kts64){ 400, 0 };
    CHECK(31, utimensat(fd, 0, t, 0) == 0 && u_stat64("/ntm/f", &st) == 0 && st.st_atime == 300 && st.st_mtime == 400);
    CHECK(32, utimensat(fd, 0, t, AT_SYMLINK_NOFOLLOW) == -EINVAL);
    u_close(fd);
    long pfd = u_open("/ntm/f", O_PATH, 0);
    CHECK(33, utimensat(pfd, 0, t, 0) == -EBADF);
    t[1].tv_sec = 410;
    CHECK(34, utimensat(pfd, "", t, AT_EMPTY_PATH) == 0 && u_stat64("/ntm/f", &st) == 0 && st.st_mtime == 410);
    u_close(pfd);

    /* A symlink's own times with AT_SYMLINK_NOFOLLOW, its target's without. */
    CHECK(40, u_symlink("f", "/ntm/ln") == 0);
    t[0] = (struct kts64){ 500, 0 };
    t[1] = (struct kts64){ 600, 0 };
    CHECK(41, utimensat(AT_FDCWD, "/ntm/ln", t, AT_SYMLINK_NOFOLLOW) == 0);
    CHECK(42, u_lstat64("/ntm/ln", &st) == 0 && st.st_mtime == 600 && u_stat64("/ntm/f", &st) == 0 && st.st_mtime == 410);
    CHECK(43, utimensat(AT_FDCWD, "/ntm/ln", t, 0) == 0 && u_stat64("/ntm/f", &st) == 0 && st.st_mtime == 600);

    /* The 32-bit forms: nanoseconds, microseconds, whole seconds. */
    struct ts32 t32[2] = { { 700, 7 }, { 800, 8 } };
    CHECK(50, syscall4(NR_utimensat32, AT_FDCWD, (long)"/ntm/f", (long)t32, 0) == 0);
    CHECK(51, u_stat64("/ntm/f", &st) == 0 && st.st_atime == 700 && st.st_atime_nsec == 7 && st.st_mtime == 800);
    struct tv32 tv[2] = { { 900, 1 }, { 1000, 999999 } };
    CHECK(52, syscall2(NR_utimes, (long)"/ntm/f", (long)tv) == 0);
    CHECK(53, u_stat64("/ntm/f", &st) == 0 && st.st_atime == 900 && st.st_atime_nsec == 1000 &&
                  st.st_mtime_nsec == 999999000);
    tv[1].tv_usec = 1000000;
    CHECK(54, syscall3(NR_futimesat, AT_FDCWD, (long)"/ntm/f", (long)tv) == -EINVAL);
    tv[1].tv_usec = -1;
    CHECK(55, syscall2(NR_utimes, (long)"/ntm/f", (long)tv) == -EINVAL);
    long dfd = u_open("/ntm", O_RDONLY | O_DIRECTORY, 0);
    tv[1].tv_usec = 0;
    CHECK(56, syscall3(NR_futimesat, dfd, (long)"f", (long)tv) == 0 && u_stat64("/ntm/f", &st) == 0 && st.st_mtime == 1000);
    u_close(dfd);
    u32 ub[2] = { 1100, 1200 };
    CHECK(57, syscall2(NR_utime, (long)"/ntm/f", (long)ub) == 0);
    CHECK(58, u_stat64("/ntm/f", &st) == 0 && st.st_atime == 1100 && st.st_mtime == 1200 && st.st_mtime_nsec == 0);

    /* Who may: as another user on root's files. */
    CHECK(60, make_file("/ntm/shared", "s", 1) == 0 && syscall2(NR_chmod, (long)"/ntm/shared", 0666) == 0);
    CHECK(61, make_file("/ntm/private", "p", 1) == 0);
    int r = as_user(unprivileged);
    if (r)
        CHECK(70 + r, 0);

    cleanup();
    return 0;
}
