/*
 * The mount call from user mode: new ramfs mounts, bind and move, a
 * read-only bind remount, busy and lazy unmounts, expiry, propagation from
 * a shared mount to its slave, a new mount namespace that the parent does
 * not see, and the refusals of bad and unprivileged requests.
 */
#include "names.h"

#define MS_RDONLY 0x1
#define MS_REMOUNT 0x20
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_NOUSER 0x80000000ul
#define MS_MGC_VAL 0xC0ED0000ul
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define CLONE_NEWNS 0x00020000
#define SIGCHLD 17

static struct ustat64 st, st2;

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
static long u_umount2(const char *name, int flags) { return syscall2(NR_umount2, (long)name, flags); }

static int same_dev(const char *a, const char *b)
{
    return u_stat64(a, &st) == 0 && u_stat64(b, &st2) == 0 && st.st_dev == st2.st_dev;
}

static int unprivileged(void)
{
    if (u_mount("none", "/mt/a", "ramfs", 0, 0) != -EPERM)
        return 1;
    if (u_umount2("/mt/a", 0) != -EPERM)
        return 2;
    return 0;
}

/* In a new namespace: a mount made here stays here. */
static int in_new_namespace(void)
{
    if (u_mount("none", "/mt/c", "ramfs", 0, 0) != 0)
        return 1;
    if (make_file("/mt/c/only-here", "n", 1) != 0)
        return 2;
    /* The copy of the parent's mount is a mount of its own. */
    if (u_umount2("/mt/a", MNT_DETACH) != 0)
        return 3;
    return 0;
}

int main(void)
{
    u_mkdir("/mt", 0755);
    u_mkdir("/mt/a", 0755);
    u_mkdir("/mt/b", 0755);
    u_mkdir("/mt/c", 0755);
    u_mkdir("/mt/s", 0755);

    /* Refusals. */
    CHECK(1, u_mount("none", "/mt/a", "ramfs", MS_NOUSER, 0) == -EINVAL);
    CHECK(2, u_mount("none", "/mt/a", "bogus", 0, 0) == -ENODEV);
    CHECK(3, u_mount("none", "/mt/a", "ramfs", 0, (const void *)1) == -EFAULT);
    CHECK(4, u_mount(0, "/", 0, MS_SHARED | MS_SLAVE, 0) == -EINVAL);
    CHECK(5, u_mount(0, "/", 0, MS_PRIVATE | MS_RDONLY, 0) == -EINVAL);
    CHECK(6, u_mount("none", "/mt/none", "ramfs", 0, 0) == -ENOENT);
    CHECK(7, u_mount("/mt/nothing", "/mt/b", 0, MS_BIND, 0) == -ENOENT);
    CHECK(8, as_user(unprivileged) == 0);

    /* A new ramfs, quiet and without options. */
    CHECK(10, u_mount("none", "/mt/a", "ramfs", MS_SILENT, 0) == 0);
    CHECK(11, !same_dev("/mt", "/mt/a"));
    CHECK(12, make_file("/mt/a/f", "data", 4) == 0);

    /* A bind shows the same files; made read-only on its own, it refuses
     * writes while the original takes them. */
    CHECK(13, u_mount("/mt/a", "/mt/b", 0, MS_BIND, 0) == 0);
    CHECK(14, u_stat64("/mt/b/f", &st) == 0 && st.st_size == 4);
    CHECK(15, u_mount(0, "/mt/b", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0) == 0);
    CHECK(16, make_file("/mt/b/g", "x", 1) == -EROFS);
    CHECK(17, u_mkdir("/mt/b/d", 0755) == -EROFS);
    CHECK(18, make_file("/mt/a/g", "x", 1) == 0);
    CHECK(19, u_mount(0, "/mt/b", 0, MS_REMOUNT | MS_BIND, 0) == 0);
    CHECK(20, make_file("/mt/b/h", "y", 1) == 0);

    /* Busy while a file is open; lazily detached it stays usable. */
    long fd = u_open("/mt/b/f", O_RDONLY, 0);
    CHECK(21, fd >= 0);
    CHECK(22, u_umount2("/mt/b", 0) == -EBUSY);
    CHECK(23, u_umount2("/mt/b", MNT_DETACH) == 0);
    char buf[8];
    CHECK(24, u_read(fd, buf, sizeof(buf)) == 4 && buf[0] == 'd');
    u_close(fd);
    CHECK(25, same_dev("/mt", "/mt/b"));

    /* Expiry: marked by the first call, unmounted by the second. */
    CHECK(26, u_mount("none", "/mt/b", "ramfs", 0, 0) == 0);
    CHECK(27, u_umount2("/mt/b", MNT_EXPIRE | MNT_DETACH) == -EINVAL);
    CHECK(28, u_umount2("/mt/b", MNT_EXPIRE) == -EAGAIN);
    CHECK(29, u_umount2("/mt/b", MNT_EXPIRE) == 0);
    CHECK(30, same_dev("/mt", "/mt/b"));

    /* Move: the mount goes, its files with it; not into itself. */
    CHECK(31, u_mount("none", "/mt/c", "ramfs", 0, 0) == 0);
    CHECK(32, make_file("/mt/c/moved", "m", 1) == 0);
    CHECK(33, u_mount("/mt/c", "/mt/b", 0, MS_MOVE, 0) == 0);
    CHECK(34, u_stat64("/mt/b/moved", &st) == 0);
    CHECK(35, u_stat64("/mt/c/moved", &st) == -ENOENT);
    CHECK(36, u_mkdir("/mt/b/in", 0755) == 0);
    CHECK(37, u_mount("/mt/b", "/mt/b/in", 0, MS_MOVE, 0) == -ELOOP);
    CHECK(38, u_umount2("/mt/b", 0) == 0);

    /* Propagation: a mount under a shared mount reaches its slave; one
     * made in the slave does not go back. */
    CHECK(40, u_mount(0, "/mt/a", 0, MS_SHARED, 0) == 0);
    CHECK(41, u_mkdir("/mt/a/x", 0755) == 0 && u_mkdir("/mt/a/y", 0755) == 0);
    CHECK(42, u_mount("/mt/a", "/mt/s", 0, MS_BIND, 0) == 0);
    CHECK(43, u_mount(0, "/mt/s", 0, MS_SLAVE, 0) == 0);
    CHECK(44, u_mount("none", "/mt/a/x", "ramfs", 0, 0) == 0);
    CHECK(45, make_file("/mt/a/x/seen", "s", 1) == 0);
    CHECK(46, u_stat64("/mt/s/x/seen", &st) == 0);
    CHECK(47, same_dev("/mt/a/x", "/mt/s/x"));
    CHECK(48, u_mount("none", "/mt/s/y", "ramfs", 0, 0) == 0);
    CHECK(49, !same_dev("/mt/a/y", "/mt/s/y") && same_dev("/mt/a", "/mt/a/y"));
    CHECK(50, u_umount2("/mt/a/x", 0) == 0);
    CHECK(51, u_stat64("/mt/s/x/seen", &st) == -ENOENT);
    CHECK(52, u_umount2("/mt/s/y", 0) == 0);
    CHECK(53, u_umount2("/mt/s", 0) == 0);

    /* A new namespace: the child's mounts and unmounts stay its own. */
    long pid = syscall5(__NR_clone, CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0)
        sys_exit_group(in_new_namespace());
    int status = -1;
    CHECK(60, pid > 0 && u_wait(pid, &status) == pid);
    CHECK(61, status == 0);
    CHECK(62, u_stat64("/mt/c/only-here", &st) == -ENOENT);
    CHECK(63, u_stat64("/mt/a/f", &st) == 0);

    /* The old magic in the top half with read-only. */
    CHECK(64, u_mount("none", "/mt/c", "ramfs", MS_MGC_VAL | MS_RDONLY, 0) == 0);
    CHECK(65, make_file("/mt/c/no", "n", 1) == -EROFS);
    CHECK(66, u_umount2("/mt/c", 0) == 0);

    CHECK(70, u_umount2("/mt/a", 0) == 0);
    CHECK(71, u_umount2("/mt/a", 0) == -EINVAL);
    u_rmdir("/mt/b/in");
    u_rmdir("/mt/a/x");
    u_rmdir("/mt/a/y");
    u_rmdir("/mt/a");
    u_rmdir("/mt/b");
    u_rmdir("/mt/c");
    u_rmdir("/mt/s");
    CHECK(72, u_rmdir("/mt") == 0);
    return 0;
}
