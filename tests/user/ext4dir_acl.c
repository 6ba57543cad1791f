/*
 * Runs /ext4/run.sh (Debian's static busybox mounts the volume and lists
 * it), then opens the files of /mnt/acl for reading as user and group 1000
 * with no supplementary groups, printing each result, and finally runs
 * /ext4/done.sh (the unmount). Exits with the first failing step's number.
 */
#include "check.h"
#include "exec.h"

#define NR_SETGROUPS32 206
#define NR_SETUID32 213
#define NR_SETGID32 214

static int run_script(const char *path)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", (char *)path, 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

static void say(const char *name, long v)
{
    char line[96];
    int n = 0;
    for (const char *p = "ext4dir: acl open "; *p; p++)
        line[n++] = *p;
    for (const char *p = name; *p; p++)
        line[n++] = *p;
    line[n++] = ' ';
    if (v < 0) {
        line[n++] = '-';
        v = -v;
    }
    char digits[12];
    int d = 0;
    do {
        digits[d++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (d)
        line[n++] = digits[--d];
    line[n++] = '\n';
    sys_write(1, line, n);
}

int main(void)
{
    CHECK(1, run_script("/ext4/run.sh") == 0);
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        if (syscall2(NR_SETGROUPS32, 0, 0) || syscall1(NR_SETGID32, 1000) || syscall1(NR_SETUID32, 1000))
            sys_exit_group(9);
        static const char *const files[] = { "reader", "denied", "groupmask", 0 };
        for (int i = 0; files[i]; i++) {
            char path[64] = "/mnt/acl/";
            int n = 9;
            for (const char *p = files[i]; *p; p++)
                path[n++] = *p;
            path[n] = 0;
            long fd = sys_open(path, 0, 0);
            say(files[i], fd < 0 ? fd : 0);
            if (fd >= 0)
                sys_close(fd);
        }
        sys_exit_group(0);
    }
    int status = -1;
    CHECK(2, sys_wait4(pid, &status, 0, 0) == pid && status == 0);
    CHECK(3, run_script("/ext4/done.sh") == 0);
    return 0;
}
