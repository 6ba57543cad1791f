/*
 * Rename from user mode: replacing, exchanging and refusing; a directory
 * moved under itself or over its own ancestor; the type and trailing-slash
 * rules; the flags of renameat2; and the write permission a directory
 * needs on itself to change parents.
 */
#include "names.h"

static struct ustat64 st, st2;
static char buf[16];

static void cleanup(void)
{
    static const char *const files[] = { "/nr/a", "/nr/b", "/nr/h", "/nr/c", "/nr/d2/x", "/nr/full/f", "/nr/e1/f", "/nr/empty/x",
                                         "/nr/moved" };
    static const char *const dirs[] = { "/nr/d1/sub", "/nr/d1", "/nr/d2", "/nr/d3", "/nr/d4", "/nr/e1", "/nr/e2",
                                        "/nr/full", "/nr/empty", "/nr/pub1/rootdir", "/nr/pub1/rd2",
                                        "/nr/pub2/rootdir", "/nr/pub1", "/nr/pub2", "/nr" };
    for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++)
        u_unlink(files[i]);
    for (unsigned i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++)
        u_rmdir(dirs[i]);
}

static int read_file(const char *name)
{
    long fd = u_open(name, O_RDONLY, 0);
    if (fd < 0)
        return -1;
    long n = u_read(fd, buf, sizeof(buf));
    u_close(fd);
    return (int)n;
}

/* As uid 1000 with both parents writable: a directory that is not the
 * caller's changes parents only with write permission on itself. */
static int unprivileged(void)
{
    if (u_rename("/nr/pub1/rootdir", "/nr/pub2/rootdir") != -EACCES)
        return 1;
    if (u_rename("/nr/pub1/rootdir", "/nr/pub1/rd2") != 0)
        return 2;
    return 0;
}

int main(void)
{
    cleanup();
    u_umask(022);
    CHECK(1, u_mkdir("/nr", 0755) == 0);
    CHECK(2, make_file("/nr/a", "A", 1) == 0 && make_file("/nr/b", "BB", 2) == 0);
    CHECK(3, u_link("/nr/a", "/nr/h") == 0);
    CHECK(4, u_mkdir("/nr/d1", 0755) == 0 && u_mkdir("/nr/d2", 0755) == 0 && make_file("/nr/d2/x", "", 0) == 0);

    /* Two names of one inode: nothing happens, both stay. */
    CHECK(10, u_rename("/nr/a", "/nr/h") == 0);
    CHECK(11, u_stat64("/nr/a", &st) == 0 && u_stat64("/nr/h", &st2) == 0 && st.st_ino == st2.st_ino &&
                  st.st_nlink == 2);

    /* Replacing a file: the target's inode goes, the source's name too. */
    CHECK(12, u_stat64("/nr/a", &st) == 0);
    CHECK(13, u_rename("/nr/b", "/nr/h") == 0);
    CHECK(14, u_stat64("/nr/b", &st2) == -ENOENT && read_file("/nr/h") == 2 && memcmp(buf, "BB", 2) == 0);
    CHECK(15, u_stat64("/nr/a", &st2) == 0 && st2.st_ino == st.st_ino && st2.st_nlink == 1);

    /* Loops: into itself, and over an ancestor of the source. */
    CHECK(19, u_rename("/nr/d1", "/nr/d1/sub") == -EINVAL);
    CHECK(20, u_mkdir("/nr/d1/sub", 0755) == 0 && u_rename("/nr/d1", "/nr/d1/sub") == -EINVAL);
    CHECK(21, u_rename("/nr/d2/x", "/nr/d2") == -ENOTEMPTY);
    CHECK(22, u_renameat2(AT_FDCWD, "/nr/d1", AT_FDCWD, "/nr/d1/sub", RENAME_EXCHANGE) == -EINVAL);
    CHECK(23, u_renameat2(AT_FDCWD, "/nr/d2/x", AT_FDCWD, "/nr/d2", RENAME_EXCHANGE) == -EINVAL);
    CHECK(24, u_rename("/nr", "/nr/d1/sub/none/deeper") == -ENOENT);
    CHECK(25, u_rename("/nr", "/nr/d1/sub/deeper") == -EINVAL);

    /* Types and trailing slashes. */
    CHECK(30, u_rename("/nr/a", "/nr/d1") == -EISDIR);
    CHECK(31, u_rename("/nr/d1", "/nr/a") == -ENOTDIR);
    CHECK(32, u_rename("/nr/a/", "/nr/x") == -ENOTDIR);
    CHECK(33, u_rename("/nr/a", "/nr/x/") == -ENOTDIR);
    CHECK(34, u_rename("/nr/d2/", "/nr/d3/") == 0 && u_stat64("/nr/d3/x", &st) == 0);
    CHECK(35, u_rename("/nr/missing", "/nr/x") == -ENOENT);
    CHECK(36, u_rename("/nr/a", "/nr/missing/x") == -ENOENT);
    CHECK(37, u_rename("/", "/nr/x") == -EBUSY);
    CHECK(38, u_rename("/nr/a", "/nr/.") == -EBUSY);
    CHECK(39, u_rename("/nr/..", "/nr/x") == -EBUSY);

    /* A directory over a directory: only an empty one is replaced. */
    CHECK(40, u_mkdir("/nr/full", 0755) == 0 && make_file("/nr/full/f", "", 0) == 0 && u_mkdir("/nr/empty", 0755) == 0);
    CHECK(41, u_rename("/nr/d3", "/nr/full") == -ENOTEMPTY);
    CHECK(42, u_rename("/nr/d3", "/nr/empty") == 0 && u_stat64("/nr/empty/x", &st) == 0 && u_stat64("/nr/d3", &st) == -ENOENT);
    CHECK(43, u_stat64("/nr", &st) == 0 && st.st_nlink == 5); /* ., .., d1, full, empty */

    /* renameat2's flags. */
    CHECK(50, u_renameat2(AT_FDCWD, "/nr/a", AT_FDCWD, "/nr/h", RENAME_NOREPLACE) == -EEXIST);
    CHECK(51, u_renameat2(AT_FDCWD, "/nr/a", AT_FDCWD, "/nr/.", RENAME_NOREPLACE) == -EEXIST);
    CHECK(52, u_renameat2(AT_FDCWD, "/nr/a", AT_FDCWD, "/nr/c", RENAME_NOREPLACE) == 0);
    CHECK(53, u_renameat2(AT_FDCWD, "/nr/c", AT_FDCWD, "/nr/none", RENAME_EXCHANGE) == -ENOENT);
    CHECK(54, u_renameat2(AT_FDCWD, "/nr/c", AT_FDCWD, "/nr/none", RENAME_EXCHANGE | RENAME_NOREPLACE) == -EINVAL);
    CHECK(55, u_renameat2(AT_FDCWD, "/nr/c", AT_FDCWD, "/nr/h", RENAME_EXCHANGE | RENAME_WHITEOUT) == -EINVAL);
    CHECK(56, u_renameat2(AT_FDCWD, "/nr/c", AT_FDCWD, "/nr/h", 8) == -EINVAL);
    CHECK(57, u_renameat2(AT_FDCWD, "/nr/c", AT_FDCWD, "/nr/h", RENAME_EXCHANGE) == 0);
    CHECK(58, read_file("/nr/c") == 2 && memcmp(buf, "BB", 2) == 0 && read_file("/nr/h") == 1 && buf[0] == 'A');
    /* A file and a directory trade places, and the link counts follow. */
    CHECK(59, u_mkdir("/nr/e1", 0755) == 0 && make_file("/nr/e1/f", "F", 1) == 0);
    CHECK(60, u_renameat2(AT_FDCWD, "/nr/e1/f", AT_FDCWD, "/nr/empty", RENAME_EXCHANGE) == 0);
    CHECK(61, u_stat64("/nr/e1/f/x", &st) == 0 && read_file("/nr/empty") == 1 && buf[0] == 'F');
    CHECK(62, u_stat64("/nr/e1", &st) == 0 && st.st_nlink == 3 && u_stat64("/nr", &st) == 0 && st.st_nlink == 5);
    CHECK(63, u_renameat2(AT_FDCWD, "/nr/e1/f", AT_FDCWD, "/nr/empty", RENAME_EXCHANGE) == 0);
    /* A whiteout is the file system's to make: the RAM file system makes
     * none; one that does leaves a character device 0:0 behind. */
    long wr = u_renameat2(AT_FDCWD, "/nr/c", AT_FDCWD, "/nr/moved", RENAME_WHITEOUT);
    CHECK(64, wr == -EINVAL || (wr == 0 && u_lstat64("/nr/c", &st) == 0 && (st.st_mode & S_IFMT) == S_IFCHR &&
                                st.st_rdev == 0 && u_rename("/nr/moved", "/nr/c") == 0));
    /* renameat relative to descriptors. */
    long dfd = u_open("/nr/d1", O_RDONLY | O_DIRECTORY, 0);
    CHECK(65, dfd >= 0);
    CHECK(66, syscall4(NR_renameat, AT_FDCWD, (long)"/nr/c", dfd, (long)"c2") == 0);
    CHECK(67, syscall4(NR_renameat, dfd, (long)"c2", AT_FDCWD, (long)"/nr/c") == 0);
    u_close(dfd);

    /* Changing parents needs write permission on the moved directory. */
    CHECK(70, u_mkdir("/nr/pub1", 0777) == 0 && syscall2(NR_chmod, (long)"/nr/pub1", 0777) == 0);
    CHECK(71, u_mkdir("/nr/pub2", 0777) == 0 && syscall2(NR_chmod, (long)"/nr/pub2", 0777) == 0);
    CHECK(72, u_mkdir("/nr/pub1/rootdir", 0755) == 0);
    int r = as_user(unprivileged);
    if (r)
        CHECK(80 + r, 0);

    cleanup();
    CHECK(90, u_stat64("/nr", &st) == -ENOENT);
    return 0;
}
