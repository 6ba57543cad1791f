/*
 * Dirty memory stays bounded: a child writes 200 MiB of zeros to the first
 * virtio disk through its page cache, 1 MiB per write, on a 256 MiB
 * machine, while the parent samples Dirty and Writeback of /proc/meminfo
 * and looks for the disk's flusher (a worker whose name ends in
 * "flush-254:0"). The writer must finish with both counters far below what
 * it wrote; after sync both read 0 kB. Then the sync calls' refusals.
 */
#include "names.h"
#include "mm_calls.h"

#define NR_sync 36
#define NR_fsync 118
#define NR_fdatasync 148
#define NR_sync_file_range2 341
#define NR_syncfs 373
#define EBUSY 16
#define EINVAL 22
#define ESPIPE 29
#define WNOHANG 1

#define MiB (1ul << 20)
#define TOTAL (200 * MiB)
/* Dirty plus writeback never above this (the dirty threshold is about
 * a fifth of the memory that can hold file pages). */
#define BOUND_KB (96ul * 1024)

static char chunk[MiB];
static char buf[4096];

static long u_mount(const char *src, const char *dst, const char *type)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, 0, 0);
}

static void say(const char *s) { sys_write(1, s, strlen(s)); }

static void say_num(const char *what, unsigned long v)
{
    char line[64];
    char digits[16];
    int n = 0, len = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (const char *p = what; *p; p++)
        line[len++] = *p;
    while (n)
        line[len++] = digits[--n];
    line[len++] = '\n';
    sys_write(1, line, len);
}

static long read_file(const char *path)
{
    long fd = u_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_read(fd, buf, sizeof(buf) - 1);
    u_close(fd);
    if (n < 0)
        return n;
    buf[n] = 0;
    return n;
}

/* The kB value of a /proc/meminfo line, -1 without one. */
static long meminfo_kb(const char *name)
{
    if (read_file("/proc/meminfo") < 0)
        return -2;
    size_t len = strlen(name);
    for (char *line = buf; *line;) {
        if (!memcmp(line, name, len) && line[len] == ':') {
            char *p = line + len + 1;
            while (*p == ' ')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return -1;
}

static int contains(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return 1;
    return 0;
}

/* Whether some task's name shows it flushing the disk now. */
static int flusher_seen(void)
{
    char path[32] = "/proc/";
    for (int pid = 2; pid < 200; pid++) {
        int len = 6, v = pid, n = 0;
        char digits[8];
        while (v) {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        }
        while (n)
            path[len++] = digits[--n];
        memcpy(path + len, "/stat", 6);
        if (read_file(path) > 0 && contains(buf, "flush-254:0"))
            return 1;
    }
    return 0;
}

static void nap_ms(long ms)
{
    long ts[2] = {0, ms * 1000000};
    syscall2(__NR_nanosleep, (long)ts, 0);
}

static long sync_file_range2(long fd, unsigned flags, unsigned long long off, unsigned long long n)
{
    return syscall6(NR_sync_file_range2, fd, flags, (long)(unsigned)off, (long)(off >> 32), (long)(unsigned)n,
                    (long)(n >> 32));
}

int main(void)
{
    long r = u_mkdir("/proc", 0755);
    CHECK(1, r == 0 || r == -EEXIST);
    r = u_mount("proc", "/proc", "proc");
    CHECK(2, r == 0 || r == -EBUSY);
    r = u_mkdir("/devd", 0755);
    CHECK(3, r == 0 || r == -EEXIST);
    r = u_mount("devtmpfs", "/devd", "devtmpfs");
    CHECK(4, r == 0 || r == -EBUSY);

    long pid = u_fork();
    CHECK(5, pid >= 0);
    if (pid == 0) {
        long fd = u_open("/devd/vda", O_WRONLY, 0);
        if (fd < 0)
            sys_exit_group(100);
        for (unsigned long done = 0; done < TOTAL; done += MiB)
            if (sys_write(fd, chunk, MiB) != (long)MiB)
                sys_exit_group(101);
        u_close(fd);
        sys_exit_group(0);
    }

    unsigned long max_dirty = 0, max_writeback = 0, max_sum = 0;
    int seen = 0, status = 0, samples = 0;
    for (;;) {
        long dirty = meminfo_kb("Dirty");
        long writeback = meminfo_kb("Writeback");
        CHECK(6, dirty >= 0 && writeback >= 0);
        if ((unsigned long)dirty > max_dirty)
            max_dirty = (unsigned long)dirty;
        if ((unsigned long)writeback > max_writeback)
            max_writeback = (unsigned long)writeback;
        if ((unsigned long)(dirty + writeback) > max_sum)
            max_sum = (unsigned long)(dirty + writeback);
        if (!seen && (samples++ % 4) == 0)
            seen = flusher_seen();
        if (sys_wait4(pid, &status, WNOHANG, 0) == pid)
            break;
        nap_ms(50);
    }
    say_num("wb_dirty: max Dirty kB ", max_dirty);
    say_num("wb_dirty: max Writeback kB ", max_writeback);
    CHECK(7, status == 0);
    CHECK(8, max_dirty > 0);
    CHECK(9, max_sum < BOUND_KB);
    CHECK(10, seen);

    CHECK(11, syscall0(NR_sync) == 0);
    CHECK(12, meminfo_kb("Dirty") == 0);
    CHECK(13, meminfo_kb("Writeback") == 0);
    say("wb_dirty: Dirty and Writeback 0 kB after sync\n");

    /* The calls on a disk, and what they refuse. */
    long fd = u_open("/devd/vda", O_RDWR, 0);
    CHECK(14, fd >= 0);
    CHECK(15, sys_write(fd, chunk, 4096) == 4096);
    CHECK(16, syscall1(NR_fdatasync, fd) == 0);
    CHECK(17, syscall1(NR_fsync, fd) == 0);
    CHECK(18, syscall1(NR_syncfs, fd) == 0);
    CHECK(19, sync_file_range2(fd, 8, 0, 0) == -EINVAL);
    CHECK(20, sync_file_range2(fd, 2, 1ull << 44, 4096) == 0);
    CHECK(21, sync_file_range2(fd, 7, 0, 0) == 0);
    CHECK(22, sync_file_range2(fd, 2, (unsigned long long)-4096, 4096) == -EINVAL);
    CHECK(23, syscall1(NR_fsync, 1000) == -EBADF);
    int p[2];
    CHECK(24, syscall1(NR_pipe, (long)p) == 0);
    CHECK(25, sync_file_range2(p[0], 2, 0, 0) == -ESPIPE);
    CHECK(26, syscall1(NR_fsync, p[0]) == -EINVAL);
    u_close(p[0]);
    u_close(p[1]);
    u_close(fd);
    return 0;
}
