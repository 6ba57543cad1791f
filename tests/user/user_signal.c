/*
 * Signal frames: plain and SA_SIGINFO handlers in ARM and in Thumb state
 * (in either build), the return through the signal page's trampolines or
 * the restorer, the registers sigreturn puts back (r0 changed by the
 * handler included), the VFP record keeping d0-d31 and FPSCR across a
 * handler that changes them all, the handler's mask, and SA_ONSTACK.
 */
#include "check.h"
#include "sig.h"
#include "vfp.h"

static volatile unsigned long entry_lr, entry_sp;
static volatile int hits, last_sig;
static volatile unsigned long seen_flags, seen_vfp_magic, seen_vfp_size, seen_end, seen_pc, seen_r1, seen_r2;
static volatile u64 seen_d7;
static volatile u32 frame_fpscr, handler_fpscr;
static volatile int seen_blocked, info_signo, info_code, info_pid;
static volatile unsigned long new_r0;

static void record_frame(int sig, struct ucontext *uc)
{
    last_sig = sig;
    seen_flags = uc->uc_flags;
    seen_vfp_magic = uc->uc_regspace[0];
    seen_vfp_size = uc->uc_regspace[1];
    seen_end = uc->uc_regspace[72];
    seen_pc = uc->uc_mcontext.arm_pc;
    struct vfp_sigframe *vfp = (struct vfp_sigframe *)uc->uc_regspace;
    seen_d7 = vfp->fpregs[7];
    frame_fpscr = vfp->fpscr;
    handler_fpscr = fpscr_read();
    sigset_t now;
    sys_rt_sigprocmask(SIG_BLOCK, NULL, &now);
    seen_blocked = sigmask_has(&now, sig);
    /* Everything changes in the handler; sigreturn puts it back. */
    u64 junk[32];
    vfp_pattern(junk, 0xdeadbeef);
    vfp_load_all(junk);
    fpscr_write(0);
    if (new_r0)
        uc->uc_mcontext.arm_r0 = new_r0;
    hits++;
}

void plain_c(int sig, unsigned long r1, unsigned long r2, unsigned long sp)
{
    record_frame(sig, (struct ucontext *)sp);
}

void info_c(int sig, siginfo_t *info, struct ucontext *uc, unsigned long sp)
{
    seen_r1 = (unsigned long)info;
    seen_r2 = (unsigned long)uc;
    info_signo = info->si_signo;
    info_code = info->si_code;
    info_pid = info->u.rt.pid;
    record_frame(sig, uc);
}

/* Handler entries that note LR and SP as the kernel set them. */
#define ENTRY_BODY(target)                                                                                    \
    __asm__("movw r12, #:lower16:entry_lr\n\t"                                                               \
            "movt r12, #:upper16:entry_lr\n\t"                                                               \
            "str lr, [r12]\n\t"                                                                              \
            "movw r12, #:lower16:entry_sp\n\t"                                                               \
            "movt r12, #:upper16:entry_sp\n\t"                                                               \
            "str sp, [r12]\n\t"                                                                              \
            "mov r3, sp\n\t"                                                                                 \
            "movw r12, #:lower16:" #target "\n\t"                                                            \
            "movt r12, #:upper16:" #target "\n\t"                                                            \
            "bx r12")

__attribute__((naked, target("arm"))) void plain_arm(void) { ENTRY_BODY(plain_c); }
__attribute__((naked, target("thumb"))) void plain_thumb(void) { ENTRY_BODY(plain_c); }
__attribute__((naked, target("arm"))) void info_arm(void) { ENTRY_BODY(info_c); }
__attribute__((naked, target("thumb"))) void info_thumb(void) { ENTRY_BODY(info_c); }

/* A restorer of our own: rt_sigreturn from where the handler returns. */
__attribute__((naked)) void my_restorer(void)
{
    __asm__("mov r7, #173\n\t"
            "svc 0");
}

static u64 pattern[32];

/* Raise sig with the VFP registers loaded; check they come back. */
static int run_one(int sig, int check_base)
{
    u64 after[32];
    vfp_pattern(pattern, 0x5a5a0000u + (u32)check_base);
    vfp_load_all(pattern);
    fpscr_write(0x00c0009fu); /* round towards zero, every cumulative flag */
    int before = hits;
    long ret = raise_self(sig);
    u32 fpscr = fpscr_read();
    vfp_store_all(after);
    CHECK(check_base + 0, hits == before + 1);
    CHECK(check_base + 1, last_sig == sig);
    CHECK(check_base + 2, memcmp(after, pattern, sizeof(after)) == 0);
    CHECK(check_base + 3, fpscr == 0x00c0009fu);
    CHECK(check_base + 4, seen_vfp_magic == VFP_MAGIC && seen_vfp_size == VFP_STORAGE_SIZE && seen_end == 0);
    CHECK(check_base + 5, seen_d7 == pattern[7] && frame_fpscr == 0x00c0009fu);
    CHECK(check_base + 6, seen_blocked);
    /* The handler starts with the interrupted FPSCR (scalar mode). */
    CHECK(check_base + 7, handler_fpscr == 0x00c0009fu);
    return (int)ret;
}

static unsigned long code_at(unsigned long addr, int thumb)
{
    return thumb ? *(volatile u16 *)(addr & ~1ul) : *(volatile u32 *)addr;
}

int main(void)
{
    static u8 altstack[16384] __attribute__((aligned(8)));

    /* Plain handler in ARM state: returns through the ARM sigreturn code. */
    CHECK(1, set_handler(SIGUSR1, plain_arm, 0) == 0);
    CHECK(2, run_one(SIGUSR1, 10) == 0);
    CHECK(3, seen_flags == UC_FLAGS_SIGFRAME);
    CHECK(4, (entry_lr & 1) == 0 && code_at(entry_lr, 0) == 0xe3a07077);
    CHECK(5, (entry_lr & 0xfff) >= 0x200 && (entry_sp & 7) == 0);

    /* Plain handler in Thumb state. */
    CHECK(20, set_handler(SIGUSR1, plain_thumb, 0) == 0);
    CHECK(21, run_one(SIGUSR1, 30) == 0);
    CHECK(22, (entry_lr & 1) == 1 && code_at(entry_lr, 1) == 0x2777);

    /* SA_SIGINFO in ARM state: r1 and r2 point into the frame. */
    CHECK(40, set_handler(SIGUSR2, info_arm, SA_SIGINFO) == 0);
    CHECK(41, run_one(SIGUSR2, 50) == 0);
    CHECK(42, seen_flags == 0 && seen_r1 == entry_sp && seen_r2 == entry_sp + 128);
    CHECK(43, info_signo == SIGUSR2 && info_code == 0 && info_pid == sys_getpid());
    CHECK(44, (entry_lr & 1) == 0 && code_at(entry_lr, 0) == 0xe3a070ad);

    /* SA_SIGINFO in Thumb state. */
    CHECK(60, set_handler(SIGUSR2, info_thumb, SA_SIGINFO) == 0);
    CHECK(61, run_one(SIGUSR2, 70) == 0);
    CHECK(62, (entry_lr & 1) == 1 && code_at(entry_lr, 1) == 0x27ad);

    /* The handler's change to r0 is what the interrupted call returns. */
    new_r0 = 0x1234;
    CHECK(80, run_one(SIGUSR2, 90) == 0x1234);
    new_r0 = 0;

    /* With a restorer, LR is the restorer. */
    struct k_sigaction act = { info_arm, SA_SIGINFO | SA_RESTORER, my_restorer, { { 0, 0 } } };
    CHECK(100, sys_rt_sigaction(SIGUSR2, &act, NULL) == 0);
    CHECK(101, run_one(SIGUSR2, 110) == 0);
    CHECK(102, entry_lr == (unsigned long)my_restorer);

    /* SA_ONSTACK: the frame is on the alternate stack. */
    stack_t ss = { altstack, 0, sizeof(altstack) };
    CHECK(120, sys_sigaltstack(&ss, NULL) == 0);
    CHECK(121, set_handler(SIGUSR1, plain_arm, SA_ONSTACK) == 0);
    CHECK(122, run_one(SIGUSR1, 130) == 0);
    CHECK(123, entry_sp >= (unsigned long)altstack && entry_sp < (unsigned long)altstack + sizeof(altstack));

    /* The mask is back after the handler. */
    sigset_t now;
    sys_rt_sigprocmask(SIG_BLOCK, NULL, &now);
    CHECK(140, !sigmask_has(&now, SIGUSR1) && !sigmask_has(&now, SIGUSR2));
    return 0;
}
