/*
 * Faults seen from user mode: mprotect splitting an area in three and a
 * write to the read-only middle giving SIGSEGV with SEGV_ACCERR; an access
 * to no area giving SEGV_MAPERR; the stack growing below its area but not
 * into the guard gap above another mapping; mremap refusing to grow the
 * signal page.
 */
#include "mm_calls.h"

#define P PAGE_SIZE

static volatile int faults;
static volatile int last_code;
static volatile unsigned long last_addr;
static volatile unsigned long sigpage_ret;

/* Repair the fault so the access can complete: the page is made writable,
 * or mapped when there was nothing. */
static void on_segv(int sig, siginfo_t *info, void *uc)
{
    unsigned long page = (unsigned long)info->u.fault.addr & ~(P - 1);
    faults++;
    last_code = info->si_code;
    last_addr = (unsigned long)info->u.fault.addr;
    if (info->si_code == SEGV_ACCERR)
        sys_mprotect(page, P, PROT_READ | PROT_WRITE);
    else
        anon_map(page, P, PROT_READ | PROT_WRITE, MAP_FIXED);
}

static void on_usr1(int sig, siginfo_t *info, void *uc)
{
    /* The handler returns through the signal page. */
    sigpage_ret = (unsigned long)__builtin_return_address(0);
}

static void check_mprotect_split(void)
{
    unsigned long a = 0x48000000;
    CHECK(1, anon_map(a, 3 * P, PROT_READ | PROT_WRITE, MAP_FIXED) == (long)a);
    for (int i = 0; i < 3; i++)
        poke(a + i * P, (unsigned char)(i + 1));
    CHECK(2, sys_mprotect(a + P, P, PROT_READ) == 0);
    /* Three areas now: a remap of the whole range spans more than one. */
    CHECK(3, sys_mremap(a, 3 * P, 4 * P, MREMAP_MAYMOVE, 0) == -EFAULT);
    CHECK(4, peek(a + P) == 2);
    poke(a, 9);
    poke(a + 2 * P, 9);
    CHECK(5, faults == 0);
    poke(a + P + 5, 0x42);
    CHECK(6, faults == 1 && last_code == SEGV_ACCERR && last_addr == a + P + 5);
    CHECK(7, peek(a + P + 5) == 0x42 && peek(a + P) == 2);
    /* Read-write again: the three areas merge back into one. */
    CHECK(8, sys_mremap(a, 3 * P, 4 * P, MREMAP_MAYMOVE, 0) != -EFAULT);
}

static void check_no_area(void)
{
    unsigned long hole = 0x58000000;
    faults = 0;
    CHECK(10, anon_map(hole, P, PROT_READ, MAP_FIXED_NOREPLACE) == (long)hole);
    CHECK(11, sys_munmap(hole, P) == 0);
    poke(hole + 12, 5);
    CHECK(12, faults == 1 && last_code == SEGV_MAPERR && last_addr == hole + 12);
    CHECK(13, peek(hole + 12) == 5);
    CHECK(14, sys_munmap(hole, P) == 0);
}

static void check_stack_growth(void)
{
    /* Another mapping 2 MiB below the stack: growing 64 KiB down keeps
     * more than the 1 MiB guard gap above it. */
    unsigned long below = STACK_START - 2 * 1024 * 1024;
    faults = 0;
    CHECK(20, anon_map(below, P, PROT_READ, MAP_FIXED) == (long)below);
    poke(STACK_START - 64 * 1024, 0x61);
    CHECK(21, faults == 0 && peek(STACK_START - 64 * 1024) == 0x61);
    CHECK(22, peek(STACK_START - 4 * P) == 0);
    /* 1.5 MiB down would leave less than the gap: no growth, SEGV_MAPERR. */
    unsigned long deep = STACK_START - 1536 * 1024;
    poke(deep, 0x62);
    CHECK(23, faults == 1 && last_code == SEGV_MAPERR && last_addr == deep);
    CHECK(24, sys_munmap(deep, P) == 0 && sys_munmap(below, P) == 0);
}

static void check_sigpage(void)
{
    struct k_sigaction ka;
    memset(&ka, 0, sizeof(ka));
    ka.handler = (void *)on_usr1;
    ka.flags = SA_SIGINFO;
    CHECK(30, sys_rt_sigaction(SIGUSR1, &ka, NULL) == 0);
    CHECK(31, sys_kill(sys_getpid(), SIGUSR1) == 0);
    CHECK(32, sigpage_ret != 0);
    /* The signal page cannot grow. */
    unsigned long page = sigpage_ret & ~(P - 1);
    CHECK(33, sys_mremap(page, P, 2 * P, MREMAP_MAYMOVE, 0) == -EFAULT);
}

int main(void)
{
    CHECK(40, on_signal(SIGSEGV, on_segv) == 0);
    check_mprotect_split();
    check_no_area();
    check_stack_growth();
    check_sigpage();
    return 0;
}
