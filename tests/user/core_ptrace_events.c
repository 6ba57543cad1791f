/*
 * Tracer event reports: a traced child that forks, vforks and clones stops
 * with the matching event and the new task's number as the message; the
 * new task is traced from its start (a SIGSTOP for an attached tracer, a
 * trap stop for a seizing one); exit and vfork-done events; CLONE_UNTRACED
 * children stay untraced; events not asked for are not reported; the
 * restartable-sequence record of a task that registered none.
 */
#include "proc.h"

#define PTRACE_TRACEME 0
#define PTRACE_CONT 7
#define PTRACE_SETOPTIONS 0x4200
#define PTRACE_GETEVENTMSG 0x4201
#define PTRACE_SEIZE 0x4206
#define PTRACE_O_TRACEFORK 0x02
#define PTRACE_O_TRACEVFORK 0x04
#define PTRACE_O_TRACECLONE 0x08
#define PTRACE_O_TRACEVFORKDONE 0x20
#define PTRACE_O_TRACEEXIT 0x40
#define EV_FORK 1
#define EV_VFORK 2
#define EV_CLONE 3
#define EV_VFORK_DONE 5
#define EV_EXIT 6
#define EV_STOP 128
#define CLONE_UNTRACED 0x00800000
#define WALL 0x40000000

static int pfd[2];

static long ptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
    return syscall4(__NR_ptrace, req, pid, addr, data);
}

static int stopped_with(int status, int sig, int event)
{
    return (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig && (status >> 16) == event;
}

static unsigned long event_message(pid_t pid)
{
    unsigned long msg = ~0ul;
    if (ptrace(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg) != 0)
        return ~0ul;
    return msg;
}

/* The traced child: each creation in turn, then an exit code telling
 * which of its own waits went wrong. */
static void traced_child(int attach_self)
{
    int status;
    if (attach_self) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        sys_kill(sys_getpid(), SIGSTOP);
    } else {
        /* Wait until the tracer has seized us. */
        char c;
        if (syscall3(__NR_read, pfd[0], (long)&c, 1) != 1)
            sys_exit_group(39);
    }
    pid_t p = sys_fork();
    if (p == 0)
        sys_exit_group(3);
    if (p < 0 || sys_wait4(p, &status, 0, NULL) != p || status != EXITED(3))
        sys_exit_group(40);
    p = syscall0(__NR_vfork);
    if (p == 0)
        sys_exit_group(4);
    if (p < 0 || sys_wait4(p, &status, 0, NULL) != p || status != EXITED(4))
        sys_exit_group(41);
    /* No exit signal: a clone event, waited for with __WALL. */
    p = sys_clone(0, 0);
    if (p == 0)
        sys_exit_group(5);
    if (p < 0 || sys_wait4(p, &status, WALL, NULL) != p || status != EXITED(5))
        sys_exit_group(42);
    p = sys_clone(CLONE_UNTRACED | SIGCHLD, 0);
    if (p == 0)
        sys_exit_group(6);
    if (p < 0 || sys_wait4(p, &status, 0, NULL) != p || status != EXITED(6))
        sys_exit_group(43);
    sys_exit_group(0);
}

/* Follows one creation event of the tracee: checks the event and the new
 * task's first stop, lets the new task run to its exit event and end. */
/* The tracee's next report that is not a signal on its way (the SIGCHLD
 * of a child that ended), passing those signals on. */
static pid_t next_report(pid_t tracee, int *status)
{
    for (;;) {
        pid_t r = sys_wait4(tracee, status, WALL, NULL);
        if (r != tracee || !stopped_with(*status, SIGCHLD, 0))
            return r;
        if (ptrace(PTRACE_CONT, tracee, 0, SIGCHLD) != 0)
            return -1;
    }
}

static int follow(pid_t tracee, int event, int seized, int code)
{
    int status;
    if (next_report(tracee, &status) != tracee || !stopped_with(status, SIGTRAP, event))
        return 1;
    pid_t child = (pid_t)event_message(tracee);
    if (child <= 0)
        return 2;
    /* A vfork parent stays inside the call until the child lets go:
     * resume it now, its next report comes after the child's exit. */
    if (ptrace(PTRACE_CONT, tracee, 0, 0) != 0)
        return 3;
    if (sys_wait4(child, &status, WALL, NULL) != child)
        return 4;
    if (seized ? !stopped_with(status, SIGTRAP, EV_STOP) : !stopped_with(status, SIGSTOP, 0))
        return 5;
    if (ptrace(PTRACE_CONT, child, 0, 0) != 0)
        return 6;
    if (sys_wait4(child, &status, WALL, NULL) != child || !stopped_with(status, SIGTRAP, EV_EXIT))
        return 7;
    if (event_message(child) != (unsigned long)(code << 8))
        return 8;
    if (ptrace(PTRACE_CONT, child, 0, 0) != 0)
        return 9;
    if (sys_wait4(child, &status, WALL, NULL) != child || status != EXITED(code))
        return 10;
    if (event == EV_VFORK) {
        if (next_report(tracee, &status) != tracee || !stopped_with(status, SIGTRAP, EV_VFORK_DONE))
            return 11;
        if (event_message(tracee) != (unsigned long)child)
            return 12;
        if (ptrace(PTRACE_CONT, tracee, 0, 0) != 0)
            return 13;
    }
    return 0;
}

static int run(int seized)
{
    int status;
    unsigned long opts = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEVFORKDONE |
                         PTRACE_O_TRACEEXIT;
    pid_t pid = sys_fork();
    if (pid == 0)
        traced_child(!seized);
    if (seized) {
        /* Seized while it runs: no stop, it goes on when told. */
        if (ptrace(PTRACE_SEIZE, pid, 0, opts) != 0)
            return 2;
        if (syscall3(__NR_write, pfd[1], (long)"s", 1) != 1)
            return 3;
    } else {
        if (sys_wait4(pid, &status, WALL, NULL) != pid || !stopped_with(status, SIGSTOP, 0))
            return 1;
        if (ptrace(PTRACE_SETOPTIONS, pid, 0, opts) != 0)
            return 4;
        if (ptrace(PTRACE_CONT, pid, 0, 0) != 0)
            return 5;
    }
    int r;
    if ((r = follow(pid, EV_FORK, seized, 3)) != 0)
        return 10 + r;
    if ((r = follow(pid, EV_VFORK, seized, 4)) != 0)
        return 30 + r;
    if ((r = follow(pid, EV_CLONE, seized, 5)) != 0)
        return 50 + r;
    /* The untraced clone reports nothing: the next report is the
     * tracee's own exit. */
    if (next_report(pid, &status) != pid || !stopped_with(status, SIGTRAP, EV_EXIT))
        return 70;
    if (event_message(pid) != 0)
        return 71;
    if (ptrace(PTRACE_CONT, pid, 0, 0) != 0)
        return 72;
    if (next_report(pid, &status) != pid || status != EXITED(0))
        return 73;
    return 0;
}

int main(void)
{
    CHECK(3, syscall2(359 /* pipe2 */, (long)pfd, 0) == 0);
    int r = run(0);
    CHECK(1, r == 0 || (sys_exit_group(100 + r), 0));
    r = run(1);
    CHECK(2, r == 0 || (sys_exit_group(150 + r), 0));

    /* Without the options a traced child's fork is silent and the new
     * task untraced. */
    int status;
    pid_t pid = sys_fork();
    if (pid == 0) {
        ptrace(PTRACE_TRACEME, 0, 0, 0);
        sys_kill(sys_getpid(), SIGSTOP);
        pid_t p = sys_fork();
        if (p == 0)
            sys_exit_group(8);
        sys_exit_group(sys_wait4(p, &status, 0, NULL) == p && status == EXITED(8) ? 0 : 1);
    }
    CHECK(10, sys_wait4(pid, &status, WALL, NULL) == pid && stopped_with(status, SIGSTOP, 0));
    /* No restartable-sequence area is registered; no seccomp filters, no
     * system-call user dispatch. */
    unsigned int rseq_conf[8];
    memset(rseq_conf, 0xff, sizeof(rseq_conf));
    CHECK(20, ptrace(0x420f, pid, 64, (unsigned long)rseq_conf) == 24 && rseq_conf[0] == 0 && rseq_conf[5] == 0 &&
                  rseq_conf[6] == 0xffffffff);
    memset(rseq_conf, 0xff, sizeof(rseq_conf));
    CHECK(21, ptrace(0x420f, pid, 4, (unsigned long)rseq_conf) == 24 && rseq_conf[0] == 0 && rseq_conf[1] == 0xffffffff);
    CHECK(22, ptrace(0x420f, pid, 24, 0xc0000000) == -EFAULT);
    CHECK(23, ptrace(0x420c, pid, 0, 0) == -EINVAL && ptrace(0x4210, pid, 0, 0) == -EINVAL);
    CHECK(11, ptrace(PTRACE_CONT, pid, 0, 0) == 0);
    CHECK(12, next_report(pid, &status) == pid && status == EXITED(0));
    return 0;
}
