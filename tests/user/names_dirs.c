/*
 * Making and removing names from user mode: mkdir, mknod, rmdir, unlink,
 * symlink and link with their *at forms on the root file system, the
 * errors of each (existing and missing names, trailing slashes, dots,
 * the wrong type, loops, long names) and what an unprivileged caller may
 * not do.
 */
#include "names.h"

static struct ustat64 st, st2;
static char buf[300];
static char long_name[300];

static void cleanup(void)
{
    static const char *const files[] = { "/nd/f", "/nd/g", "/nd/h", "/nd/t0", "/nd/fifo", "/nd/chr", "/nd/s",
                                         "/nd/s2", "/nd/sl", "/nd/la", "/nd/lb", "/nd/w", "/nd/sticky/rootfile",
                                         "/nd/open/userfile", "/nd/open/wh", "/nd/at/file", "/nd/tmpname" };
    static const char *const dirs[] = { "/nd/a", "/nd/sticky", "/nd/open", "/nd/at/sub", "/nd/at", "/nd" };
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++)
        u_unlink(files[i]);
    for (unsigned i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
        u_rmdir(dirs[i]);
}

/* As uid 1000: no creating in root's 0755 directory, no device nodes but
 * the whiteout, no removing root's file from a sticky directory, no
 * hard link by descriptor. */
static int unprivileged(void)
{
    if (u_mkdir("/nd/nope", 0755) != -EACCES)
        return 1;
    if (u_mknod("/nd/open/chr", S_IFCHR | 0600, 0x0103) != -EPERM)
        return 2;
    if (u_mknod("/nd/open/wh", S_IFCHR | 0600, 0) != 0)
        return 3;
    if (u_unlink("/nd/open/wh") != 0)
        return 4;
    if (u_unlink("/nd/sticky/rootfile") != -EPERM)
        return 5;
    if (make_file("/nd/open/userfile", "u", 1) != 0)
        return 6;
    long fd = u_open("/nd/open/userfile", O_RDONLY, 0);
    if (fd < 0)
        return 7;
    if (syscall5(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/nd/open/byfd", AT_EMPTY_PATH) != -ENOENT)
        return 8;
    u_close(fd);
    if (u_rmdir("/nd/a") != -EACCES)
        return 9;
    return 0;
}

int main(void)
{
    cleanup();
    u_umask(022);

    /* mkdir: the new directory, its mode under the umask, and the names
     * that already exist ("/", ".", a trailing "." component). */
    CHECK(1, u_mkdir("/nd", 0777) == 0);
    CHECK(2, u_stat64("/nd", &st) == 0 && st.st_mode == (S_IFDIR | 0755) && st.st_nlink == 2);
    CHECK(3, u_mkdir("/nd", 0755) == -EEXIST);
    CHECK(4, u_mkdir("/nd/a/", 0755) == 0);
    CHECK(5, u_stat64("/nd", &st) == 0 && st.st_nlink == 3);
    CHECK(6, u_mkdir("/nd/a/.", 0755) == -EEXIST);
    CHECK(7, u_mkdir("/", 0755) == -EEXIST);
    CHECK(8, u_mkdir("/nd/missing/x", 0755) == -ENOENT);
    CHECK(9, u_mkdir("", 0755) == -ENOENT);

    /* mknod: each type, the regular type by 0, and the refused ones. */
    CHECK(10, u_mknod("/nd/f/", S_IFREG | 0644, 0) == -ENOENT);
    CHECK(11, u_mknod("/nd/f", S_IFREG | 0666, 0) == 0);
    CHECK(12, u_stat64("/nd/f", &st) == 0 && st.st_mode == (S_IFREG | 0644) && st.st_size == 0);
    CHECK(13, u_mknod("/nd/t0", 0644, 0) == 0);
    CHECK(14, u_stat64("/nd/t0", &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG);
    CHECK(15, u_mknod("/nd/fifo", S_IFIFO | 0600, 0x1234) == 0);
    CHECK(16, u_stat64("/nd/fifo", &st) == 0 && st.st_mode == (S_IFIFO | 0600) && st.st_rdev == 0);
    /* Major 0x12, minor 0x345: 0x45 | 0x12 << 8 | 0x300 << 12. */
    CHECK(17, u_mknod("/nd/chr", S_IFCHR | 0600, 0x301245) == 0);
    CHECK(18, u_stat64("/nd/chr", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR && st.st_rdev == 0x301245);
    CHECK(19, u_mknod("/nd/d", S_IFDIR | 0755, 0) == -EPERM);
    CHECK(20, u_mknod("/nd/x", 0150000 | 0644, 0) == -EINVAL);
    CHECK(21, u_mknod("/nd/f", S_IFREG | 0644, 0) == -EEXIST);

    /* rmdir: "/", dots, a non-empty directory, a file, a missing name. */
    CHECK(30, u_rmdir("/") == -EBUSY);
    CHECK(31, u_rmdir("/nd/a/.") == -EINVAL);
    CHECK(32, u_rmdir("/nd/a/..") == -ENOTEMPTY);
    CHECK(33, u_rmdir("/nd") == -ENOTEMPTY);
    CHECK(34, u_rmdir("/nd/f") == -ENOTDIR);
    CHECK(35, u_rmdir("/nd/none") == -ENOENT);

    /* unlink: a trailing slash asks for a directory, which unlink never
     * removes. */
    CHECK(40, u_unlink("/nd/f/") == -ENOTDIR);
    CHECK(41, u_unlink("/nd/none/") == -ENOENT);
    CHECK(42, u_unlink("/nd/a") == -EISDIR);
    CHECK(43, u_unlink("/") == -EISDIR);
    CHECK(44, u_unlink("/nd/..") == -EISDIR);
    CHECK(45, u_unlink("/nd/f/x") == -ENOTDIR);
    CHECK(46, u_unlink("/nd/t0") == 0 && u_stat64("/nd/t0", &st) == -ENOENT);

    /* symlink: the link itself, its text, and the refused targets. */
    CHECK(50, u_symlink("target-text", "/nd/s") == 0);
    CHECK(51, u_lstat64("/nd/s", &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK && st.st_size == 11);
    CHECK(52, u_readlink("/nd/s", buf, sizeof(buf)) == 11 && memcmp(buf, "target-text", 11) == 0);
    CHECK(53, u_symlink("", "/nd/s2") == -ENOENT);
    CHECK(54, u_symlink("x", "/nd/s") == -EEXIST);
    CHECK(55, u_symlink("x", "/nd/new/") == -ENOENT && u_symlink("x", "/nd/f/") == -EEXIST);

    /* link: a second name of one inode; directories and missing sources
     * refused; a symlink is linked itself unless asked to follow. */
    CHECK(60, u_link("/nd/f", "/nd/g") == 0);
    CHECK(61, u_stat64("/nd/f", &st) == 0 && u_stat64("/nd/g", &st2) == 0 && st.st_ino == st2.st_ino &&
                  st2.st_nlink == 2);
    CHECK(62, u_link("/nd/a", "/nd/a2") == -EPERM);
    CHECK(63, u_link("/nd/none", "/nd/x") == -ENOENT);
    CHECK(64, u_link("/nd/f", "/nd/chr") == -EEXIST);
    CHECK(65, u_symlink("f", "/nd/sl") == 0);
    CHECK(66, syscall5(NR_linkat, AT_FDCWD, (long)"/nd/sl", AT_FDCWD, (long)"/nd/la", 0) == 0);
    CHECK(67, u_lstat64("/nd/la", &st) == 0 && (st.st_mode & S_IFMT) == S_IFLNK);
    CHECK(68, syscall5(NR_linkat, AT_FDCWD, (long)"/nd/sl", AT_FDCWD, (long)"/nd/lb", AT_SYMLINK_FOLLOW) == 0);
    CHECK(69, u_lstat64("/nd/lb", &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG && st.st_nlink == 3);
    CHECK(70, syscall5(NR_linkat, AT_FDCWD, (long)"/nd/f", AT_FDCWD, (long)"/nd/x", 0x1) == -EINVAL);
    /* By descriptor (root holds CAP_DAC_READ_SEARCH). */
    long fd = u_open("/nd/f", O_RDONLY, 0);
    CHECK(71, fd >= 0);
    CHECK(72, syscall5(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/nd/h", AT_EMPTY_PATH) == 0);
    CHECK(73, u_stat64("/nd/h", &st) == 0 && st.st_nlink == 4);
    u_close(fd);
    /* A removed file stays nameless; an unnamed temporary file made
     * without O_EXCL may be given a name. */
    CHECK(74, make_file("/nd/x", "x", 1) == 0 && (fd = u_open("/nd/x", O_RDONLY, 0)) >= 0 && u_unlink("/nd/x") == 0);
    CHECK(75, syscall5(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/nd/x2", AT_EMPTY_PATH) == -ENOENT);
    u_close(fd);
    fd = u_open("/nd", O_TMPFILE | O_RDWR, 0600);
    CHECK(76, fd >= 0 && u_write(fd, "tmp", 3) == 3);
    CHECK(77, syscall5(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/nd/tmpname", AT_EMPTY_PATH) == 0);
    CHECK(78, u_stat64("/nd/tmpname", &st) == 0 && st.st_size == 3 && st.st_nlink == 1);
    u_close(fd);
    fd = u_open("/nd", O_TMPFILE | O_RDWR | O_EXCL, 0600);
    CHECK(79, fd >= 0 &&
                  syscall5(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/nd/tmp2", AT_EMPTY_PATH) == -ENOENT);
    u_close(fd);

    /* The *at forms relative to a directory descriptor. */
    CHECK(80, u_mkdir("/nd/at", 0755) == 0);
    long dfd = u_open("/nd/at", O_RDONLY | O_DIRECTORY, 0);
    CHECK(81, dfd >= 0);
    CHECK(82, syscall3(NR_mkdirat, dfd, (long)"sub", 0700) == 0);
    CHECK(83, syscall4(NR_mknodat, dfd, (long)"file", S_IFREG | 0600, 0) == 0);
    CHECK(84, u_stat64("/nd/at/sub", &st) == 0 && st.st_mode == (S_IFDIR | 0700));
    CHECK(85, syscall3(NR_symlinkat, (long)"../f", dfd, (long)"ln") == 0);
    CHECK(86, u_stat64("/nd/at/ln", &st) == 0 && st.st_ino == st2.st_ino);
    CHECK(87, syscall3(NR_unlinkat, dfd, (long)"ln", 0) == 0);
    CHECK(88, syscall3(NR_unlinkat, dfd, (long)"sub", 0) == -EISDIR);
    CHECK(89, syscall3(NR_unlinkat, dfd, (long)"file", AT_REMOVEDIR) == -ENOTDIR);
    CHECK(90, syscall3(NR_unlinkat, dfd, (long)"sub", AT_REMOVEDIR) == 0);
    CHECK(91, syscall3(NR_unlinkat, dfd, (long)"file", 0x100) == -EINVAL);
    CHECK(92, syscall3(NR_unlinkat, dfd, (long)"file", 0) == 0);
    CHECK(93, syscall3(NR_mkdirat, 1000, (long)"x", 0700) == -EBADF);
    u_close(dfd);
    /* A directory being removed keeps no new entries. */
    CHECK(94, u_rmdir("/nd/at") == 0 && u_mkdir("/nd/at/x", 0755) == -ENOENT);

    /* Loops and long names. */
    CHECK(100, u_symlink("/nd/lb2", "/nd/w") == 0);
    CHECK(101, u_symlink("/nd/w", "/nd/lb2") == 0);
    CHECK(102, u_stat64("/nd/w", &st) == -ELOOP);
    CHECK(103, u_mkdir("/nd/w/x", 0755) == -ELOOP);
    CHECK(104, u_unlink("/nd/lb2") == 0);
    memset(long_name, 0, sizeof(long_name));
    memcpy(long_name, "/nd/", 4);
    memset(long_name + 4, 'n', 256);
    CHECK(105, u_mkdir(long_name, 0755) == -ENAMETOOLONG);
    long_name[4 + 255] = 0;
    CHECK(106, u_mkdir(long_name, 0755) == 0 && u_rmdir(long_name) == 0);

    /* Unprivileged callers. */
    CHECK(110, u_mkdir("/nd/sticky", 01777) == 0 && syscall2(NR_chmod, (long)"/nd/sticky", 01777) == 0);
    CHECK(111, make_file("/nd/sticky/rootfile", "r", 1) == 0);
    CHECK(112, u_mkdir("/nd/open", 0777) == 0 && syscall2(NR_chmod, (long)"/nd/open", 0777) == 0);
    int r = as_user(unprivileged);
    if (r)
        CHECK(120 + r, 0);

    /* Removing it all, with link counts falling as names go. */
    CHECK(140, u_unlink("/nd/g") == 0 && u_stat64("/nd/f", &st) == 0 && st.st_nlink == 3);
    cleanup();
    CHECK(141, u_stat64("/nd", &st) == -ENOENT);
    return 0;
}
