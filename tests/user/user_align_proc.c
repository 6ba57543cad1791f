/*
 * /proc/cpu/alignment: the counters move with an emulated transfer, the
 * policy reads "2 (fixup)"; writing "0" keeps fix-up on this CPU (with a
 * warning), a byte outside "0".."5" changes nothing, "5" is taken.
 */
#include "names.h"

static char buf[512];

static long u_mount(const char *src, const char *dst, const char *type, unsigned long flags, const void *data)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}

static long read_file(void)
{
    long fd = u_open("/proc/cpu/alignment", O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_read(fd, buf, sizeof(buf) - 1);
    u_close(fd);
    buf[n < 0 ? 0 : n] = 0;
    return n;
}

static long write_file(const char *text, unsigned long len)
{
    long fd = u_open("/proc/cpu/alignment", O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = u_write(fd, text, len);
    u_close(fd);
    return n;
}

/* The number after a field's name, or -1. */
static long field(const char *name)
{
    unsigned long len = strlen(name);
    for (const char *p = buf; *p; p++) {
        if ((p == buf || p[-1] == '\n') && !memcmp(p, name, len)) {
            p += len;
            while (*p == '\t')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
    }
    return -1;
}

static int has_line(const char *line)
{
    unsigned long len = strlen(line);
    for (const char *p = buf; *p; p++)
        if ((p == buf || p[-1] == '\n') && !memcmp(p, line, len) && p[len] == '\n')
            return 1;
    return 0;
}

static u8 data[16] __attribute__((aligned(8)));

int main(void)
{
    struct ustat64 st;
    u_mkdir("/proc", 0555);
    if (u_stat64("/proc/cpu", &st))
        CHECK(1, u_mount("proc", "/proc", "proc", 0, 0) == 0);

    CHECK(2, read_file() > 0 && has_line("User faults:\t2 (fixup)"));
    long user = field("User:"), multi = field("Multi:");
    CHECK(3, user >= 0 && multi >= 0 && field("DWord:") >= 0 && field("Half:") >= 0 && field("Skipped:") >= 0);

    /* One emulated LDM from an address ending in 2. */
    unsigned long a, b;
    __asm__ __volatile__("ldm %2, {r4, r5}\n\t"
                         "mov %0, r4\n\t"
                         "mov %1, r5"
                         : "=r"(a), "=r"(b)
                         : "r"(data + 2)
                         : "r4", "r5", "memory");
    CHECK(4, read_file() > 0 && field("User:") == user + 1 && field("Multi:") == multi + 1);

    CHECK(10, write_file("0", 1) == 1 && read_file() > 0 && has_line("User faults:\t2 (fixup)"));
    CHECK(11, write_file("9", 1) == 1 && read_file() > 0 && has_line("User faults:\t2 (fixup)"));
    CHECK(12, write_file("5\n", 2) == 2 && read_file() > 0 && has_line("User faults:\t5 (signal+warn)"));
    CHECK(13, write_file("", 0) == 0);
    CHECK(14, write_file((const char *)0xc0000000, 1) == -EFAULT);
    CHECK(15, write_file("2", 1) == 1 && read_file() > 0 && has_line("User faults:\t2 (fixup)"));
    return 0;
}
