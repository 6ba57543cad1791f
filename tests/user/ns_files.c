/*
 * Namespace files from /proc/<pid>/ns: the listing and the link texts,
 * setns through the opened links, a mount made in a new mount namespace
 * that stays invisible outside and appears after setns into it (also once
 * the namespace's last task is gone: the open file keeps it), and setns's
 * refusals.
 */
#include "names.h"

#define NR_getdents64 217
#define NR_ioctl 54
#define NR_unshare 337
#define NR_setns 375
#define EINVAL 22
#define EPERM 1
#define ENOENT 2
#define CLONE_FS 0x00000200
#define CLONE_NEWNS 0x00020000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWUSER 0x10000000
#define SIGCHLD 17
#define NS_GET_NSTYPE 0xb703
#define MS_REC 0x4000
#define MS_PRIVATE 0x40000

static char buf[1024];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
static long u_setns(long fd, int type) { return syscall2(NR_setns, fd, type); }

static int starts(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return 0;
    return 1;
}

/* The entry names of a directory, each followed by one space. */
static int list_dir(const char *dir, char *out, unsigned size)
{
    static char dents[1024];
    long fd = u_open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return -1;
    unsigned len = 0;
    long n;
    while ((n = syscall3(NR_getdents64, fd, (long)dents, sizeof(dents))) > 0) {
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(dents + off + 16);
            for (const char *p = dents + off + 19; *p && len < size - 2; p++)
                out[len++] = *p;
            out[len++] = ' ';
            off += reclen;
        }
    }
    out[len] = 0;
    u_close(fd);
    return n < 0 ? -1 : 0;
}

static void pid_path(char *out, long pid, const char *rest)
{
    char digits[12];
    int n = 0;
    do
        digits[n++] = (char)('0' + pid % 10);
    while (pid /= 10);
    memcpy(out, "/proc/", 6);
    out += 6;
    while (n)
        *out++ = digits[--n];
    while ((*out++ = *rest++))
        ;
}

static int exists(const char *name)
{
    struct ustat64 st;
    return u_stat64(name, &st) == 0;
}

/* Fork a child that, with make_ns, makes a mount namespace with a ramfs on
 * /nsmnt holding "inside"; it reports on ready and lives until release is
 * closed. */
static long spawn_holder(long ready[2], long release[2], unsigned long clone_flags, int make_ns)
{
    long pid = syscall5(__NR_clone, clone_flags | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        u_close(ready[0]);
        u_close(release[1]);
        if (make_ns && (syscall1(NR_unshare, CLONE_NEWNS) || u_mount(0, "/", 0, MS_REC | MS_PRIVATE, 0) ||
                        u_mount("none", "/nsmnt", "ramfs", 0, 0) ||
                        make_file("/nsmnt/inside", "x", 1)))
            sys_exit_group(1);
        u_write(ready[1], "r", 1);
        char c;
        while (u_read(release[0], &c, 1) > 0)
            ;
        sys_exit_group(0);
    }
    return pid;
}

static int start(long ready[2], long release[2])
{
    return syscall1(NR_pipe, (long)ready) == 0 && syscall1(NR_pipe, (long)release) == 0;
}

static void finish(long ready[2], long release[2])
{
    u_close(ready[0]);
    u_close(ready[1]);
    u_close(release[0]);
    u_close(release[1]);
}

static int unprivileged_setns(void)
{
    long fd = u_open("/proc/self/ns/uts", O_RDONLY, 0);
    if (fd < 0)
        return 1;
    return u_setns(fd, CLONE_NEWUTS) == -EPERM ? 0 : 2;
}

int main(void)
{
    long r;
    u_mkdir("/proc", 0555);
    if (!exists("/proc/self"))
        CHECK(2, u_mount("proc", "/proc", "proc", 0, 0) == 0);
    CHECK(3, u_mkdir("/nsmnt", 0755) == 0 || exists("/nsmnt"));

    /* The directory lists the kinds that exist, in their order. */
    CHECK(10, list_dir("/proc/self/ns", buf, sizeof(buf)) == 0 && str_eq(buf, ". .. uts user mnt "));
    CHECK(11, u_readlink("/proc/self/ns/uts", buf, sizeof(buf)) == 16 && starts(buf, "uts:[4026531838]"));
    CHECK(12, u_readlink("/proc/self/ns/user", buf, sizeof(buf)) == 17 && starts(buf, "user:[4026531837]"));
    r = u_readlink("/proc/self/ns/mnt", buf, sizeof(buf));
    CHECK(13, r > 6 && starts(buf, "mnt:[") && buf[r - 1] == ']');
    /* A short buffer gets the start of the text, without a NUL. */
    CHECK(14, u_readlink("/proc/self/ns/uts", buf, 4) == 4 && starts(buf, "uts:"));
    CHECK(15, u_readlink("/proc/self/ns/ipc", buf, sizeof(buf)) == -ENOENT);

    /* Opened links are namespace files of their kind. */
    long own_mnt = u_open("/proc/self/ns/mnt", O_RDONLY, 0);
    long own_uts = u_open("/proc/self/ns/uts", O_RDONLY, 0);
    CHECK(20, own_mnt >= 0 && own_uts >= 0);
    CHECK(21, syscall3(NR_ioctl, own_mnt, NS_GET_NSTYPE, 0) == CLONE_NEWNS);
    CHECK(22, syscall3(NR_ioctl, own_uts, NS_GET_NSTYPE, 0) == CLONE_NEWUTS);
    CHECK(23, u_setns(own_uts, CLONE_NEWNS) == -EINVAL);
    CHECK(24, u_setns(own_uts, 0) == 0 && u_setns(own_mnt, CLONE_NEWNS) == 0);
    CHECK(26, as_user(unprivileged_setns) == 0);

    /* A mount made in a new namespace stays there ... */
    long ready[2], release[2];
    CHECK(30, start(ready, release));
    long pid = spawn_holder(ready, release, 0, 1);
    CHECK(31, pid > 0 && u_read(ready[0], buf, 1) == 1);
    CHECK(32, !exists("/nsmnt/inside"));
    char path[40];
    pid_path(path, pid, "/ns/mnt");
    long other_mnt = u_open(path, O_RDONLY, 0);
    CHECK(33, other_mnt >= 0);
    static char own_name[64], other_name[64];
    CHECK(34, u_readlink("/proc/self/ns/mnt", own_name, 63) > 0 && u_readlink(path, other_name, 63) > 0 &&
                  !str_eq(own_name, other_name));
    finish(ready, release);
    int status = -1;
    CHECK(35, u_wait(pid, &status) == pid && status == 0);

    /* ... and the open file keeps it alive after its task is gone: setns
     * into it shows the mount, with root and working directory at its top. */
    CHECK(40, u_chdir("/nsmnt") == 0);
    CHECK(41, u_setns(other_mnt, CLONE_NEWNS) == 0);
    CHECK(42, exists("/nsmnt/inside") && u_getcwd(buf, sizeof(buf)) == 2 && str_eq(buf, "/"));
    CHECK(43, u_readlink("/proc/self/ns/mnt", buf, 63) > 0 && starts(buf, other_name));
    /* And back again. */
    CHECK(44, u_setns(own_mnt, 0) == 0 && !exists("/nsmnt/inside"));

    /* A process sharing its fs record with another cannot move it. */
    CHECK(50, start(ready, release));
    pid = spawn_holder(ready, release, CLONE_FS, 0);
    CHECK(51, pid > 0 && u_read(ready[0], buf, 1) == 1);
    CHECK(52, u_setns(other_mnt, CLONE_NEWNS) == -EINVAL);
    finish(ready, release);
    CHECK(53, u_wait(pid, &status) == pid);
    /* Alone again, the same call works. */
    CHECK(54, u_setns(other_mnt, CLONE_NEWNS) == 0 && exists("/nsmnt/inside"));
    CHECK(55, u_setns(own_mnt, CLONE_NEWNS) == 0 && !exists("/nsmnt/inside"));

    u_close(other_mnt);
    u_close(own_mnt);
    u_close(own_uts);
    return 0;
}
