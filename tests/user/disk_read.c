/*
 * Reading a disk through its device nodes: the first virtio disk holds
 * a pattern (each sector starts with "NXSECTOR" and its number, little-
 * endian) under an MBR with primaries 1 and 2 and logical partitions 5 and
 * 6. Prints /proc/partitions, then reads the whole disk and partitions with
 * read, lseek and mmap, before and after dropping the caches, and checks
 * the read statistics of a partition and its disk.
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

/* The n-th (from 0) whitespace-separated number of a text, -1 when the
   text has fewer. */
static long long nth_number(const char *p, int n)
{
    for (;;) {
        while (*p == ' ' || *p == '\n')
            p++;
        if (*p < '0' || *p > '9')
            return -1;
        long long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        if (n-- == 0)
            return v;
    }
}

/* Sectors read by a disk or partition, from its stat file and from its
   /proc/diskstats line (major, minor and name come first there). */
static long long stat_sectors(const char *stat_file)
{
    return read_file(stat_file) > 0 ? nth_number(buf, 2) : -1;
}

static long long diskstats_sectors(const char *name)
{
    if (read_file("/proc/diskstats") <= 0)
        return -1;
    unsigned len = strlen(name);
    for (char *line = buf; *line; ) {
        char *p = line;
        while (*p == ' ' || (*p >= '0' && *p <= '9'))
            p++;
        if (!memcmp(p, name, len) && p[len] == ' ')
            return nth_number(p + len, 2);
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}

/* Cold reads of a known size count exactly once in the statistics of the
   partition, of its disk and in /proc/diskstats. The read ends at the end
   of the partition so that readahead cannot fetch more. */
static void check_stats(void)
{
    long fd = u_open("/proc/sys/vm/drop_caches", O_WRONLY, 0);
    CHECK(60, fd >= 0 && u_write(fd, "3", 1) == 1);
    u_close(fd);

    long long part_before = stat_sectors("/sys/block/vda/vda2/stat");
    long long disk_before = stat_sectors("/sys/block/vda/stat");
    CHECK(61, part_before >= 0 && disk_before >= part_before);
    CHECK(62, diskstats_sectors("vda2") == part_before && diskstats_sectors("vda") == disk_before);

    long vda2 = u_open("/devd/vda2", O_RDONLY, 0);
    CHECK(63, vda2 >= 0);
    CHECK(64, u_llseek(vda2, PART_BYTES - 16384, SEEK_SET) == PART_BYTES - 16384);
    CHECK(65, u_read(vda2, buf, 8192) == 8192 && u_read(vda2, buf, 8192) == 8192);
    u_close(vda2);

    CHECK(66, stat_sectors("/sys/block/vda/vda2/stat") == part_before + 32);
    CHECK(67, stat_sectors("/sys/block/vda/stat") == disk_before + 32);
    CHECK(68, diskstats_sectors("vda2") == part_before + 32 && diskstats_sectors("vda") == disk_before + 32);
    /* Nothing is left in flight. */
    CHECK(69, read_file("/sys/block/vda/inflight") > 0 && nth_number(buf, 0) == 0 && nth_number(buf, 1) == 0);
    CHECK(70, read_file("/sys/block/vda/vda2/inflight") > 0 && nth_number(buf, 0) == 0 && nth_number(buf, 1) == 0);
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
    check_stats();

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
