/*
 * The file-system sysctls under /proc/sys/fs: pipe sizing (rounding,
 * refusals, the effect on unprivileged pipes), suid_dumpable, the
 * protected_* switches, the file, dentry and inode counts, and nr_open and
 * file-max with their bounds. Every refused write leaves the value alone.
 */
#include "names.h"

#define EINVAL 22
#define EPERM 1
#define NR_fcntl 55
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032

static char buf[256];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}

static long read_sysctl(const char *name)
{
    long fd = u_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_read(fd, buf, sizeof(buf) - 1);
    u_close(fd);
    buf[n < 0 ? 0 : n] = 0;
    return n;
}

static long write_sysctl(const char *name, const char *text)
{
    long fd = u_open(name, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_write(fd, text, strlen(text));
    u_close(fd);
    return n;
}

static int reads(const char *name, const char *want) { return read_sysctl(name) > 0 && str_eq(buf, want); }

/* Writes text and expects err (0: the whole text taken), then the value. */
static int written(const char *name, const char *text, long err, const char *after)
{
    long r = write_sysctl(name, text);
    if (err ? r != err : r != (long)strlen(text))
        return 0;
    return reads(name, after);
}

static int fields(void)
{
    int n = 1;
    for (const char *p = buf; *p; p++)
        n += *p == '\t';
    return n;
}

static int unprivileged_pipe(void)
{
    long fds[2];
    if (syscall1(NR_pipe, (long)fds))
        return 1;
    long size = syscall2(NR_fcntl, fds[0], F_GETPIPE_SZ);
    long grow = syscall3(NR_fcntl, fds[0], F_SETPIPE_SZ, 65536);
    u_close(fds[0]);
    u_close(fds[1]);
    /* pipe-max-size is 16384 and the soft page limit 1 here. */
    if (grow != -EPERM)
        return 2;
    return size == 8192 ? 0 : 3;
}

int main(void)
{
    u_mkdir("/proc", 0555);
    struct ustat64 st;
    if (u_stat64("/proc/sys", &st))
        CHECK(1, u_mount("proc", "/proc", "proc", 0, 0) == 0);

    /* Pipe sizing: writes are rounded up to a power of two of at least a
     * page; above 2^31 they are refused. */
    CHECK(10, reads("/proc/sys/fs/pipe-max-size", "1048576\n"));
    CHECK(11, reads("/proc/sys/fs/pipe-user-pages-soft", "16384\n"));
    CHECK(12, reads("/proc/sys/fs/pipe-user-pages-hard", "0\n"));
    CHECK(13, written("/proc/sys/fs/pipe-max-size", "1", 0, "4096\n"));
    CHECK(14, written("/proc/sys/fs/pipe-max-size", "5000\n", 0, "8192\n"));
    CHECK(15, written("/proc/sys/fs/pipe-max-size", "4294967296", -EINVAL, "8192\n"));
    CHECK(16, written("/proc/sys/fs/pipe-max-size", "2147483649", -EINVAL, "8192\n"));
    CHECK(17, written("/proc/sys/fs/pipe-max-size", "abc", -EINVAL, "8192\n"));
    CHECK(18, written("/proc/sys/fs/pipe-max-size", "-1", -EINVAL, "8192\n"));
    CHECK(19, written("/proc/sys/fs/pipe-max-size", "16384", 0, "16384\n"));
    CHECK(20, written("/proc/sys/fs/pipe-user-pages-soft", "1", 0, "1\n"));
    CHECK(21, written("/proc/sys/fs/pipe-user-pages-hard", "x", -EINVAL, "0\n"));
    CHECK(22, as_user(unprivileged_pipe) == 0);
    CHECK(23, written("/proc/sys/fs/pipe-max-size", "1048576", 0, "1048576\n"));
    CHECK(24, written("/proc/sys/fs/pipe-user-pages-soft", "16384", 0, "16384\n"));

    /* Switches with their ranges. */
    static const struct {
        const char *name;
        const char *max;
        const char *over;
    } switches[] = {
        {"/proc/sys/fs/suid_dumpable", "2", "3"},
        {"/proc/sys/fs/protected_symlinks", "1", "2"},
        {"/proc/sys/fs/protected_hardlinks", "1", "2"},
        {"/proc/sys/fs/protected_fifos", "2", "3"},
        {"/proc/sys/fs/protected_regular", "2", "3"},
    };
    for (unsigned i = 0; i < sizeof(switches) / sizeof(switches[0]); i++) {
        char max_line[4] = {switches[i].max[0], '\n', 0};
        CHECK(30 + (int)i, reads(switches[i].name, "0\n"));
        CHECK(40 + (int)i, written(switches[i].name, switches[i].over, -EINVAL, "0\n"));
        CHECK(50 + (int)i, written(switches[i].name, "-1", -EINVAL, "0\n"));
        CHECK(60 + (int)i, written(switches[i].name, switches[i].max, 0, max_line));
        CHECK(70 + (int)i, written(switches[i].name, "0", 0, "0\n"));
    }

    /* Counts: read-only, tab-separated. */
    CHECK(80, read_sysctl("/proc/sys/fs/file-nr") > 0 && fields() == 3);
    static char file_nr[64];
    memcpy(file_nr, buf, sizeof(file_nr));
    CHECK(81, read_sysctl("/proc/sys/fs/dentry-state") > 0 && fields() == 6);
    CHECK(82, read_sysctl("/proc/sys/fs/inode-nr") > 0 && fields() == 2);
    CHECK(83, read_sysctl("/proc/sys/fs/inode-state") > 0 && fields() == 7);
    {
        unsigned n = strlen(buf);
        CHECK(84, n > 11 && !memcmp(buf + n - 11, "\t0\t0\t0\t0\t0\n", 11));
    }
    CHECK(85, u_open("/proc/sys/fs/file-nr", O_WRONLY, 0) == -EACCES);
    CHECK(86, u_open("/proc/sys/fs/inode-state", O_WRONLY, 0) == -EACCES);

    /* The file limits. */
    CHECK(90, reads("/proc/sys/fs/nr_open", "1048576\n"));
    CHECK(91, written("/proc/sys/fs/nr_open", "31", -EINVAL, "1048576\n"));
    CHECK(92, written("/proc/sys/fs/nr_open", "1073741793", -EINVAL, "1048576\n"));
    CHECK(93, written("/proc/sys/fs/nr_open", "1073741792", 0, "1073741792\n"));
    CHECK(94, written("/proc/sys/fs/nr_open", "1048576", 0, "1048576\n"));
    CHECK(95, read_sysctl("/proc/sys/fs/file-max") > 0);
    static char file_max[32];
    memcpy(file_max, buf, sizeof(file_max));
    /* file-nr's third number is file-max. */
    {
        unsigned a = strlen(file_nr), b = strlen(file_max);
        CHECK(96, a > b && !memcmp(file_nr + a - b, file_max, b) && file_nr[a - b - 1] == '\t');
    }
    CHECK(97, written("/proc/sys/fs/file-max", "2147483648", -EINVAL, file_max));
    CHECK(98, written("/proc/sys/fs/file-max", "-5", -EINVAL, file_max));
    CHECK(99, written("/proc/sys/fs/file-max", "100000", 0, "100000\n"));
    CHECK(100, written("/proc/sys/fs/file-max", file_max, 0, file_max));
    return 0;
}
