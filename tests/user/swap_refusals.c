/*
 * swapon and swapoff from user mode without a block device: a tmpfs file
 * (no page reads) and a ramfs file (no block map) are refused, as are
 * unknown flags, a path that is not a swap area, and a caller without
 * the administrator capability.
 */
#include "mm_calls.h"

#define NR_read 3
#define NR_write 4
#define NR_open 5
#define NR_close 6
#define NR_mount 21
#define NR_mkdir 39
#define NR_swapon 87
#define NR_swapoff 115
#define NR_setuid32 213
#define O_RDWR 2
#define O_CREAT 0x40
#define P 4096
#define EEXIST 17

static long sys_open(const char *path, int flags, int mode) { return syscall3(NR_open, (long)path, flags, mode); }
static long swapon(const char *path, int flags) { return syscall2(NR_swapon, (long)path, flags); }
static long swapoff(const char *path) { return syscall1(NR_swapoff, (long)path); }

static unsigned char page[P];

/* The swap-in read-ahead policy switch reads back what was written, and
 * text that is not a boolean changes nothing. */
#define RA "/sys/kernel/mm/swap/vma_ra_enabled"
static int ra_reads(const char *want)
{
    char buf[16] = {0};
    long fd = sys_open(RA, 0, 0);
    if (fd < 0)
        return 0;
    long n = syscall3(NR_read, fd, (long)buf, sizeof(buf) - 1);
    syscall1(NR_close, fd);
    for (long i = 0; i < n || want[i]; i++)
        if (i >= n || buf[i] != want[i])
            return 0;
    return 1;
}
static long ra_write(const char *text)
{
    long fd = sys_open(RA, O_RDWR, 0);
    if (fd < 0)
        return fd;
    long len = 0;
    while (text[len])
        len++;
    long n = syscall3(NR_write, fd, (long)text, len);
    syscall1(NR_close, fd);
    return n;
}
static int check_vma_ra_enabled(void)
{
    long made = syscall2(NR_mkdir, (long)"/sys", 0755);
    if (made && made != -EEXIST)
        return 0;
    long mounted = syscall5(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
    if (mounted && mounted != -EBUSY)
        return 0;
    return ra_reads("true\n") && ra_write("0\n") == 2 && ra_reads("false\n") && ra_write("maybe") == -EINVAL &&
           ra_reads("false\n") && ra_write("y") == 1 && ra_reads("true\n");
}

/* An area header of 8 pages, as a formatting tool writes it. */
static int write_area(const char *path)
{
    long fd = sys_open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return 0;
    memset(page, 0, P);
    unsigned int *info = (unsigned int *)(page + 1024);
    info[0] = 1; /* version */
    info[1] = 7; /* last_page */
    memcpy(page + P - 10, "SWAPSPACE2", 10);
    int ok = sys_write((int)fd, page, P) == P;
    memset(page, 0, P);
    for (int i = 1; i < 8; i++)
        ok = ok && sys_write((int)fd, page, P) == P;
    syscall1(NR_close, fd);
    return ok;
}

static int wait_exit_code(pid_t pid)
{
    int status = -1;
    if (sys_wait4(pid, &status, 0, NULL) != pid)
        return -1;
    return (status & 0x7f) ? -2 : (status >> 8) & 0xff;
}

int main(void)
{
    CHECK(1, write_area("/swap.tmpfs"));
    CHECK(2, swapon("/swap.tmpfs", 0) == -EINVAL);
    CHECK(3, swapon("/swap.tmpfs", 0x80000) == -EINVAL);
    CHECK(4, swapon("/no-such-file", 0) == -ENOENT);

    long made = syscall2(NR_mkdir, (long)"/swapramfs", 0755);
    CHECK(5, made == 0 || made == -EEXIST); /* the second build runs after the first */
    CHECK(6, syscall5(NR_mount, (long)"none", (long)"/swapramfs", (long)"ramfs", 0, 0) == 0);
    CHECK(7, write_area("/swapramfs/area"));
    CHECK(8, swapon("/swapramfs/area", 0) == -EINVAL);
    CHECK(9, swapoff("/swapramfs/area") == -EINVAL);

    pid_t pid = syscall0(__NR_fork);
    if (pid == 0) {
        if (syscall1(NR_setuid32, 1000) != 0)
            sys_exit(20);
        if (swapon("/swapramfs/area", 0) != -EPERM)
            sys_exit(21);
        if (swapoff("/swapramfs/area") != -EPERM)
            sys_exit(22);
        sys_exit(0);
    }
    CHECK(10, wait_exit_code(pid) == 0);
    CHECK(11, check_vma_ra_enabled());
    return 0;
}
