/*
 * Runs the shell script /ext4/run.sh of the initial RAM file system with
 * Debian's static busybox; the script mounts the disk file system and
 * prints what the boot case compares. Exits with the script's status.
 */
#include "check.h"
#include "exec.h"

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
    return (status >> 8) & 0xff;
}
