/*
 * Sysfs and devtmpfs from user mode: mount both, read the PL011's "id" and
 * "uevent" on the AMBA bus, find the tree's other devices on the platform
 * bus and the CPU devices, follow a device's links, and see that a write
 * to a read-only attribute is refused.
 */
#include "names.h"

#define NR_getdents64 217
#define EBUSY 16

static char buf[4096];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}


/* Reads a whole (small) file into buf; its length or a negative error. */
static long read_file(const char *name)
{
    long fd = u_open(name, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_read(fd, buf, sizeof(buf) - 1);
    u_close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

static int contains(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return 1;
    return 0;
}

/* True when the directory lists an entry of that name. */
static int listed(const char *dir, const char *name)
{
    long fd = u_open(dir, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return 0;
    int found = 0;
    long n;
    while (!found && (n = syscall3(NR_getdents64, fd, (long)buf, sizeof(buf))) > 0) {
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            if (!memcmp(buf + off + 19, name, strlen(name) + 1))
                found = 1;
            off += reclen;
        }
    }
    u_close(fd);
    return found;
}

int main(void)
{
    CHECK(1, u_mkdir("/sys", 0755) == 0 || u_mkdir("/sys", 0755) == -EEXIST);
    /* A second run finds it mounted already (the same super block). */
    long r = u_mount("sysfs", "/sys", "sysfs", 0, 0);
    CHECK(2, r == 0 || r == -EBUSY);

    CHECK(3, read_file("/sys/bus/amba/devices/9000000.pl011/id") == 9);
    CHECK(4, !memcmp(buf + 3, "41011\n", 6));
    CHECK(5, read_file("/sys/bus/amba/devices/9000000.pl011/uevent") > 0);
    CHECK(6, contains(buf, "OF_NAME=pl011\n") && contains(buf, "OF_COMPATIBLE_N=2\n"));
    CHECK(7, contains(buf, "OF_COMPATIBLE_0=arm,pl011\n") && contains(buf, "MODALIAS=amba:d"));

    /* The tree's other devices, and the CPUs. */
    CHECK(8, listed("/sys/bus/platform/devices", "9020000.fw-cfg"));
    CHECK(9, listed("/sys/devices/system/cpu", "cpu0"));
    CHECK(10, read_file("/sys/devices/system/cpu/kernel_max") == 2 && !memcmp(buf, "1\n", 2));

    /* A device's links lead back to its bus. */
    CHECK(11, syscall3(NR_readlink, (long)"/sys/bus/amba/devices/9000000.pl011", (long)buf, sizeof(buf)) > 0);
    CHECK(12, read_file("/sys/devices/platform/9000000.pl011/subsystem/drivers_autoprobe") == 2);

    /* A read-only attribute cannot be opened for writing. */
    CHECK(13, u_open("/sys/bus/amba/devices/9000000.pl011/id", O_WRONLY, 0) == -EACCES);
    long fd = u_open("/sys/bus/amba/drivers_autoprobe", O_WRONLY, 0);
    CHECK(14, fd >= 0 && u_write(fd, "1", 1) == 1);
    u_close(fd);

    /* devtmpfs: every mount is the one instance. */
    CHECK(15, u_mkdir("/devt", 0755) == 0 || u_mkdir("/devt", 0755) == -EEXIST);
    r = u_mount("devtmpfs", "/devt", "devtmpfs", 0, 0);
    CHECK(16, r == 0 || r == -EBUSY);
    CHECK(17, u_open("/devt", O_RDONLY | O_DIRECTORY, 0) >= 0);
    return 0;
}
