/*
 * Address spaces across fork: copy-on-write (parent and child each see
 * only their own writes), untouched memory still reading as zero in both,
 * another task's memory read and written through ptrace (remote access
 * with get_user_pages), and 500 fork/exit/wait cycles that leave the free
 * memory where it began.
 */
#include "mm_calls.h"

#define P PAGE_SIZE
#define PTRACE_TRACEME 0
#define PTRACE_PEEKDATA 2
#define PTRACE_POKEDATA 5
#define PTRACE_CONT 7
#define SIGSTOP_STATUS ((SIGSTOP << 8) | 0x7f)

static pid_t sys_fork(void) { return syscall0(__NR_fork); }
static long ptrace(long req, pid_t pid, unsigned long addr, unsigned long data)
{
    return syscall4(__NR_ptrace, req, pid, addr, data);
}

/* Free memory in pages, from sysinfo (free RAM times its unit). */
static unsigned long free_pages(void)
{
    u32 info[16];
    memset(info, 0, sizeof(info));
    if (syscall1(116 /* sysinfo */, (long)info))
        return 0;
    return (unsigned long)((u64)info[5] * (info[13] ? info[13] : 1) / PAGE_SIZE);
}

static int wait_exit_code(pid_t pid)
{
    int status = -1;
    if (sys_wait4(pid, &status, 0, NULL) != pid)
        return -1;
    return (status & 0x7f) ? -2 : (status >> 8) & 0xff;
}

static volatile unsigned long shared_word = 0x1234;

static void check_cow(void)
{
    long a = anon_map(0, 4 * P, PROT_READ | PROT_WRITE, 0);
    CHECK(1, !is_err(a));
    poke(a, 0x11);
    poke(a + P, 0x12);
    pid_t child = sys_fork();
    CHECK(2, child >= 0);
    if (child == 0) {
        /* The child's writes copy its pages; it still sees the parent's
         * data and zero where nothing was written. */
        if (peek(a) != 0x11 || peek(a + 2 * P) != 0)
            sys_exit_group(1);
        poke(a, 0x21);
        poke(a + 2 * P, 0x23);
        if (peek(a) != 0x21 || peek(a + P) != 0x12 || peek(a + 2 * P) != 0x23)
            sys_exit_group(2);
        sys_exit_group(0);
    }
    CHECK(3, wait_exit_code(child) == 0);
    CHECK(4, peek(a) == 0x11 && peek(a + 2 * P) == 0);
    poke(a + P, 0x32);
    CHECK(5, peek(a + P) == 0x32 && peek(a + 3 * P) == 0);
    CHECK(6, sys_munmap(a, 4 * P) == 0);
}

static void check_remote_access(void)
{
    pid_t child = sys_fork();
    CHECK(10, child >= 0);
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, 0, 0))
            sys_exit_group(1);
        shared_word = 0xc0ffee;
        sys_kill(sys_getpid(), SIGSTOP);
        /* The tracer wrote here while this task was stopped. */
        sys_exit_group(shared_word == 0xbeef ? 0 : 2);
    }
    int status = 0;
    CHECK(11, sys_wait4(child, &status, WUNTRACED, NULL) == child && status == SIGSTOP_STATUS);
    unsigned long word = 0;
    CHECK(12, ptrace(PTRACE_PEEKDATA, child, (unsigned long)&shared_word, (unsigned long)&word) == 0);
    CHECK(13, word == 0xc0ffee);
    /* The tracer's own copy is untouched. */
    CHECK(14, shared_word == 0x1234);
    CHECK(15, ptrace(PTRACE_POKEDATA, child, (unsigned long)&shared_word, 0xbeef) == 0);
    CHECK(16, ptrace(PTRACE_CONT, child, 0, 0) == 0);
    CHECK(17, wait_exit_code(child) == 0);
}

/* A child that grows its heap, maps and touches memory, and exits. */
static void busy_child(void)
{
    unsigned long b = sys_brk(0);
    if (sys_brk(b + 3 * P) != (long)(b + 3 * P))
        sys_exit_group(1);
    poke(b + P, 1);
    long a = anon_map(0, 8 * P, PROT_READ | PROT_WRITE, 0);
    if (is_err(a))
        sys_exit_group(2);
    for (int i = 0; i < 8; i += 2)
        poke(a + i * P, 1);
    (void)peek(a + P);
    sys_exit_group(0);
}

static void check_fork_cycles(void)
{
    /* Warm the kernel's caches first; then 500 cycles must give back
     * every page they took. */
    for (int i = 0; i < 20; i++) {
        pid_t child = sys_fork();
        if (child == 0)
            busy_child();
        CHECK(20, child > 0 && wait_exit_code(child) == 0);
    }
    unsigned long before = free_pages();
    CHECK(21, before > 0);
    for (int i = 0; i < 500; i++) {
        pid_t child = sys_fork();
        if (child == 0)
            busy_child();
        CHECK(22, child > 0 && wait_exit_code(child) == 0);
    }
    unsigned long after = free_pages();
    /* Per-CPU page lists hold up to a hundred or so pages either way; a
     * page lost per cycle would show 500. */
    CHECK(23, after + 256 >= before && before + 256 >= after);
}

int main(void)
{
    check_cow();
    check_remote_access();
    check_fork_cycles();
    return 0;
}
