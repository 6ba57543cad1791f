/*
 * Namespace sets: unshare and clone with namespace flags, UTS namespaces
 * keeping host names apart, a user namespace giving full capabilities
 * inside it, and setns's checks on the descriptor it is given.
 */
#include "proc.h"

#define EBADF 9
#define __NR_sethostname 74
#define __NR_setresuid 208
#define __NR_unshare 337
#define __NR_setns 375
#define __NR_capget 184

#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_NEWCGROUP 0x02000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWTIME 0x00000080

struct utsname_t {
    char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

static int same(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static int nodename_is(const char *want)
{
    struct utsname_t u;
    if (syscall1(__NR_uname, (long)&u) != 0)
        return 0;
    return same(u.nodename, want);
}

static long set_name(const char *name)
{
    int len = 0;
    while (name[len])
        len++;
    return syscall2(__NR_sethostname, (long)name, len);
}

static int wait_exit(pid_t pid)
{
    int status;
    if (sys_wait4(pid, &status, 0, NULL) != pid)
        return -1;
    return status;
}

int main(void)
{
    /* The time flag is refused by unshare and clone alike. */
    CHECK(1, syscall1(__NR_unshare, CLONE_NEWTIME) == -EINVAL);
    CHECK(2, syscall1(__NR_unshare, 0x1) == -EINVAL);
    /* A single-threaded process with an unshared address space may
     * "unshare" it: nothing changes. */
    CHECK(3, syscall1(__NR_unshare, CLONE_VM) == 0);
    CHECK(4, syscall1(__NR_unshare, CLONE_FS | CLONE_FILES) == 0);
    CHECK(5, syscall5(__NR_clone, CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD, 0, 0, 0, 0) == -EINVAL);

    /* A new UTS namespace starts with the creator's names; changing the
     * host name in it leaves the parent's alone. */
    CHECK(10, set_name("parent") == 0 && nodename_is("parent"));
    pid_t pid = sys_fork();
    if (pid == 0) {
        if (syscall1(__NR_unshare, CLONE_NEWUTS) != 0)
            sys_exit_group(1);
        if (!nodename_is("parent"))
            sys_exit_group(2);
        if (set_name("child") != 0 || !nodename_is("child"))
            sys_exit_group(3);
        sys_exit_group(0);
    }
    CHECK(11, wait_exit(pid) == 0);
    CHECK(12, nodename_is("parent"));

    /* clone with the UTS flag gives the child its own names at once. */
    pid = syscall5(__NR_clone, CLONE_NEWUTS | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        if (set_name("cloned") != 0 || !nodename_is("cloned"))
            sys_exit_group(1);
        sys_exit_group(0);
    }
    CHECK(13, pid > 0 && wait_exit(pid) == 0);
    CHECK(14, nodename_is("parent"));

    /* Without CAP_SYS_ADMIN no namespace can be asked for. */
    pid = sys_fork();
    if (pid == 0) {
        if (syscall3(__NR_setresuid, 1000, 1000, 1000) != 0)
            sys_exit_group(1);
        if (syscall1(__NR_unshare, CLONE_NEWUTS) != -EPERM)
            sys_exit_group(2);
        if (syscall5(__NR_clone, CLONE_NEWUTS | SIGCHLD, 0, 0, 0, 0) != -EPERM)
            sys_exit_group(3);
        /* ... but a user namespace needs no privilege, and inside it the
         * process holds every capability, so a UTS namespace owned by it
         * may follow. */
        if (syscall1(__NR_unshare, CLONE_NEWUSER) != 0)
            sys_exit_group(4);
        if (syscall1(__NR_unshare, CLONE_NEWUTS) != 0)
            sys_exit_group(5);
        if (set_name("userns") != 0 || !nodename_is("userns"))
            sys_exit_group(6);
        /* Its owner has no mapping inside the new namespace yet: a
         * nested one cannot be made. */
        if (syscall1(__NR_unshare, CLONE_NEWUSER) != -EPERM)
            sys_exit_group(7);
        sys_exit_group(0);
    }
    CHECK(20, wait_exit(pid) == 0);
    CHECK(21, nodename_is("parent"));

    /* setns: a closed descriptor, and a file that is no namespace. */
    CHECK(30, syscall2(__NR_setns, 55, 0) == -EBADF);
    CHECK(31, syscall2(__NR_setns, 1, CLONE_NEWUTS) == -EINVAL);
    CHECK(32, syscall2(__NR_setns, 1, 0) == -EINVAL);

    CHECK(40, set_name("(none)") == 0);
    return 0;
}
