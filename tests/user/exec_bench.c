/*
 * The `make bench` row of program start-up: fork, execve of a small static
 * program (this one, which exits at once when given an argument), its exit
 * and the parent's wait4, counted on the one CPU tools/bench boots.
 */
#include "check.h"
#include "bench.h"
#include "exec.h"

#define LOOPS 20

int main(int argc, char **argv, char **envp)
{
    if (argc > 1)
        return 0;
    char *child_argv[] = { argv[0], "exit", 0 };
    u32 total = 0;
    for (int i = 0; i < LOOPS; i++) {
        u32 t0 = ccnt();
        pid_t pid = sys_fork_exec();
        if (pid == 0) {
            sys_execve(argv[0], child_argv, envp);
            sys_exit_group(1);
        }
        int status = -1;
        CHECK(1, sys_wait4(pid, &status, 0, 0) == pid && status == 0);
        total += ccnt() - t0;
    }
    put_row("fork + execve + exit + wait4", total / LOOPS, 250000);
    return 0;
}
