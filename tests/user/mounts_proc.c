/*
 * The mount listings and /proc/sys, on a procfs this program mounts: the
 * mounts, mountinfo and mountstats lines of its own mounts with escaped
 * names and propagation fields, a poll that reports a change once, sysctl files read and written with their
 * bounds and modes, the mount limit taking effect, and the values the boot
 * options "sysctl.fs.overflowgid=1234" and "sysctl/fs/overflowuid=4321"
 * set.
 */
#include "names.h"

#define MS_SHARED 0x100000
#define ENOSPC 28
#define NR_poll 168
#define POLLIN 0x1
#define POLLPRI 0x2
#define POLLERR 0x8
#define POLLRDNORM 0x40

static char buf[8192];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
static long u_umount2(const char *name, int flags) { return syscall2(NR_umount2, (long)name, flags); }

/* The whole file read in small pieces; its length or the first error. */
static long read_file(const char *name)
{
    long fd = u_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = u_read(fd, buf + total, 37 < sizeof(buf) - 1 - total ? 37 : sizeof(buf) - 1 - total);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    u_close(fd);
    if (total >= 0)
        buf[total] = 0;
    return total;
}

static long write_file(const char *name, const char *text)
{
    long fd = u_open(name, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_write(fd, text, strlen(text));
    u_close(fd);
    return n;
}

/* Whether a line of buf is exactly line, or (prefix) starts with it. */
static int has_line(const char *line, int prefix)
{
    unsigned n = strlen(line);
    for (const char *p = buf; *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        if ((unsigned)(end - p) >= n && !memcmp(p, line, n) && (prefix || (unsigned)(end - p) == n))
            return 1;
        p = *end ? end + 1 : end;
    }
    return 0;
}

/* Whether some line of buf contains text. */
static int contains(const char *text)
{
    unsigned n = strlen(text);
    for (const char *p = buf; *p; p++)
        if (!memcmp(p, text, n))
            return 1;
    return 0;
}

int main(void)
{
    u_mkdir("/mp", 0755);
    u_mkdir("/mq", 0755);
    CHECK(1, u_mount("proc", "/mp", "proc", 0, 0) == 0);
    CHECK(2, u_mount("src#1", "/mq", "ramfs", 0, 0) == 0);
    CHECK(3, u_mount(0, "/mq", 0, MS_SHARED, 0) == 0);

    CHECK(10, read_file("/mp/self/mounts") > 0);
    CHECK(11, has_line("src\\0431 /mq ramfs rw,relatime 0 0", 0));
    CHECK(12, has_line("proc /mp proc rw,relatime", 1));
    CHECK(13, has_line("rootfs / rootfs rw", 1));
    CHECK(14, read_file("/mp/mounts") > 0 && has_line("src\\0431 /mq ramfs rw,relatime 0 0", 0));

    CHECK(20, read_file("/mp/self/mountinfo") > 0);
    CHECK(21, contains(" / /mq rw,relatime shared:"));
    CHECK(22, contains(" - ramfs src\\0431 rw\n"));
    CHECK(23, contains(" / /mp rw,relatime - proc proc rw"));

    CHECK(30, read_file("/mp/self/mountstats") > 0);
    CHECK(31, has_line("device src\\0431 mounted on /mq with fstype ramfs", 0));
    CHECK(32, has_line("device proc mounted on /mp with fstype proc", 0));

    /* Polling a listing reports a change of the tree once. */
    struct {
        int fd;
        short events, revents;
    } pfd;
    pfd.fd = (int)u_open("/mp/self/mountinfo", O_RDONLY, 0);
    pfd.events = POLLIN | POLLPRI | POLLRDNORM;
    CHECK(33, pfd.fd >= 0);
    CHECK(34, syscall3(NR_poll, (long)&pfd, 1, 0) == 1 && pfd.revents == (POLLIN | POLLRDNORM));
    CHECK(35, u_mkdir("/mq/sub", 0755) == 0 && u_mount("none", "/mq/sub", "ramfs", 0, 0) == 0);
    CHECK(36, syscall3(NR_poll, (long)&pfd, 1, 0) == 1 && pfd.revents == (POLLIN | POLLPRI | POLLERR | POLLRDNORM));
    CHECK(37, syscall3(NR_poll, (long)&pfd, 1, 0) == 1 && pfd.revents == (POLLIN | POLLRDNORM));
    CHECK(38, u_umount2("/mq/sub", 0) == 0);
    CHECK(39, syscall3(NR_poll, (long)&pfd, 1, 0) == 1 && (pfd.revents & POLLERR));
    u_close(pfd.fd);

    /* Sysctl files: read, written within bounds, refused outside them. */
    CHECK(40, read_file("/mp/sys/fs/mount-max") == 7 && has_line("100000", 0));
    CHECK(41, write_file("/mp/sys/fs/mount-max", "0") == -EINVAL);
    CHECK(42, write_file("/mp/sys/fs/overflowuid", "70000") == -EINVAL);
    CHECK(43, read_file("/mp/sys/kernel/ngroups_max") > 0 && has_line("65536", 0));
    CHECK(44, write_file("/mp/sys/kernel/ngroups_max", "1") == -EACCES);
    CHECK(45, syscall2(NR_chmod, (long)"/mp/sys/fs/mount-max", 0666) == -EPERM);
    CHECK(46, read_file("/mp/sys/fs/overflowgid") > 0 && has_line("1234", 0));
    CHECK(47, read_file("/mp/sys/fs/overflowuid") > 0 && has_line("4321", 0));
    CHECK(48, u_open("/mp/sys/fs/no-such", O_RDONLY, 0) == -ENOENT);
    CHECK(49, read_file("/mp/sys/fs") == -EISDIR);

    /* The UTS names, one of them writable. */
    CHECK(56, read_file("/mp/sys/kernel/ostype") > 0 && has_line("Norix", 0));
    CHECK(57, write_file("/mp/sys/kernel/hostname", "mounts-host\n") == 12);
    CHECK(58, read_file("/mp/sys/kernel/hostname") == 12 && has_line("mounts-host", 0));
    CHECK(59, write_file("/mp/sys/kernel/ostype", "x") == -EACCES);

    /* The limit counts every mount of the namespace. */
    CHECK(50, write_file("/mp/sys/fs/mount-max", "3\n") == 2);
    CHECK(51, u_mount("none", "/mq", "ramfs", 0, 0) == -ENOSPC);
    CHECK(52, write_file("/mp/sys/fs/mount-max", "100000") == 6);
    CHECK(53, u_mount("none", "/mq", "ramfs", 0, 0) == 0);
    CHECK(54, u_umount2("/mq", 0) == 0);

    CHECK(60, u_umount2("/mq", 0) == 0);
    CHECK(61, u_umount2("/mp", 0) == 0);
    CHECK(62, u_rmdir("/mq") == 0 && u_rmdir("/mp") == 0);
    return 0;
}
