/*
 * Identities: the set-id calls with and without privilege, the 16-bit
 * forms, supplementary groups, and the kill permission that follows the
 * ids (a continue within the session still goes through).
 */
#include "proc.h"

#define __NR_setuid16 23
#define __NR_getuid16 24
#define __NR_getuid 199
#define __NR_geteuid 201
#define __NR_getgid 200
#define __NR_setreuid 203
#define __NR_getgroups 205
#define __NR_setgroups 206
#define __NR_setresuid 208
#define __NR_getresuid 209
#define __NR_setresgid 210
#define __NR_setuid 213
#define __NR_setgid 214
#define __NR_setfsuid 215

int main(void)
{
    int status;
    uid_t r, e, s;

    /* Nothing to change: nothing happens. */
    CHECK(1, syscall3(__NR_setresuid, -1, -1, -1) == 0);
    CHECK(2, syscall3(__NR_getresuid, (long)&r, (long)&e, (long)&s) == 0 && r == 0 && e == 0 && s == 0);
    CHECK(3, syscall3(__NR_getresuid, 0xc0000000, (long)&e, (long)&s) == -EFAULT);
    CHECK(4, syscall1(__NR_setfsuid, -1) == 0);

    /* Groups come back sorted; sizes are checked. */
    gid_t set[3] = { 50, 7, 7 }, got[3];
    CHECK(10, syscall2(__NR_setgroups, 3, (long)set) == 0);
    CHECK(11, syscall2(__NR_getgroups, 0, 0) == 3);
    CHECK(12, syscall2(__NR_getgroups, 2, (long)got) == -EINVAL);
    CHECK(13, syscall2(__NR_getgroups, 3, (long)got) == 3 && got[0] == 7 && got[1] == 7 && got[2] == 50);
    CHECK(14, syscall2(__NR_setgroups, 65537, (long)set) == -EINVAL);
    CHECK(15, syscall2(__NR_setgroups, -1, (long)set) == -EINVAL);
    CHECK(16, syscall2(__NR_setgroups, 1, 0xc0000000) == -EFAULT);
    CHECK(17, syscall2(__NR_getgroups, 3, (long)got) == 3);
    CHECK(18, syscall1(__NR_setgid, 100) == 0 && syscall0(__NR_getgid) == 100);

    pid_t parent = sys_getpid();
    pid_t pid = sys_fork();
    if (pid == 0) {
        /* Root keeps its saved id with setreuid(-1, x) and drops it all
         * with setuid. */
        if (syscall2(__NR_setreuid, -1, 1000) != 0 || syscall0(__NR_geteuid) != 1000)
            sys_exit_group(20);
        if (syscall2(__NR_setreuid, -1, 0) != 0)
            sys_exit_group(21);
        if (syscall1(__NR_setuid, 70000) != 0 || syscall0(__NR_getuid16) != 65534)
            sys_exit_group(22);
        /* Without privilege there is no way back. */
        if (syscall1(__NR_setuid, 0) != -EPERM || syscall3(__NR_setresuid, 0, -1, -1) != -EPERM)
            sys_exit_group(23);
        if (syscall1(__NR_setuid16, 0xffff) != -EINVAL)
            sys_exit_group(24);
        /* Nor may it signal a root process, but a continue in the session
         * goes through. */
        if (sys_kill(parent, SIGUSR1) != -EPERM)
            sys_exit_group(25);
        if (sys_kill(parent, SIGCONT) != 0)
            sys_exit_group(26);
        gid_t none[1] = { 1 };
        if (syscall2(__NR_setgroups, 1, (long)none) != -EPERM)
            sys_exit_group(27);
        sys_exit_group(0);
    }
    CHECK(30, sys_wait4(pid, &status, 0, NULL) == pid);
    /* The child reports the number of its failed step. */
    CHECK(31, status == 0);
    return 0;
}
