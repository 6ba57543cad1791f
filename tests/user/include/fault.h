/*
 * Fault programs: the handler of the expected signal checks the siginfo
 * (and the frame's fault words) against what the program announced, and
 * ends the program with 0 or the number of the failed check. The
 * faulting access itself never returns.
 */
#ifndef USER_FAULT_H
#define USER_FAULT_H

#include "check.h"
#include "sig.h"

static volatile int want_sig, want_code;
static volatile unsigned long want_addr;

static void fault_handler(int sig, siginfo_t *info, struct ucontext *uc)
{
    CHECK(101, sig == want_sig && info->si_signo == want_sig);
    CHECK(102, info->si_code == want_code);
    CHECK(103, (unsigned long)info->u.fault.addr == want_addr);
    CHECK(104, (uc->uc_mcontext.arm_cpsr & 0x1f) == 0x10);
    /* A data abort leaves its address and trap number in the frame. */
    if (sig == SIGSEGV)
        CHECK(105, uc->uc_mcontext.fault_address == want_addr && uc->uc_mcontext.trap_no == 14);
    sys_exit_group(0);
}

static void expect_fault(int sig, int code, unsigned long addr)
{
    want_sig = sig;
    want_code = code;
    want_addr = addr;
    CHECK(100, set_handler(sig, fault_handler, SA_SIGINFO) == 0);
}

#endif
