/*
 * Run as /init by the kernel (not by the test launcher): what the first
 * program finds at its start (PID 1, argv and environment built from the
 * command line, descriptors 0-2 on the console), the sysctl options applied
 * before it runs, and reboot(2)'s refusals; then it powers the machine off.
 * The boot case passes "w1 V1=x -- a1 a2=y" and sysctl.kernel.ctrl-alt-del=0.
 * A failed check prints its number; PID 1 then exits and the kernel panics.
 */
#include "names.h"

#define NR_reboot 88
#define NR_syslog 103
#ifndef EPIPE
#define EPIPE 32
#endif

#define MAGIC1 0xfee1dead
#define MAGIC2 0x28121969
#define CMD_CAD_ON 0x89abcdef
#define CMD_CAD_OFF 0x00000000
#define CMD_POWER_OFF 0x4321fedc
#define CMD_RESTART2 0xa1b2c3d4

static void put(const char *s) { u_write(1, s, strlen(s)); }

static void fail(int n)
{
    char msg[] = "init_check: check 000 failed\n";
    msg[18] = '0' + n / 100;
    msg[19] = '0' + n / 10 % 10;
    msg[20] = '0' + n % 10;
    put(msg);
    sys_exit_group(n);
}

#define ICHECK(n, cond)                                                                                      \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fail(n);                                                                                         \
    } while (0)

static long u_reboot(unsigned m1, unsigned m2, unsigned cmd, const void *arg)
{
    return syscall4(NR_reboot, m1, m2, cmd, (long)arg);
}

static long u_syslog(int type, char *buf, int len) { return syscall3(NR_syslog, type, (long)buf, len); }

static int contains(const char *hay, long n, const char *needle)
{
    long k = strlen(needle);
    for (long i = 0; i + k <= n; i++)
        if (!memcmp(hay + i, needle, k))
            return 1;
    return 0;
}

static int write_text(const char *path, const char *text)
{
    long fd = u_open(path, O_WRONLY, 0);
    if (fd < 0)
        return (int)fd;
    long n = u_write(fd, text, strlen(text));
    u_close(fd);
    return n == (long)strlen(text) ? 0 : -1;
}

/* With dmesg_restrict set even reading everything needs privilege. */
static int unprivileged_syslog(void)
{
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    if (u_syslog(10, NULL, 0) != -EPERM)
        return 3;
    return u_open("/dev/kmsg", O_RDONLY, 0) == -EPERM ? 0 : 4;
}

static char logbuf[65536];

static long u_mount(const char *src, const char *dst, const char *type)
{
    return syscall5(NR_mount, (long)src, (long)dst, (long)type, 0, 0);
}

static int read_text(const char *path, char *buf, int n)
{
    long fd = u_open(path, O_RDONLY, 0);
    if (fd < 0)
        return (int)fd;
    long got = u_read(fd, buf, n - 1);
    u_close(fd);
    if (got < 0)
        return (int)got;
    buf[got] = '\0';
    return (int)got;
}

/* In a child without privilege: reboot(2) refuses before it looks at the
   magic numbers. */
static int unprivileged_reboot(void)
{
    if (u_setresuid(1000, 1000, 1000) != 0)
        return 2;
    return u_reboot(MAGIC1, MAGIC2, CMD_CAD_ON, NULL) == -EPERM ? 0 : 3;
}

int main(int argc, char **argv, char **envp)
{
    ICHECK(1, sys_getpid() == 1);

    /* Unknown words go to argv, those with "=" to the environment; every
       word after "--" goes to argv. */
    static const char *const want_argv[] = { "/init", "w1", "a1", "a2=y" };
    ICHECK(2, argc == 4);
    for (int i = 0; i < 4; i++)
        ICHECK(3, str_eq(argv[i], want_argv[i]));
    ICHECK(4, argv[4] == NULL);
    static const char *const want_envp[] = { "HOME=/", "TERM=norix", "V1=x" };
    for (int i = 0; i < 3; i++)
        ICHECK(5, envp[i] && str_eq(envp[i], want_envp[i]));
    ICHECK(6, envp[3] == NULL);

    /* Descriptors 0-2: one open console, character device 5:1. */
    for (int fd = 0; fd < 3; fd++) {
        struct ustat64 st;
        ICHECK(7, u_fstat64(fd, &st) == 0);
        ICHECK(8, (st.st_mode & 0170000) == 0020000 && st.st_rdev == 0x501);
    }
    ICHECK(9, u_write(0, "", 0) == 0);

    /* The sysctl option was applied before this program ran. */
    char text[32];
    u_mkdir("/proc", 0555);
    ICHECK(10, u_mount("proc", "/proc", "proc") == 0);
    ICHECK(11, read_text("/proc/sys/kernel/ctrl-alt-del", text, sizeof(text)) == 2 && str_eq(text, "0\n"));

    /* reboot(2): magic numbers, commands, the command string and the
       privilege. */
    ICHECK(20, u_reboot(MAGIC1 + 1, MAGIC2, CMD_CAD_ON, NULL) == -EINVAL);
    ICHECK(21, u_reboot(MAGIC1, MAGIC2 + 1, CMD_CAD_ON, NULL) == -EINVAL);
    ICHECK(22, u_reboot(MAGIC1, MAGIC2, 0x12345678, NULL) == -EINVAL);
    ICHECK(23, u_reboot(MAGIC1, MAGIC2, CMD_RESTART2, (const void *)0xbf000000) == -EFAULT);
    ICHECK(24, u_reboot(MAGIC1, MAGIC2, CMD_CAD_ON, NULL) == 0);
    ICHECK(25, read_text("/proc/sys/kernel/ctrl-alt-del", text, sizeof(text)) == 2 && str_eq(text, "1\n"));
    ICHECK(26, u_reboot(MAGIC1, MAGIC2, CMD_CAD_OFF, NULL) == 0);
    ICHECK(27, read_text("/proc/sys/kernel/ctrl-alt-del", text, sizeof(text)) == 2 && str_eq(text, "0\n"));
    ICHECK(28, in_child(unprivileged_reboot) == 0);

    /* syslog(2): actions, arguments and the whole log since boot. */
    ICHECK(40, u_syslog(11, NULL, 0) == -EINVAL && u_syslog(-1, NULL, 0) == -EINVAL);
    ICHECK(41, u_syslog(8, NULL, 9) == -EINVAL && u_syslog(8, NULL, 0) == -EINVAL);
    ICHECK(42, u_syslog(3, NULL, 10) == -EINVAL && u_syslog(3, logbuf, 0) == 0);
    ICHECK(43, u_syslog(3, (char *)0xbf000000, 4096) == -EFAULT);
    long size = u_syslog(10, NULL, 0);
    ICHECK(44, size >= 4096);
    long got = u_syslog(3, logbuf, sizeof(logbuf));
    ICHECK(45, got > 0 && contains(logbuf, got, "] Run /init as init process\n"));
    ICHECK(46, logbuf[0] == '<');
    /* A small buffer gets the newest records that fit, whole. */
    got = u_syslog(3, logbuf, 200);
    ICHECK(47, got > 0 && got <= 200 && logbuf[got - 1] == '\n' && logbuf[0] == '<');

    /* /dev/kmsg: a written record comes back in the record form, facility
       and level from its prefix; a too small buffer refuses the record. */
    u_mkdir("/dev", 0755);
    ICHECK(50, u_mount("devtmpfs", "/dev", "devtmpfs") == 0);
    long kfd = u_open("/dev/kmsg", O_RDWR, 0);
    ICHECK(51, kfd >= 0);
    const char *rec = "<14>init_check: written\tto kmsg\n";
    ICHECK(52, u_write(kfd, rec, strlen(rec)) == (long)strlen(rec));
    char small[10];
    ICHECK(53, u_read(kfd, small, sizeof(small)) == -EINVAL);
    int found = 0;
    for (int i = 0; i < 4096 && !found; i++) {
        long n = u_read(kfd, logbuf, sizeof(logbuf));
        if (n == -EPIPE)
            continue;
        ICHECK(54, n > 0 && logbuf[n - 1] == '\n');
        found = contains(logbuf, n, ";init_check: written\\x09to kmsg\n");
        if (found)
            ICHECK(55, logbuf[0] == '1' && logbuf[1] == '4' && logbuf[2] == ',');
    }
    ICHECK(56, found);
    ICHECK(57, u_write(kfd, logbuf, 1025) == -EINVAL);
    u_close(kfd);

    /* The generator is seeded by the boot loader's seed: /dev/random does
       not block, and two reads differ. */
    static u8 r1[100], r2[100];
    long rfd = u_open("/dev/urandom", O_RDONLY, 0);
    ICHECK(58, rfd >= 0 && u_read(rfd, r1, sizeof(r1)) == sizeof(r1) && u_read(rfd, r2, sizeof(r2)) == sizeof(r2));
    ICHECK(59, memcmp(r1, r2, sizeof(r1)) != 0);
    u_close(rfd);
    rfd = u_open("/dev/random", O_RDWR | 04000, 0);
    ICHECK(63, rfd >= 0 && u_read(rfd, r1, 33) == 33 && u_write(rfd, r2, 10) == 10);
    u_close(rfd);

    ICHECK(60, write_text("/proc/sys/kernel/dmesg_restrict", "1\n") == 0);
    ICHECK(61, in_child(unprivileged_syslog) == 0);
    ICHECK(62, write_text("/proc/sys/kernel/dmesg_restrict", "0\n") == 0);

    put("init_check: all checks passed\n");
    u_reboot(MAGIC1, MAGIC2, CMD_POWER_OFF, NULL);
    fail(99);
    return 0;
}
