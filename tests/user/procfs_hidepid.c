/*
 * Process hiding: /proc-hidden is a /proc mounted with hidepid=invisible
 * (boot option procfs_selftest). Root sees every process there; a process
 * that has become user 1000 sees only its own, and the others' directories
 * are not there at all, while the plain /proc still shows them.
 */
#include "check.h"
#include "proc.h"

#define NR_open 5
#define NR_getdents64 217
#define NR_setuid 213
#define NR_setgid 214
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define ENOENT 2
#define EINVAL 22
#define EACCES 13
#define NR_mount 21

static char buf[1024];

static long sys_open(const char *name, int flags) { return syscall3(NR_open, (long)name, flags, 0); }

static void utoa(char *p, unsigned long v)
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
}

static int listed(const char *dir, const char *name)
{
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return (int)fd;
    int found = 0;
    for (;;) {
        long n = syscall3(NR_getdents64, fd, (long)buf, sizeof(buf));
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            if (!memcmp(buf + off + 19, name, strlen(name) + 1))
                found = 1;
            off += reclen;
        }
    }
    syscall1(__NR_close, fd);
    return found;
}

static int opens(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd >= 0)
        syscall1(__NR_close, fd);
    return (int)(fd >= 0 ? 0 : fd);
}

int main(void)
{
    /* An unknown hiding mode is refused by mount(2). */
    CHECK(5, syscall5(NR_mount, (long)"proc", (long)"/proc-hidden", (long)"proc", 0, (long)"hidepid=sometimes") ==
                 -EINVAL);
    CHECK(1, listed("/proc-hidden", "1") == 1);
    CHECK(2, opens("/proc-hidden/1/stat") == 0);

    pid_t child = sys_fork();
    if (child == 0) {
        char own[12];
        utoa(own, (unsigned long)sys_getpid());
        /* Group 0 is the mount's exempt group (no gid= given): leave it too. */
        if (syscall1(NR_setgid, 1000) != 0 || syscall1(NR_setuid, 1000) != 0)
            sys_exit_group(10);
        if (listed("/proc-hidden", "1") != 0)
            sys_exit_group(11);
        if (listed("/proc-hidden", own) != 1)
            sys_exit_group(12);
        if (opens("/proc-hidden/1/stat") != -ENOENT)
            sys_exit_group(13);
        if (opens("/proc-hidden/self/stat") != 0)
            sys_exit_group(14);
        /* The other mount hides nothing. */
        if (listed("/proc", "1") != 1 || opens("/proc/1/stat") != 0)
            sys_exit_group(15);
        /* Another user's memory and environment stay closed. */
        if (opens("/proc/1/mem") != -EACCES || opens("/proc/1/environ") != -EACCES)
            sys_exit_group(16);
        sys_exit_group(0);
    }
    CHECK(3, child > 0);
    int status = -1;
    CHECK(4, sys_wait4(child, &status, 0, 0) == child);
    /* The child's own failure number, if any, is this program's too. */
    CHECK((status >> 8) & 0xff, status == 0);
    return 0;
}
