/*
 * The extended-attribute calls over a read-only ext4 volume that
 * /ext4/run.sh mounts on /mnt: every listed attribute of /mnt/attrs is
 * printed with its size and an FNV-1a hash of its value (checked against
 * the host's view), then the error answers of the calls. The argument
 * checks that come before any file system is asked run on the writable
 * root. /ext4/done.sh unmounts. Exits with the first failing check.
 */
#include "check.h"
#include "exec.h"

#define NR_setxattr 226
#define NR_lsetxattr 227
#define NR_fsetxattr 228
#define NR_getxattr 229
#define NR_lgetxattr 230
#define NR_fgetxattr 231
#define NR_listxattr 232
#define NR_llistxattr 233
#define NR_flistxattr 234
#define NR_removexattr 235
#define NR_lremovexattr 236
#define NR_fremovexattr 237

#define E2BIG 7
#define EINVAL 22
#define ERANGE 34
#define ENODATA 61
#define EROFS 30
#define EOPNOTSUPP 95

static long getxattr(const char *p, const char *n, void *v, long s)
{
    return syscall4(NR_getxattr, (long)p, (long)n, (long)v, s);
}
static long lgetxattr(const char *p, const char *n, void *v, long s)
{
    return syscall4(NR_lgetxattr, (long)p, (long)n, (long)v, s);
}
static long fgetxattr(int fd, const char *n, void *v, long s) { return syscall4(NR_fgetxattr, fd, (long)n, (long)v, s); }
static long listxattr(const char *p, char *l, long s) { return syscall3(NR_listxattr, (long)p, (long)l, s); }
static long llistxattr(const char *p, char *l, long s) { return syscall3(NR_llistxattr, (long)p, (long)l, s); }
static long flistxattr(int fd, char *l, long s) { return syscall3(NR_flistxattr, fd, (long)l, s); }
static long setxattr(const char *p, const char *n, const void *v, long s, int f)
{
    return syscall5(NR_setxattr, (long)p, (long)n, (long)v, s, f);
}

static int run_script(const char *path)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", (char *)path, 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

static char line[400];
static int len;

static void put(const char *s)
{
    while (*s && len < (int)sizeof(line) - 2)
        line[len++] = *s++;
}

static void put_num(unsigned long v)
{
    char digits[12];
    int d = 0;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (d)
        line[len++] = digits[--d];
}

static void flush(void)
{
    line[len++] = '\n';
    sys_write(1, line, len);
    len = 0;
}

static unsigned long fnv1a(const unsigned char *p, long n)
{
    unsigned long h = 2166136261u;
    for (long i = 0; i < n; i++)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

static char names[1024];
static unsigned char value[8192];

int main(void)
{
    /* Argument checks come before the file system is asked. */
    CHECK(1, setxattr("/", "", "x", 1, 0) == -ERANGE);
    static char longname[300];
    memset(longname, 'a', 256);
    memcpy(longname, "user.", 5);
    CHECK(2, setxattr("/", longname, "x", 1, 0) == -ERANGE);
    CHECK(3, setxattr("/", "user.x", "x", 1, 4) == -EINVAL);
    CHECK(4, setxattr("/", "user.x", value, 65537, 0) == -E2BIG);

    CHECK(10, run_script("/ext4/run.sh") == 0);

    /* Every attribute the list names, as the host must see it. */
    long total = listxattr("/mnt/attrs", 0, 0);
    CHECK(11, total > 0 && total < (long)sizeof(names));
    CHECK(12, listxattr("/mnt/attrs", names, total) == total);
    CHECK(13, listxattr("/mnt/attrs", names, total - 1) == -ERANGE);
    for (long at = 0; at < total; at += (long)strlen(names + at) + 1) {
        const char *name = names + at;
        long size = getxattr("/mnt/attrs", name, 0, 0);
        CHECK(14, size >= 0 && size <= (long)sizeof(value));
        CHECK(15, getxattr("/mnt/attrs", name, value, sizeof(value)) == size);
        if (size > 0)
            CHECK(16, getxattr("/mnt/attrs", name, value, size - 1) == -ERANGE);
        put("ext4xattr: attr ");
        put(name);
        put(" ");
        put_num((unsigned long)size);
        put(" ");
        put_num(fnv1a(value, size));
        flush();
    }

    /* The same through a descriptor. */
    long fd = sys_open("/mnt/attrs", O_RDONLY, 0);
    CHECK(20, fd >= 0);
    CHECK(21, flistxattr(fd, names, sizeof(names)) == total);
    CHECK(22, fgetxattr(fd, "user.small", value, sizeof(value)) == 5 && !memcmp(value, "hello", 5));
    CHECK(23, syscall5(NR_fsetxattr, fd, (long)"user.small", (long)"x", 1, 0) == -EROFS);
    CHECK(24, syscall2(NR_fremovexattr, fd, (long)"user.small") == -EROFS);
    sys_close(fd);

    /* Missing names, the link itself, and a read-only volume. */
    CHECK(30, getxattr("/mnt/attrs", "user.missing", value, sizeof(value)) == -ENODATA);
    CHECK(31, getxattr("/mnt/attrs", "user.", value, sizeof(value)) == -EINVAL);
    CHECK(32, getxattr("/mnt/attrs", "other.name", value, sizeof(value)) == -EOPNOTSUPP);
    CHECK(33, lgetxattr("/mnt/link", "user.small", value, sizeof(value)) == -ENODATA);
    CHECK(34, getxattr("/mnt/link", "user.small", value, sizeof(value)) == 5);
    CHECK(35, llistxattr("/mnt/link", names, sizeof(names)) == 0);
    CHECK(36, setxattr("/mnt/attrs", "user.small", "x", 1, 0) == -EROFS);
    CHECK(37, syscall5(NR_lsetxattr, (long)"/mnt/attrs", (long)"user.new", (long)"x", 1, 0) == -EROFS);
    CHECK(38, syscall2(NR_removexattr, (long)"/mnt/attrs", (long)"user.small") == -EROFS);
    CHECK(39, syscall2(NR_lremovexattr, (long)"/mnt/attrs", (long)"user.small") == -EROFS);
    CHECK(40, getxattr("/mnt/plain", "user.small", 0, 0) == -ENODATA);
    CHECK(41, listxattr("/mnt/plain", names, sizeof(names)) == 0);

    /* An ACL reads back in the attribute form: version 2, five entries. */
    CHECK(45, getxattr("/mnt/aclfile", "system.posix_acl_access", 0, 0) == 44);
    CHECK(46, getxattr("/mnt/aclfile", "system.posix_acl_access", value, sizeof(value)) == 44 &&
                  value[0] == 2 && value[1] == 0);
    CHECK(47, getxattr("/mnt/aclfile", "system.posix_acl_default", value, sizeof(value)) == -ENODATA);
    CHECK(48, getxattr("/mnt/attrs", "system.posix_acl_access", value, sizeof(value)) == -ENODATA);

    CHECK(50, run_script("/ext4/done.sh") == 0);
    return 0;
}
