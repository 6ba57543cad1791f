/*
 * Debian's static busybox (Thumb-2, hard float) run as an ordinary program
 * from the initial RAM file system: shell commands and pipelines through
 * sh -c, each checked by its exit status; their output goes to the
 * console, where the boot case looks for it.
 */
#include "check.h"
#include "exec.h"

int main(void)
{
    CHECK(1, run_sh("echo busybox: sh runs") == 0);
    CHECK(2, run_sh("mkdir -p /bb/sub/deeper && ls -d /bb/sub/deeper") == 0);
    CHECK(3, run_sh("cat /bb.txt && md5sum /bb.txt") == 0);
    CHECK(4, run_sh("ls /bin/md5sum /bb.txt") == 0);
    CHECK(5, run_sh("exit 3") == 3 << 8);
    CHECK(6, run_sh("echo busybox: through a pipe | cat") == 0);
    CHECK(7, run_sh("echo written > /bb/f && test \"$(cat /bb/f)\" = written") == 0);
    CHECK(8, run_sh("cat /bb.txt | md5sum | cat") == 0);
    /* A command that is not there: the shell searches PATH and says so. */
    CHECK(9, run_sh("no-such-command") == 127 << 8);
    return 0;
}
