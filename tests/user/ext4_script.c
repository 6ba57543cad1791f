/*
 * Runs the shell script /ext4/run.sh of the initial RAM file system with
 * Debian's static busybox; the script mounts the disk file system and
 * prints what the boot case compares. busybox mounts quietly, so when the
 * archive holds /ext4/loud the program then mounts /dev/vda on /mnt
 * read-only itself, without the quiet flag, and prints the result.
 * Exits with the script's status.
 */
#include "check.h"
#include "exec.h"

#define NR_MOUNT 21
#define NR_UMOUNT2 52
#define NR_ACCESS 33
#define MS_RDONLY 1

static void say_status(const char *what, long v)
{
    char line[64];
    int n = 0;
    for (const char *p = what; *p; p++)
        line[n++] = *p;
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
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", "/ext4/run.sh", 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    CHECK(1, sys_wait4(pid, &status, 0, 0) == pid);
    if (syscall2(NR_ACCESS, (long)"/ext4/loud", 0) == 0) {
        long ret = syscall5(NR_MOUNT, (long)"/dev/vda", (long)"/mnt", (long)"ext4", MS_RDONLY, 0);
        say_status("ext4: loud mount ", ret);
        if (ret == 0)
            syscall2(NR_UMOUNT2, (long)"/mnt", 0);
    }
    return (status >> 8) & 0xff;
}
