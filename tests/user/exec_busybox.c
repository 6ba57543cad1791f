/*
 * Debian's static busybox (Thumb-2, hard float) run as an ordinary program
 * from the initial RAM file system: shell commands through sh -c, each
 * checked by its exit status; their output goes to the console, where the
 * boot case looks for it.
 */
#include "check.h"
#include "exec.h"

static int run_sh(const char *cmd)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", "-c", (char *)cmd, 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

int main(void)
{
    CHECK(1, run_sh("echo busybox: sh runs") == 0);
    CHECK(2, run_sh("mkdir -p /bb/sub/deeper && ls -d /bb/sub/deeper") == 0);
    CHECK(3, run_sh("md5sum /bb.txt") == 0);
    CHECK(6, run_sh("ls /bin/md5sum /bb.txt") == 0);
    CHECK(4, run_sh("exit 3") == 3 << 8);
    /* A command that is not there: the shell searches PATH and says so. */
    CHECK(5, run_sh("no-such-command") == 127 << 8);
    return 0;
}
