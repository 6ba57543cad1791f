/*
 * I/O priorities through ioprio_set and ioprio_get: the value derived from
 * nice when none is set, setting and reading back by process, process
 * group and user, inheritance at fork, the group's highest priority, and
 * the refusals (bad classes, unknown targets, permission after dropping
 * root).
 */
#include "check.h"
#include "uapi.h"

#define __NR_setpgid 57
#define __NR_setpriority 97
#define __NR_setresuid 208
#define __NR_ioprio_set 314
#define __NR_ioprio_get 315

#define WHO_PROCESS 1
#define WHO_PGRP 2
#define WHO_USER 3
#define PRIO(cls, level) (((cls) << 13) | (level))
#define NONE 0
#define RT 1
#define BE 2
#define IDLE 3

static long ioprio_set(int which, int who, int prio) { return syscall3(__NR_ioprio_set, which, who, prio); }
static long ioprio_get(int which, int who) { return syscall2(__NR_ioprio_get, which, who); }

static int wait_child(pid_t pid)
{
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

int main(void)
{
    /* A group of its own: the launcher's holds kernel threads. */
    CHECK(25, syscall2(__NR_setpgid, 0, 0) == 0);
    /* Nothing set: the process selector shows 0, the group the value
     * derived from nice 0 (best effort, level 4). */
    CHECK(1, ioprio_get(WHO_PROCESS, 0) == 0);
    CHECK(2, ioprio_get(WHO_PGRP, 0) == PRIO(BE, 4));

    CHECK(3, ioprio_set(WHO_PROCESS, 0, PRIO(BE, 2)) == 0);
    CHECK(4, ioprio_get(WHO_PROCESS, sys_getpid()) == PRIO(BE, 2));
    CHECK(5, ioprio_set(WHO_PROCESS, 0, PRIO(IDLE, 7) | (3 << 3)) == 0);
    CHECK(6, ioprio_get(WHO_PROCESS, 0) == (PRIO(IDLE, 7) | (3 << 3)));

    /* Refusals: class none needs level 0, classes 4-7 do not exist,
     * unknown targets and selectors. */
    CHECK(7, ioprio_set(WHO_PROCESS, 0, PRIO(NONE, 3)) == -EINVAL);
    CHECK(8, ioprio_set(WHO_PROCESS, 0, PRIO(5, 0)) == -EINVAL);
    CHECK(9, ioprio_set(WHO_PROCESS, 999999, PRIO(BE, 0)) == -ESRCH);
    CHECK(10, ioprio_get(WHO_PROCESS, 999999) == -ESRCH);
    CHECK(11, ioprio_get(7, 0) == -EINVAL);
    CHECK(12, ioprio_set(0, 0, PRIO(BE, 0)) == -EINVAL);
    CHECK(13, ioprio_get(WHO_USER, 4242) == -ESRCH);
    CHECK(14, ioprio_set(WHO_USER, 4242, PRIO(BE, 0)) == -ESRCH);

    /* Class none level 0 makes the value follow nice again. */
    CHECK(15, ioprio_set(WHO_PROCESS, 0, PRIO(NONE, 0)) == 0);
    CHECK(16, syscall3(__NR_setpriority, 0, 0, 10) == 0);
    CHECK(17, ioprio_get(WHO_PGRP, 0) == PRIO(BE, 6));

    /* A child inherits a valid priority. */
    CHECK(19, ioprio_set(WHO_PGRP, 0, PRIO(BE, 3)) == 0);
    pid_t pid = syscall0(__NR_fork);
    if (pid == 0)
        sys_exit_group(ioprio_get(WHO_PROCESS, 0) == PRIO(BE, 3) ? 0 : 1);
    CHECK(20, wait_child(pid) == 0);

    /* The group reports its highest priority: real time 6 beats best
     * effort 3. */
    pid = syscall0(__NR_fork);
    if (pid == 0)
        for (;;)
            syscall0(__NR_sched_yield);
    CHECK(21, ioprio_set(WHO_PROCESS, pid, PRIO(RT, 6)) == 0);
    CHECK(22, ioprio_get(WHO_PROCESS, pid) == PRIO(RT, 6));
    CHECK(23, ioprio_get(WHO_PGRP, 0) == PRIO(RT, 6));
    sys_kill(pid, SIGKILL);
    wait_child(pid);

    /* Without root: real time is refused, and so is another user's task. */
    pid_t parent = sys_getpid();
    pid = syscall0(__NR_fork);
    if (pid == 0) {
        if (syscall3(__NR_setresuid, 1000, 1000, 1000) != 0)
            sys_exit_group(1);
        if (ioprio_set(WHO_PROCESS, 0, PRIO(RT, 0)) != -EPERM)
            sys_exit_group(2);
        if (ioprio_set(WHO_PROCESS, parent, PRIO(BE, 0)) != -EPERM)
            sys_exit_group(3);
        if (ioprio_set(WHO_PROCESS, 0, PRIO(BE, 0)) != 0)
            sys_exit_group(4);
        if (ioprio_get(WHO_USER, 1000) != PRIO(BE, 0))
            sys_exit_group(5);
        sys_exit_group(0);
    }
    CHECK(24, wait_child(pid) == 0);
    return 0;
}
