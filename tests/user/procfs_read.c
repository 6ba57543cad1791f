/*
 * Reading /proc (mounted by the boot option procfs_selftest): the system
 * files' formats and sums, /proc/self being the reader, a child's stat,
 * status and cmdline while it sleeps, as a zombie and once reaped, and the
 * process directories listed after the entries.
 */
#include "check.h"
#include "proc.h"

#define NR_open 5
#define NR_getdents64 217
#define NR_chmod 15
#define NR_readlink 85
#define NR_stat64 195
#define EPERM 1
#define NR_lseek 19
#define NR_openat 322
#define O_RDWR 2
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define ENOENT 2
#define ESRCH 3
#define SIGKILL 9

/* The fields of struct stat64 these checks read. */
struct stat64_t {
    unsigned long long dev;
    unsigned char pad0[4];
    unsigned int ino32, mode, nlink, uid, gid;
    unsigned char rest[104 - 28];
};

static volatile unsigned int marker = 0x5eed1234;
static char buf[8192];
static char other[8192];

static long sys_open(const char *name, int flags) { return syscall3(NR_open, (long)name, flags, 0); }

/* The whole file read in pieces of `chunk` bytes; its length, or the first error. */
static long read_file(const char *name, char *to, long size, long chunk)
{
    long fd = sys_open(name, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long want = size - 1 - total < chunk ? size - 1 - total : chunk;
        long n = syscall3(__NR_read, fd, (long)(to + total), want);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    syscall1(__NR_close, fd);
    if (total >= 0)
        to[total] = '\0';
    return total;
}

static const char *find(const char *s, const char *pattern)
{
    size_t n = strlen(pattern);
    for (; *s; s++)
        if (!memcmp(s, pattern, n))
            return s;
    return 0;
}

static int count(const char *s, const char *pattern)
{
    int k = 0;
    for (const char *p = s; (p = find(p, pattern)); p++)
        k++;
    return k;
}

static long number_at(const char *s)
{
    while (*s == ' ')
        s++;
    long v = 0;
    int neg = *s == '-';
    if (neg)
        s++;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (*s++ - '0');
    return neg ? -v : v;
}

/* The value after a meminfo label. */
static long mem(const char *label)
{
    const char *p = find(buf, label);
    return p ? number_at(p + strlen(label)) : -1;
}

static char *utoa(char *p, unsigned long v)
{
    char tmp[12];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        *p++ = tmp[--n];
    *p = '\0';
    return p;
}

static void pid_path(char *to, long pid, const char *file)
{
    char *p = to;
    memcpy(p, "/proc/", 6);
    p = utoa(p + 6, (unsigned long)pid);
    *p++ = '/';
    memcpy(p, file, strlen(file) + 1);
}

/* Field n (from 1) of a stat line; the name in parentheses is field 2. */
static const char *stat_field(const char *s, int n)
{
    if (n == 1)
        return s;
    const char *p = s;
    const char *close = 0;
    for (; *p; p++)
        if (*p == ')')
            close = p;
    if (!close)
        return 0;
    p = close + 2;
    for (int f = 3; f < n; f++) {
        while (*p && *p != ' ')
            p++;
        if (!*p)
            return 0;
        p++;
    }
    return p;
}

static char state_of(long pid)
{
    char path[32];
    pid_path(path, pid, "stat");
    if (read_file(path, other, sizeof(other), 4096) <= 0)
        return '?';
    const char *p = stat_field(other, 3);
    return p ? *p : '?';
}

/* Up to ten seconds: on a loaded host the child's CPU may not run for a while */
static void wait_state(long pid, char want)
{
    for (int i = 0; i < 1000 && state_of(pid) != want; i++) {
        struct timespec ts = {0, 10000000};
        syscall2(__NR_nanosleep, (long)&ts, 0);
    }
}

static int listed(const char *dir, const char *name)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    int found = 0;
    for (;;) {
        long n = syscall3(NR_getdents64, fd, (long)other, 512);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(other + off + 16);
            if (!memcmp(other + off + 19, name, strlen(name) + 1))
                found = 1;
            off += reclen;
        }
    }
    syscall1(__NR_close, fd);
    return found;
}

int main(void)
{
    pid_t me = sys_getpid();
    char path[48], want[48];

    /* version and cmdline */
    CHECK(1, read_file("/proc/version", buf, sizeof(buf), 4096) > 20);
    CHECK(2, !memcmp(buf, "Norix version ", 14) && buf[strlen(buf) - 1] == '\n');
    CHECK(3, read_file("/proc/cmdline", buf, sizeof(buf), 4096) > 0 && find(buf, "procfs_selftest") &&
                 buf[strlen(buf) - 1] == '\n');

    /* cpuinfo: one block per CPU, the same text in any read size */
    long len = read_file("/proc/cpuinfo", buf, sizeof(buf), 4096);
    CHECK(4, len > 0);
    CHECK(5, find(buf, "processor\t: 0\n") && find(buf, "processor\t: 1\n"));
    CHECK(6, count(buf, "CPU architecture: 7\n") == 2 && count(buf, "model name\t: ") == 2);
    CHECK(7, find(buf, " rev ") && find(buf, "l)\nBogoMIPS\t: "));
    CHECK(8, read_file("/proc/cpuinfo", other, sizeof(other), 1) == len && !memcmp(buf, other, (size_t)len));

    /* meminfo: the figures add up */
    CHECK(10, read_file("/proc/meminfo", buf, sizeof(buf), 100) > 0);
    CHECK(11, mem("MemTotal:") > 0 && mem("MemFree:") > 0 && mem("MemFree:") <= mem("MemTotal:"));
    CHECK(12, mem("LowTotal:") + mem("HighTotal:") == mem("MemTotal:"));
    CHECK(13, mem("LowFree:") + mem("HighFree:") == mem("MemFree:"));
    CHECK(14, mem("Active:") == mem("Active(anon):") + mem("Active(file):"));
    CHECK(15, mem("Inactive:") == mem("Inactive(anon):") + mem("Inactive(file):"));
    CHECK(16, mem("Slab:") == mem("SReclaimable:") + mem("SUnreclaim:"));
    CHECK(17, mem("MemAvailable:") <= mem("MemTotal:") && find(buf, "CmaFree:        ") && find(buf, " kB\n"));

    /* stat, uptime, loadavg, filesystems */
    CHECK(20, read_file("/proc/stat", buf, sizeof(buf), 4096) > 0);
    CHECK(21, !memcmp(buf, "cpu  ", 5) && find(buf, "\ncpu0 ") && find(buf, "\nintr ") && find(buf, "\nctxt ") &&
                  find(buf, "\nbtime ") && find(buf, "\nprocesses ") && find(buf, "\nsoftirq "));
    CHECK(22, read_file("/proc/uptime", buf, sizeof(buf), 4096) > 0 && count(buf, ".") == 2 &&
                  buf[strlen(buf) - 1] == '\n');
    CHECK(23, read_file("/proc/loadavg", buf, sizeof(buf), 4096) > 0 && count(buf, " ") == 4 && find(buf, "/"));
    CHECK(24, read_file("/proc/filesystems", buf, sizeof(buf), 4096) > 0 && find(buf, "nodev\tproc\n"));
    CHECK(25, read_file("/proc/devices", buf, sizeof(buf), 4096) > 0 && !memcmp(buf, "Character devices:\n", 19) &&
                  find(buf, "\nBlock devices:\n"));
    CHECK(26, read_file("/proc/interrupts", buf, sizeof(buf), 4096) > 0 && find(buf, "CPU0") && find(buf, "CPU1"));
    CHECK(27, read_file("/proc/softirqs", buf, sizeof(buf), 4096) > 0 && find(buf, "CPU1") &&
                  find(buf, "       TIMER:") && find(buf, "         RCU:"));
    CHECK(28, read_file("/proc/consoles", buf, sizeof(buf), 4096) >= 0);

    /* /proc/self and /proc/thread-self are the reader */
    CHECK(30, read_file("/proc/self/stat", buf, sizeof(buf), 4096) > 0 && number_at(buf) == me);
    CHECK(31, stat_field(buf, 3) && *stat_field(buf, 3) == 'R');
    CHECK(32, number_at(stat_field(buf, 4)) == sys_getppid());
    CHECK(33, read_file("/proc/thread-self/stat", buf, sizeof(buf), 4096) > 0 && number_at(buf) == me);
    CHECK(34, read_file("/proc/self/status", buf, sizeof(buf), 4096) > 0 && !memcmp(buf, "Name:\t", 6));
    CHECK(35, find(buf, "\nTgid:\t") && number_at(find(buf, "\nTgid:\t") + 7) == me);
    CHECK(36, find(buf, "\nKthread:\t0\n") && find(buf, "\nSigBlk:\t") && find(buf, "\nVmRSS:\t"));
    CHECK(37, read_file("/proc/self/statm", buf, sizeof(buf), 4096) > 0 && count(buf, " ") == 6);
    /* mem: the own memory reads back, and writes go through as a debugger's */
    long mem = sys_open("/proc/self/mem", O_RDWR);
    CHECK(90, mem >= 0);
    unsigned int seen = 0, next = 0x0badcafe;
    CHECK(91, syscall3(NR_lseek, mem, (long)&marker, 0) == (long)&marker &&
                  syscall3(__NR_read, mem, (long)&seen, sizeof(seen)) == sizeof(seen) && seen == 0x5eed1234);
    CHECK(92, syscall3(NR_lseek, mem, (long)&marker, 0) == (long)&marker &&
                  syscall3(__NR_write, mem, (long)&next, sizeof(next)) == sizeof(next) && marker == 0x0badcafe);
    CHECK(93, syscall1(__NR_close, mem) == 0);

    /* auxv: whole pairs of words, the last pair zero */
    long auxv = read_file("/proc/self/auxv", buf, sizeof(buf), 4096);
    CHECK(29, auxv >= 8 && auxv % 8 == 0 && ((unsigned int *)buf)[auxv / 4 - 2] == 0 &&
                  ((unsigned int *)buf)[auxv / 4 - 1] == 0);
    long own_cmdline = read_file("/proc/self/cmdline", buf, sizeof(buf), 4096);
    CHECK(38, own_cmdline >= 0);

    /* The links name the reader; a short buffer gets the first bytes */
    char link[32];
    utoa(want, (unsigned long)me);
    CHECK(39, syscall3(NR_readlink, (long)"/proc/self", (long)link, sizeof(link)) == (long)strlen(want) &&
                  !memcmp(link, want, strlen(want)));
    char *t = want + strlen(want);
    memcpy(t, "/task/", 6);
    utoa(t + 6, (unsigned long)sys_gettid());
    CHECK(43, syscall3(NR_readlink, (long)"/proc/thread-self", (long)link, sizeof(link)) == (long)strlen(want) &&
                  !memcmp(link, want, strlen(want)));
    CHECK(44, syscall3(NR_readlink, (long)"/proc/self/cwd", (long)link, 1) == 1 && link[0] == '/');
    CHECK(45, syscall3(NR_readlink, (long)"/proc/mounts", (long)link, sizeof(link)) == 11 &&
                  !memcmp(link, "self/mounts", 11));

    /* The network namespace's tree: /proc/net leads through self */
    CHECK(80, syscall3(NR_readlink, (long)"/proc/net", (long)link, sizeof(link)) == 8 &&
                  !memcmp(link, "self/net", 8));
    CHECK(81, listed("/proc/self", "net") == 1 && listed("/proc/self/net", "stat") == 1 &&
                  listed("/proc/net", "stat") == 1);

    /* A process directory: 0555, link count from its directories; its
       files refuse a mode change */
    struct stat64_t st;
    CHECK(46, syscall2(NR_stat64, (long)"/proc/self", (long)&st) == 0);
    CHECK(47, (st.mode & 0170777) == 0040555 && st.nlink >= 3);
    CHECK(48, syscall2(NR_chmod, (long)"/proc/self/status", 0600) == -EPERM);

    /* The mount records: /proc is there, every line ends " 0 0" */
    CHECK(49, read_file("/proc/self/mounts", buf, sizeof(buf), 4096) > 0 && find(buf, "proc /proc proc rw") &&
                  count(buf, " 0 0\n") == count(buf, "\n"));
    CHECK(59, read_file("/proc/mounts", other, sizeof(other), 4096) == (long)strlen(buf) &&
                  !memcmp(buf, other, strlen(buf)));

    /* The listing: entries, then self and thread-self, then processes */
    CHECK(40, listed("/proc", "self") == 1 && listed("/proc", "thread-self") == 1);
    utoa(want, (unsigned long)me);
    CHECK(42, listed("/proc", want) == 1 && listed("/proc", "1") == 1 && listed("/proc", "meminfo") == 1);

    /* A sleeping child */
    pid_t child = sys_fork();
    if (child == 0) {
        syscall0(__NR_pause);
        sys_exit_group(0);
    }
    CHECK(50, child > 0);
    wait_state(child, 'S');
    pid_path(path, child, "stat");
    CHECK(51, read_file(path, buf, sizeof(buf), 4096) > 0 && number_at(buf) == child);
    CHECK(52, *stat_field(buf, 3) == 'S' && number_at(stat_field(buf, 4)) == me);
    utoa(want, (unsigned long)child);
    CHECK(53, listed("/proc", want) == 1);
    pid_path(path, child, "status");
    CHECK(54, read_file(path, buf, sizeof(buf), 7) > 0 && find(buf, "\nState:\tS (sleeping)\n"));
    CHECK(55, number_at(find(buf, "\nPid:\t") + 6) == child && number_at(find(buf, "\nPPid:\t") + 7) == me);
    pid_path(path, child, "cmdline");
    /* fork copied the arguments: the child's command line is the parent's */
    CHECK(56, read_file(path, other, sizeof(other), 4096) == own_cmdline);
    CHECK(57, read_file("/proc/self/cmdline", buf, sizeof(buf), 4096) == own_cmdline &&
                  !memcmp(other, buf, (size_t)own_cmdline));
    pid_path(path, child, "task");
    CHECK(58, listed(path, want) == 1);

    /* A zombie: its stat says so and its command line is empty */
    pid_path(path, child, "status");
    long held = sys_open(path, O_RDONLY);
    CHECK(60, held >= 0);
    CHECK(61, sys_kill(child, SIGKILL) == 0);
    wait_state(child, 'Z');
    CHECK(62, state_of(child) == 'Z');
    pid_path(path, child, "net");
    long held_net = sys_open(path, O_RDONLY | O_DIRECTORY);
    CHECK(82, held_net >= 0);
    pid_path(path, child, "cmdline");
    CHECK(63, read_file(path, buf, sizeof(buf), 4096) == 0);

    /* Reaped: its directory is gone, a file held open answers ESRCH */
    int status;
    CHECK(70, sys_wait4(child, &status, 0, 0) == child);
    pid_path(path, child, "stat");
    CHECK(71, read_file(path, buf, sizeof(buf), 4096) == -ENOENT);
    CHECK(72, syscall3(__NR_read, held, (long)buf, sizeof(buf)) == -ESRCH);
    CHECK(73, syscall1(__NR_close, held) == 0);
    /* Its net directory, held open, has no namespace behind it any more */
    CHECK(83, syscall3(NR_getdents64, held_net, (long)other, 512) == -EINVAL);
    CHECK(84, syscall4(NR_openat, held_net, (long)"stat", O_RDONLY, 0) == -ENOENT);
    CHECK(85, syscall1(__NR_close, held_net) == 0);
    CHECK(74, listed("/proc", want) == 0);
    return 0;
}
