// Signal frames: the frame a handler runs on, built on the user stack with
// its VFP record and a return through the shared signal page, and
// sigreturn, which reads it back and never returns to a privileged mode.
#include <asm/sigframe.h>
#include <asm/elf.h>
#include <asm/hwcap.h>
#include <asm/cacheflush.h>
#include <asm/ptrace.h>
#include <asm/vfp.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/signal.h>
#include <norix/syscalls.h>
#include <norix/uaccess.h>
#include <norix/restart_block.h>
#include <norix/gfp.h>
#include <norix/mm.h>
#include <norix/random.h>
#include <norix/string.h>
#include <norix/errno.h>

// ---- The signal-return page ----

// The return trampolines: a handler's return address lands on one of the
// sigreturn calls, in ARM or Thumb state, for plain or SA_SIGINFO frames.
// Words 6-15 are the bounce sequences for function-descriptor handlers
// (load the descriptor from the frame's retcode word 3, then its entry and
// r9), which no handler of this system selects.
static const u32 sigreturn_codes[17] = {
    0xe3a07077, // mov r7, #119
    0xef900077, // svc #0x900077
    0xdf002777, // movs r7, #119; svc #0 (Thumb)
    0xe3a070ad, // mov r7, #173
    0xef9000ad, // svc #0x9000ad
    0xdf0027ad, // movs r7, #173; svc #0 (Thumb)
    0xe59d32f4, // ldr r3, [sp, #756]
    0xe8930208, // ldmia r3, {r3, r9}
    0xe12fff13, // bx r3
    0xe8939bbd, // ldr r3, [sp, #756]; ldmia.w r3, ... (Thumb)
    0x47180208, // ... {r3, r9}; bx r3
    0xe59d3374, // ldr r3, [sp, #884]
    0xe8930208, // ldmia r3, {r3, r9}
    0xe12fff13, // bx r3
    0xe8939bdd, // ldr r3, [sp, #884]; ldmia.w r3, ... (Thumb)
    0x47180208, // ... {r3, r9}; bx r3
    0,
};

unsigned long signal_return_offset;

struct page *get_signal_page(void)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    auto *words = (u32 *)page_address(page);
    // Anything outside the trampolines is undefined in ARM and Thumb state.
    for (unsigned int i = 0; i < PAGE_SIZE / sizeof(u32); i++)
        words[i] = 0xe7fddef1;
    signal_return_offset = 0x200 + (get_random_u32() & 0x7fc);
    unsigned long ptr = (unsigned long)words + signal_return_offset;
    memcpy((void *)ptr, sigreturn_codes, sizeof(sigreturn_codes));
    flush_icache_range(ptr, ptr + sizeof(sigreturn_codes));
    return page;
}

// ---- Signal frames ----

// The CPU's ELF capability bits (processor set-up).
extern unsigned int elf_hwcap;

#define PSR_IT_MASK 0x0600fc00u
#define PSR_FLAGS_MASK 0xff000000u

static constexpr unsigned long SIGFRAME_TOP = TASK_SIZE;

static int preserve_vfp_context(struct vfp_sigframe *frame)
{
    struct vfp_sigframe kframe;
    kframe.magic = VFP_MAGIC;
    kframe.size = VFP_STORAGE_SIZE;
    int err = vfp_preserve_user_clear_hwstate(&kframe.ufp, &kframe.ufp_exc);
    if (err)
        return err;
    // Every other byte of the record is written above; the two pad words
    // are zeroed so that no kernel stack reaches user space.
    constexpr size_t fpscr_end = __builtin_offsetof(struct user_vfp, fpscr) + sizeof(kframe.ufp.fpscr);
    memset((char *)&kframe.ufp + fpscr_end, 0, sizeof(kframe.ufp) - fpscr_end);
    kframe.pad1 = 0;
    return copy_to_user(frame, &kframe, sizeof(kframe)) ? -EFAULT : 0;
}

static int restore_vfp_context(char **auxp)
{
    struct vfp_sigframe kframe;
    if (copy_from_user(&kframe, *auxp, sizeof(kframe)))
        return -EFAULT;
    if (kframe.magic != VFP_MAGIC || kframe.size != VFP_STORAGE_SIZE)
        return -EINVAL;
    *auxp += sizeof(kframe);
    return vfp_restore_user_hwstate(&kframe.ufp, &kframe.ufp_exc);
}

static int setup_sigframe(struct sigframe *sf, struct pt_regs *regs, const sigset_t *set)
{
    const struct thread_struct *thread = &current->thread;
    struct sigcontext context = {
        .trap_no = (u32)thread->trap_no,
        .error_code = (u32)thread->error_code,
        .oldmask = set->sig[0],
        .arm_r0 = (u32)regs->ARM_r0, .arm_r1 = (u32)regs->ARM_r1, .arm_r2 = (u32)regs->ARM_r2,
        .arm_r3 = (u32)regs->ARM_r3, .arm_r4 = (u32)regs->ARM_r4, .arm_r5 = (u32)regs->ARM_r5,
        .arm_r6 = (u32)regs->ARM_r6, .arm_r7 = (u32)regs->ARM_r7, .arm_r8 = (u32)regs->ARM_r8,
        .arm_r9 = (u32)regs->ARM_r9, .arm_r10 = (u32)regs->ARM_r10,
        .arm_fp = (u32)regs->ARM_fp, .arm_ip = (u32)regs->ARM_ip, .arm_sp = (u32)regs->ARM_sp,
        .arm_lr = (u32)regs->ARM_lr, .arm_pc = (u32)regs->ARM_pc, .arm_cpsr = (u32)regs->ARM_cpsr,
        .fault_address = (u32)thread->address,
    };
    int err = copy_to_user(&sf->uc.uc_mcontext, &context, sizeof(context)) ? -EFAULT : 0;
    if (copy_to_user(&sf->uc.uc_sigmask, set, sizeof(*set)))
        err = -EFAULT;
    auto *aux = (char *)sf->uc.uc_regspace;
    if (!err)
        err = preserve_vfp_context((struct vfp_sigframe *)aux);
    aux += VFP_STORAGE_SIZE;
    // The record list ends with a zero word, written in any case.
    if (put_user(0u, (u32 *)aux))
        err = -EFAULT;
    return err;
}

static int restore_sigframe(struct pt_regs *regs, struct sigframe *sf)
{
    sigset_t set;
    struct sigcontext context;

    int err = copy_from_user(&set, &sf->uc.uc_sigmask, sizeof(set)) ? -EFAULT : 0;
    if (!err)
        set_current_blocked(&set);
    if (copy_from_user(&context, &sf->uc.uc_mcontext, sizeof(context))) {
        err = -EFAULT;
    } else {
        // arm_r0 to arm_cpsr are the frame's first 17 words, in order.
        static_assert(__builtin_offsetof(struct sigcontext, arm_cpsr) -
                          __builtin_offsetof(struct sigcontext, arm_r0) == 16 * sizeof(u32));
        memcpy(regs->uregs, &context.arm_r0, 17 * sizeof(u32));
    }
    if (!valid_user_regs(regs))
        err = -EINVAL;
    auto *aux = (char *)sf->uc.uc_regspace;
    if (!err)
        err = restore_vfp_context(&aux);
    return err;
}

// The interrupted SP is already on the alternate stack; never so for a
// stack registered to disarm itself while a handler runs on it.
static bool frame_on_altstack(unsigned long sp)
{
    const struct task_struct *tsk = current;
    if (tsk->sas_ss_flags & SS_AUTODISARM)
        return false;
    return sp > tsk->sas_ss_sp && sp - tsk->sas_ss_sp <= tsk->sas_ss_size;
}

static void *get_sigframe(const struct ksignal *ksig, const struct pt_regs *regs, unsigned long framesize)
{
    unsigned long sp = regs->ARM_sp;
    const struct task_struct *tsk = current;

    if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && tsk->sas_ss_size && !frame_on_altstack(sp))
        sp = tsk->sas_ss_sp + tsk->sas_ss_size;
    unsigned long frame = (sp - framesize) & ~7ul;
    if (!frame || frame > sp || frame + framesize > SIGFRAME_TOP)
        return nullptr;
    return (void *)frame;
}

static int setup_return(struct pt_regs *regs, const struct ksignal *ksig, u32 *rc, void *frame)
{
    unsigned long handler = (unsigned long)ksig->ka.sa.sa_handler;
    unsigned long flags = ksig->ka.sa.sa_flags;
    unsigned long cpsr = regs->ARM_cpsr & ~(PSR_FLAGS_MASK | PSR_E_BIT);
    unsigned int thumb = 0;

    if (flags & SA_THIRTYTWO)
        cpsr = (cpsr & ~MODE_MASK) | USR_MODE;
    if (elf_hwcap & HWCAP_THUMB) {
        thumb = handler & 1;
        cpsr &= ~PSR_IT_MASK;
        if (thumb)
            cpsr |= PSR_T_BIT;
        else
            cpsr &= ~PSR_T_BIT;
    }

    unsigned long retcode;
    if (flags & SA_RESTORER) {
        retcode = (unsigned long)ksig->ka.sa.sa_restorer;
    } else {
        unsigned int idx = thumb << 1;
        if (flags & SA_SIGINFO)
            idx += 3;
        // Written for unwinders that look at the frame, although the
        // return goes through the signal page.
        if (put_user(sigreturn_codes[idx], rc) || put_user(sigreturn_codes[idx + 1], rc + 1))
            return 1;
        retcode = current->mm->context.sigpage + signal_return_offset + (idx << 2) + thumb;
    }

    regs->ARM_r0 = ksig->sig;
    regs->ARM_sp = (unsigned long)frame;
    regs->ARM_lr = retcode;
    regs->ARM_pc = handler;
    regs->ARM_cpsr = cpsr;
    return 0;
}

static int setup_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
    auto *frame = (struct sigframe *)get_sigframe(ksig, regs, sizeof(struct sigframe));
    if (!frame)
        return 1;
    int err = put_user(SIGFRAME_UC_FLAGS, &frame->uc.uc_flags);
    err |= setup_sigframe(frame, regs, set);
    if (!err)
        err = setup_return(regs, ksig, frame->retcode, frame);
    return err;
}

static int setup_rt_frame(struct ksignal *ksig, const sigset_t *set, struct pt_regs *regs)
{
    auto *frame = (struct rt_sigframe *)get_sigframe(ksig, regs, sizeof(struct rt_sigframe));
    if (!frame)
        return 1;
    int err = copy_siginfo_to_user(frame->info, &ksig->info);
    err |= put_user(0u, &frame->sig.uc.uc_flags);
    err |= put_user(0u, &frame->sig.uc.uc_link);
    err |= __save_altstack(&frame->sig.uc.uc_stack, regs->ARM_sp);
    err |= setup_sigframe(&frame->sig, regs, set);
    if (!err)
        err = setup_return(regs, ksig, frame->sig.retcode, frame);
    if (!err) {
        regs->ARM_r1 = (unsigned long)&frame->info;
        regs->ARM_r2 = (unsigned long)&frame->sig.uc;
    }
    return err;
}

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
    struct task_struct *tsk = current;
    const sigset_t *oldset =
        test_bit(TIF_RESTORE_SIGMASK, &tsk->thread_info.flags) ? &tsk->saved_sigmask : &tsk->blocked;
    int failed;

    if (ksig->ka.sa.sa_flags & SA_SIGINFO)
        failed = setup_rt_frame(ksig, oldset, regs);
    else
        failed = setup_frame(ksig, oldset, regs);
    if (!valid_user_regs(regs))
        failed = 1;
    signal_setup_done(failed, ksig, 0);
}

// A forged or damaged frame: SIGSEGV, with the registers possibly partly
// restored, but never a privileged return.
static long sigreturn_common(struct pt_regs *regs, unsigned long framesize, unsigned long sigframe_offset)
{
    current->restart_block.fn = do_no_restart_syscall;

    unsigned long sp = regs->ARM_sp;
    if ((sp & 7) || !access_ok((void *)sp, framesize))
        goto badframe;
    if (restore_sigframe(regs, (struct sigframe *)(sp + sigframe_offset)))
        goto badframe;
    if (sigframe_offset &&
        restore_altstack(&((struct rt_sigframe *)sp)->sig.uc.uc_stack, regs->ARM_sp))
        goto badframe;
    return regs->ARM_r0;

badframe:
    force_sig(SIGSEGV);
    return 0;
}

extern "C" long sys_sigreturn(struct pt_regs *regs) { return sigreturn_common(regs, sizeof(struct sigframe), 0); }

extern "C" long sys_rt_sigreturn(struct pt_regs *regs)
{
    return sigreturn_common(regs, sizeof(struct rt_sigframe), __builtin_offsetof(struct rt_sigframe, sig));
}
