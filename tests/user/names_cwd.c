/*
 * The working directory and root from user mode: getcwd's length with its
 * NUL and its errors, a removed working directory, chdir and fchdir
 * refusals, and chroot: names resolved under the new root, a working
 * directory left outside it shown as unreachable, and the privilege it
 * needs.
 */
#include "names.h"

static char buf[512];
static struct ustat64 st, st2;

static void cleanup(void)
{
    u_unlink("/ncw/jail/inside");
    u_unlink("/ncw/file");
    u_rmdir("/ncw/a/b");
    u_rmdir("/ncw/a");
    u_rmdir("/ncw/gone");
    u_rmdir("/ncw/locked");
    u_rmdir("/ncw/jail/sub");
    u_rmdir("/ncw/jail");
    u_rmdir("/ncw");
}

static int unprivileged(void)
{
    if (u_chdir("/ncw/locked") != -EACCES)
        return 1;
    if (syscall1(NR_chroot, (long)"/ncw/locked") != -EACCES)
        return 2;
    /* Permission first, then the privilege. */
    if (syscall1(NR_chroot, (long)"/ncw/jail") != -EPERM)
        return 3;
    return 0;
}

/* In a child of its own: chroot into /ncw/jail with the working directory
 * left at "/", outside it. */
static int jailed(void)
{
    if (u_chdir("/") != 0 || syscall1(NR_chroot, (long)"/ncw/jail") != 0)
        return 1;
    long n = u_getcwd(buf, sizeof(buf));
    if (n != 15 || memcmp(buf, "(unreachable)/", 15) != 0)
        return 2;
    /* Names now resolve under the jail, and ".." stops at its root. */
    if (u_stat64("/inside", &st) != 0 || u_stat64("/../../inside", &st2) != 0 || st.st_ino != st2.st_ino)
        return 3;
    if (u_chdir("/sub") != 0 || u_getcwd(buf, sizeof(buf)) != 5 || memcmp(buf, "/sub", 5) != 0)
        return 4;
    if (u_chdir("../..") != 0 || u_getcwd(buf, sizeof(buf)) != 2 || memcmp(buf, "/", 2) != 0)
        return 5;
    if (u_stat64("/ncw", &st) != -ENOENT)
        return 6;
    return 0;
}

int main(void)
{
    cleanup();
    u_umask(022);
    CHECK(1, u_chdir("/") == 0);
    CHECK(2, u_getcwd(buf, sizeof(buf)) == 2 && buf[0] == '/' && buf[1] == 0);
    CHECK(3, u_mkdir("/ncw", 0755) == 0 && u_mkdir("/ncw/a", 0755) == 0 && u_mkdir("/ncw/a/b", 0755) == 0);

    /* The length counts the NUL; one byte less is too small. */
    CHECK(10, u_chdir("/ncw/a/b") == 0);
    CHECK(11, u_getcwd(buf, sizeof(buf)) == 9 && memcmp(buf, "/ncw/a/b", 9) == 0);
    CHECK(12, u_getcwd(buf, 9) == 9);
    CHECK(13, u_getcwd(buf, 8) == -ERANGE);
    CHECK(14, u_getcwd(buf, 0) == -ERANGE);
    CHECK(15, u_getcwd((char *)0xc0000000, 100) == -EFAULT);
    CHECK(16, u_chdir("..") == 0 && u_getcwd(buf, sizeof(buf)) == 7 && memcmp(buf, "/ncw/a", 7) == 0);
    /* Relative names start there. */
    CHECK(17, u_stat64("b", &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR);

    /* A removed working directory has no name. */
    CHECK(20, u_mkdir("/ncw/gone", 0755) == 0 && u_chdir("/ncw/gone") == 0 && u_rmdir("/ncw/gone") == 0);
    CHECK(21, u_getcwd(buf, sizeof(buf)) == -ENOENT);
    CHECK(22, u_mkdir("x", 0755) == -ENOENT);

    /* chdir and fchdir: not a directory, not open; O_PATH is enough. */
    CHECK(30, make_file("/ncw/file", "f", 1) == 0 && u_chdir("/ncw/file") == -ENOTDIR);
    CHECK(31, u_chdir("/ncw/file/") == -ENOTDIR);
    long fd = u_open("/ncw/file", O_RDONLY, 0);
    CHECK(32, syscall1(NR_fchdir, fd) == -ENOTDIR);
    u_close(fd);
    fd = u_open("/ncw/a/b", O_PATH, 0);
    CHECK(33, fd >= 0 && syscall1(NR_fchdir, fd) == 0);
    u_close(fd);
    CHECK(34, u_getcwd(buf, sizeof(buf)) == 9 && memcmp(buf, "/ncw/a/b", 9) == 0);

    /* chroot, in children so that this program keeps its root. */
    CHECK(40, u_mkdir("/ncw/jail", 0755) == 0 && u_mkdir("/ncw/jail/sub", 0755) == 0 &&
                  make_file("/ncw/jail/inside", "i", 1) == 0);
    CHECK(41, syscall1(NR_chroot, (long)"/ncw/file") == -ENOTDIR);
    int r = in_child(jailed);
    if (r)
        CHECK(42 + r, 0);
    CHECK(50, u_mkdir("/ncw/locked", 0700) == 0);
    r = as_user(unprivileged);
    if (r)
        CHECK(50 + r, 0);

    CHECK(60, u_chdir("/") == 0);
    cleanup();
    CHECK(61, u_stat64("/ncw", &st) == -ENOENT);
    return 0;
}
