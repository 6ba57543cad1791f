/*
 * Reading a disk through its device nodes: the first virtio disk holds
 * a pattern (each sector starts with "NXSECTOR" and its number, little-
 * endian) under an MBR with primaries 1 and 2 and logical partitions 5 and
 * 6. Prints /proc/partitions, then reads the whole disk and partitions with
 * read, lseek and mmap, before and after dropping the caches.
 */
#include "names.h"
#include "mm_calls.h"

#define SEEK_SET 0
#define SEEK_END 2
#define ENOSPC 28
#define NR_llseek 140

#define VDA1_START 2048
#define VDA5_START 69632
#define PART_BYTES (16 << 20)

static char buf[8192];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}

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

static long long u_llseek(long fd, long long off, int whence)
{
    long long result = -1;
    long r = syscall5(NR_llseek, fd, (long)(off >> 32), (long)off, (long)&result, whence);
    return r < 0 ? r : result;
}

/* The pattern of one sector. */
static int is_sector(const char *p, unsigned long long n)
{
    unsigned long long got;
    memcpy(&got, p + 8, 8);
    return !memcmp(p, "NXSECTOR", 8) && got == n;
}

static int read_sector_at(long fd, long long off, unsigned long long want)
{
    if (u_llseek(fd, off, SEEK_SET) != off)
        return 0;
    return u_read(fd, buf, 512) == 512 && is_sector(buf, want);
}

/* Every check of the devices, run with a warm and then a cold cache. */
static void check_devices(int base)
{
    long vda = u_open("/devd/vda", O_RDONLY, 0);
    long vda1 = u_open("/devd/vda1", O_RDONLY, 0);
    long vda5 = u_open("/devd/vda5", O_RDONLY, 0);
    CHECK(base + 1, vda >= 0 && vda1 >= 0 && vda5 >= 0);

    /* The whole disk and a primary partition, at several offsets. */
    CHECK(base + 2, read_sector_at(vda, 5000LL * 512, 5000));
    CHECK(base + 3, read_sector_at(vda, 130000LL * 512, 130000));
    CHECK(base + 4, read_sector_at(vda1, 0, VDA1_START));
    CHECK(base + 5, read_sector_at(vda1, 777LL * 512, VDA1_START + 777));

    /* The end of a partition: the size from SEEK_END, nothing past it, and
       a read across it cut short. */
    CHECK(base + 6, u_llseek(vda1, 0, SEEK_END) == PART_BYTES);
    CHECK(base + 7, u_read(vda1, buf, 512) == 0);
    CHECK(base + 8, u_llseek(vda1, PART_BYTES - 512, SEEK_SET) == PART_BYTES - 512);
    CHECK(base + 9, u_read(vda1, buf, 4096) == 512 && is_sector(buf, VDA1_START + 32767));

    /* A logical partition mapped into memory, its second page. */
    long p = sys_mmap(0, 8192, PROT_READ, MAP_SHARED, (int)vda5, 1);
    CHECK(base + 10, p > 0 || p < -4096);
    CHECK(base + 11, is_sector((const char *)p, VDA5_START + 8) && is_sector((const char *)p + 4096, VDA5_START + 16));
    sys_munmap((unsigned long)p, 8192);

    u_close(vda);
    u_close(vda1);
    u_close(vda5);
}

int main(void)
{
    CHECK(1, u_mkdir("/proc", 0755) == 0 || u_mkdir("/proc", 0755) == -EEXIST);
    long r = u_mount("proc", "/proc", "proc", 0, 0);
    CHECK(2, r == 0 || r == -EBUSY);
    CHECK(3, u_mkdir("/sys", 0755) == 0 || u_mkdir("/sys", 0755) == -EEXIST);
    r = u_mount("sysfs", "/sys", "sysfs", 0, 0);
    CHECK(4, r == 0 || r == -EBUSY);
    CHECK(5, u_mkdir("/devd", 0755) == 0 || u_mkdir("/devd", 0755) == -EEXIST);
    r = u_mount("devtmpfs", "/devd", "devtmpfs", 0, 0);
    CHECK(6, r == 0 || r == -EBUSY);

    /* The table for the console, a line a write, and the sysfs view. */
    long n = read_file("/proc/partitions");
    CHECK(7, n > 0);
    for (long start = 0, i = 0; i < n; i++) {
        if (buf[i] == '\n') {
            u_write(1, buf + start, (unsigned)(i + 1 - start));
            start = i + 1;
        }
    }
    CHECK(8, read_file("/sys/block/vda/vda5/start") == 6 && !memcmp(buf, "69632\n", 6));
    CHECK(9, read_file("/sys/block/vda/size") == 7 && !memcmp(buf, "131072\n", 7));
    CHECK(10, read_file("/sys/block/vda/vda6/partition") == 2 && !memcmp(buf, "6\n", 2));

    check_devices(10);

    /* Cold reads: the caches dropped, everything comes from the disk. */
    long fd = u_open("/proc/sys/vm/drop_caches", O_WRONLY, 0);
    CHECK(30, fd >= 0 && u_write(fd, "3", 1) == 1);
    u_close(fd);
    check_devices(30);

    /* The disk is read-only; an exclusive open excludes another. */
    fd = u_open("/devd/vda", O_RDWR, 0);
    CHECK(50, fd >= 0 && u_write(fd, buf, 512) == -EPERM);
    u_close(fd);
    long excl = u_open("/devd/vda2", O_RDONLY | O_EXCL, 0);
    CHECK(51, excl >= 0);
    CHECK(52, u_open("/devd/vda2", O_RDONLY | O_EXCL, 0) == -EBUSY);
    fd = u_open("/devd/vda2", O_RDONLY, 0);
    CHECK(53, fd >= 0);
    u_close(fd);
    u_close(excl);
    return 0;
}
