// The VFP/NEON unit on behalf of user tasks and kernel borrowers. State is
// switched lazily: the unit is turned off at every context switch, and the
// first VFP instruction of a task traps here to load its state. The same
// trap receives the bounces by which the hardware hands an instruction to
// software to finish.
#include <asm/vfp.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/hwcap.h>
#include <asm/setup.h>
#include <asm/cputype.h>
#include <asm/cpuarch.h>
#include <asm/thread_notify.h>
#include <norix/sched.h>
#include <norix/signal.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/smp.h>
#include <norix/preempt.h>
#include <norix/bottom_half.h>
#include <norix/hardirq.h>
#include <norix/cpuhotplug.h>
#include <norix/cpu_pm.h>
#include <norix/notifier.h>
#include <norix/string.h>
#include <norix/errno.h>

int cpu_architecture(void);
int cpu_pm_register_notifier(struct notifier_block *nb);

#define fmrx(reg)                                                                 \
    ({                                                                            \
        u32 __v;                                                                  \
        __asm__ volatile(".fpu neon-vfpv4\n\tvmrs %0, " #reg : "=r"(__v) : : "cc"); \
        __v;                                                                      \
    })
#define fmxr(reg, val) __asm__ volatile(".fpu neon-vfpv4\n\tvmsr " #reg ", %0" : : "r"((u32)(val)) : "cc")

// 0 before detection; all ones when reading FPSID trapped (no unit); 1 when
// vfp_disable ran first; else the FPSID architecture field.
unsigned int VFP_arch;
bool have_vfp __ro_after_init;

// Per CPU: the record whose contents the registers hold (last loaded).
union vfp_state *vfp_current_hw_state[NR_CPUS];

// The task's state is in CPU cpu's registers only when that CPU names its
// record and the record names that CPU: a record loaded elsewhere since
// still has the old CPU's pointer but not its number.
static bool vfp_state_in_hw(unsigned int cpu, struct thread_info *thread)
{
    if (thread->vfpstate.hard.cpu != cpu)
        return false;
    return vfp_current_hw_state[cpu] == &thread->vfpstate;
}

// Make the next VFP instruction of the thread reload from memory.
static void vfp_force_reload(unsigned int cpu, struct thread_info *thread)
{
    if (vfp_state_in_hw(cpu, thread)) {
        fmxr(fpexc, fmrx(fpexc) & ~FPEXC_EN);
        vfp_current_hw_state[cpu] = nullptr;
    }
    thread->vfpstate.hard.cpu = NR_CPUS;
}

// Exec: the initial state, with no hardware copy anywhere.
static void vfp_thread_flush(struct thread_info *thread)
{
    union vfp_state *vfp = &thread->vfpstate;
    unsigned int cpu = get_cpu();
    if (vfp_current_hw_state[cpu] == vfp)
        vfp_current_hw_state[cpu] = nullptr;
    fmxr(fpexc, fmrx(fpexc) & ~FPEXC_EN);
    put_cpu();
    memset(vfp, 0, sizeof(*vfp));
    vfp->hard.fpexc = FPEXC_EN;
    vfp->hard.fpscr = 0; // round to nearest, no traps, scalar mode
    vfp->hard.cpu = NR_CPUS;
}

static void vfp_thread_exit(struct thread_info *thread)
{
    union vfp_state *vfp = &thread->vfpstate;
    unsigned int cpu = get_cpu();
    if (vfp_current_hw_state[cpu] == vfp)
        vfp_current_hw_state[cpu] = nullptr;
    put_cpu();
}

static void vfp_thread_copy(struct thread_info *thread)
{
    struct thread_info *parent = current_thread_info();
    vfp_sync_hwstate(parent);
    thread->vfpstate = parent->vfpstate;
    thread->vfpstate.hard.cpu = NR_CPUS;
}

// At a switch the outgoing task's enabled state goes to memory, in case it
// migrates; the owner pointer stays, so a task that comes back to this CPU
// with nobody else having used the unit finds its registers still there.
static int vfp_notifier(struct notifier_block *self, unsigned long cmd, void *v)
{
    struct thread_info *thread = (struct thread_info *)v;
    switch (cmd) {
    case THREAD_NOTIFY_SWITCH: {
        u32 fpexc = fmrx(fpexc);
        unsigned int cpu = thread->cpu;
        if ((fpexc & FPEXC_EN) && vfp_current_hw_state[cpu])
            vfp_save_state(vfp_current_hw_state[cpu], fpexc);
        fmxr(fpexc, fpexc & ~FPEXC_EN);
        break;
    }
    case THREAD_NOTIFY_FLUSH:
        vfp_thread_flush(thread);
        break;
    case THREAD_NOTIFY_EXIT:
        vfp_thread_exit(thread);
        break;
    case THREAD_NOTIFY_COPY:
        vfp_thread_copy(thread);
        break;
    }
    return NOTIFY_DONE;
}

static struct notifier_block vfp_notifier_block = { .notifier_call = vfp_notifier };

static void vfp_raise_sigfpe(unsigned int sicode, struct pt_regs *regs)
{
    current->thread.error_code = 0;
    current->thread.trap_no = 6;
    send_sig_fault(SIGFPE, sicode, (void *)(instruction_pointer(regs) - 4), current);
}

static void vfp_panic(const char *reason, u32 inst)
{
    pr_err("VFP: Error: %s\n", reason);
    pr_err("VFP: EXC 0x%08x SCR 0x%08x INST 0x%08x\n", fmrx(fpexc), fmrx(fpscr), inst);
    for (unsigned int i = 0; i < 32; i += 2)
        pr_err("VFP: s%2u: 0x%08x s%2u: 0x%08x\n", i, vfp_get_float(i), i + 1, vfp_get_float(i + 1));
}

static void vfp_raise_exceptions(u32 exceptions, u32 inst, u32 fpscr, struct pt_regs *regs)
{
    pr_debug("VFP: raising exceptions %08x\n", exceptions);
    if (exceptions == VFP_EXCEPTION_ERROR) {
        vfp_panic("unhandled bounce", inst);
        vfp_raise_sigfpe(FPE_FLTINV, regs);
        return;
    }
    // A compare sets N, Z, C and V afresh.
    if (exceptions & FPSCR_NZCV_MASK)
        fpscr &= ~FPSCR_NZCV_MASK;
    fpscr |= exceptions;
    fmxr(fpscr, fpscr);

    // Later rows win: invalid operation is the most important.
    int si_code = 0;
    if ((exceptions & FPSCR_DZC) && (fpscr & FPSCR_DZE))
        si_code = FPE_FLTDIV;
    if ((exceptions & FPSCR_IXC) && (fpscr & FPSCR_IXE))
        si_code = FPE_FLTRES;
    if ((exceptions & FPSCR_UFC) && (fpscr & FPSCR_UFE))
        si_code = FPE_FLTUND;
    if ((exceptions & FPSCR_OFC) && (fpscr & FPSCR_OFE))
        si_code = FPE_FLTOVF;
    if ((exceptions & FPSCR_IOC) && (fpscr & FPSCR_IOE))
        si_code = FPE_FLTINV;
    if (si_code)
        vfp_raise_sigfpe(si_code, regs);
}

// The single- and double-precision emulators are not part of this kernel
// yet: every bounced instruction is one that cannot be emulated, which
// ends in the "unhandled bounce" report and SIGFPE.
static u32 vfp_emulate_instruction(u32 inst, u32 fpscr, struct pt_regs *regs)
{
    pr_debug("VFP: emulate: INST=0x%08x SCR=0x%08x\n", inst, fpscr);
    u32 exceptions = VFP_EXCEPTION_ERROR;
    return exceptions & ~VFP_NAN_FLAG;
}

static void VFP_bounce(u32 trigger, u32 fpexc, struct pt_regs *regs)
{
    // Clear the exception state so that the registers can be used.
    fmxr(fpexc, fpexc & ~(FPEXC_EX | FPEXC_DEX | FPEXC_FP2V | FPEXC_VV | FPEXC_TRAP_MASK));
    u32 fpsid = fmrx(fpsid);
    u32 orig_fpscr = fmrx(fpscr), fpscr = orig_fpscr;
    u32 inst, exceptions;

    // VFP subarchitecture 1 reports inexact traps synchronously.
    if ((fpsid & FPSID_ARCH_MASK) == (1u << FPSID_ARCH_SHIFT) && (fpscr & FPSCR_IXE)) {
        inst = trigger;
        goto emulate_once;
    }

    if (fpexc & FPEXC_EX) {
        // Asynchronous: finish FPINST, then run the interrupted
        // instruction again.
        inst = fmrx(fpinst);
        regs->ARM_pc -= 4;
    } else if (!(fpexc & FPEXC_DEX)) {
        vfp_raise_exceptions(VFP_EXCEPTION_ERROR, trigger, fpscr, regs);
        return;
    } else {
        inst = trigger;
    }

    // Only the vector iterations still outstanding are emulated.
    if (fpexc & (FPEXC_EX | FPEXC_VV)) {
        u32 len = fpexc + (1u << FPEXC_LENGTH_SHIFT);
        fpscr &= ~FPSCR_LENGTH_MASK;
        fpscr |= (len & FPEXC_LENGTH_MASK) << (FPSCR_LENGTH_SHIFT - FPEXC_LENGTH_SHIFT);
    }

    exceptions = vfp_emulate_instruction(inst, fpscr, regs);
    if (exceptions)
        vfp_raise_exceptions(exceptions, inst, orig_fpscr, regs);

    // FPINST2 may be read only once FP2V is known to be set.
    if ((fpexc & (FPEXC_EX | FPEXC_FP2V)) != (FPEXC_EX | FPEXC_FP2V))
        return;
    inst = fmrx(fpinst2);
emulate_once:
    exceptions = vfp_emulate_instruction(inst, orig_fpscr, regs);
    if (exceptions)
        vfp_raise_exceptions(exceptions, inst, orig_fpscr, regs);
}

int vfp_support_entry(struct pt_regs *regs, u32 trigger)
{
    struct thread_info *ti = current_thread_info();
    if (!have_vfp)
        return -ENODEV;

    if (!user_mode(regs)) {
        u32 fpexc = fmrx(fpexc);
        if (fpexc & FPEXC_EN)
            pr_crit("BUG: unsupported FP instruction in kernel mode\n");
        else
            pr_crit("BUG: FP instruction issued in kernel mode with FP unit disabled\n");
        pr_crit("FPEXC == 0x%08x\n", fpexc);
        return 1;
    }

    local_bh_disable();
    u32 fpexc = fmrx(fpexc);

    if (!(fpexc & FPEXC_EN)) {
        // Lazy restore: every register must be reachable first.
        fmxr(fpexc, (fpexc & ~FPEXC_EX) | FPEXC_EN);
        unsigned int cpu = ti->cpu;
        if (vfp_state_in_hw(cpu, ti)) {
            fpexc |= FPEXC_EN;
        } else {
            fpexc = vfp_load_state(&ti->vfpstate);
            vfp_current_hw_state[cpu] = &ti->vfpstate;
            ti->vfpstate.hard.cpu = cpu;
        }
        if (!(fpexc & FPEXC_EX)) {
            fmxr(fpexc, fpexc);
            goto out;
        }
    } else if (!(fpexc & (FPEXC_EX | FPEXC_DEX))) {
        u32 fpscr = fmrx(fpscr);
        if (fpscr & FPSCR_IXE) {
            // an inexact trap: bounce
        } else if (fpscr & FPSCR_LENGTH_MASK) {
            fpexc |= FPEXC_DEX; // a short-vector operation
        } else {
            pr_debug("not VFP\n");
            local_bh_enable();
            return -ENOEXEC;
        }
    }

    regs->ARM_pc += 4; // past the trapping instruction
    VFP_bounce(trigger, fpexc, regs);
out:
    local_bh_enable();
    return 0;
}

void vfp_sync_hwstate(struct thread_info *thread)
{
    unsigned int cpu = get_cpu();
    local_bh_disable();
    if (vfp_state_in_hw(cpu, thread)) {
        u32 fpexc = fmrx(fpexc);
        fmxr(fpexc, fpexc | FPEXC_EN);
        vfp_save_state(&thread->vfpstate, fpexc | FPEXC_EN);
        fmxr(fpexc, fpexc);
    }
    local_bh_enable();
    put_cpu();
}

void vfp_flush_hwstate(struct thread_info *thread)
{
    unsigned int cpu = get_cpu();
    vfp_force_reload(cpu, thread);
    put_cpu();
}

// Signal delivery: the interrupted state goes into the frame records, and
// the handler starts in scalar mode with the registers otherwise as they
// were.
int vfp_preserve_user_clear_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc)
{
    struct thread_info *thread = current_thread_info();
    struct vfp_hard_struct *hwstate = &thread->vfpstate.hard;

    vfp_sync_hwstate(thread);
    memcpy(&ufp->fpregs, &hwstate->fpregs, sizeof(hwstate->fpregs));
    ufp->fpscr = hwstate->fpscr;
    ufp_exc->fpexc = hwstate->fpexc;
    ufp_exc->fpinst = hwstate->fpinst;
    ufp_exc->fpinst2 = hwstate->fpinst2;
    vfp_flush_hwstate(thread);
    hwstate->fpscr &= ~(FPSCR_LENGTH_MASK | FPSCR_STRIDE_MASK);
    return 0;
}

// Sigreturn: a frame's pending exception is never restored.
int vfp_restore_user_hwstate(struct user_vfp *ufp, struct user_vfp_exc *ufp_exc)
{
    struct thread_info *thread = current_thread_info();
    struct vfp_hard_struct *hwstate = &thread->vfpstate.hard;

    vfp_flush_hwstate(thread);
    memcpy(&hwstate->fpregs, &ufp->fpregs, sizeof(hwstate->fpregs));
    hwstate->fpscr = ufp->fpscr;
    u32 fpexc = ufp_exc->fpexc;
    fpexc |= FPEXC_EN;
    fpexc &= ~(FPEXC_EX | FPEXC_FP2V);
    hwstate->fpexc = fpexc;
    hwstate->fpinst = ufp_exc->fpinst;
    hwstate->fpinst2 = ufp_exc->fpinst2;
    return 0;
}

// Kernel use of the registers: bottom halves off (and so no preemption);
// no nesting count.
void kernel_neon_begin(void)
{
    BUG_ON(in_hardirq());
    local_bh_disable();
    unsigned int cpu = smp_processor_id();
    u32 fpexc = fmrx(fpexc) | FPEXC_EN;
    fmxr(fpexc, fpexc);
    if (vfp_state_in_hw(cpu, current_thread_info()))
        vfp_save_state(&current_thread_info()->vfpstate, fpexc);
    vfp_current_hw_state[cpu] = nullptr;
}

void kernel_neon_end(void)
{
    fmxr(fpexc, fmrx(fpexc) & ~FPEXC_EN);
    local_bh_enable();
}

static void vfp_enable(void *unused)
{
    BUG_ON(preemptible());
    u32 access;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 2" : "=r"(access));
    access |= 0xfu << 20; // full access to coprocessors 10 and 11
    __asm__ volatile("mcr p15, 0, %0, c1, c0, 2\n\tisb" : : "r"(access) : "memory");
}

void vfp_disable(void)
{
    if (VFP_arch) {
        pr_debug("%s: should be called prior to vfp_init\n", __func__);
        return;
    }
    VFP_arch = 1;
}

static int vfp_starting_cpu(unsigned int unused)
{
    vfp_enable(nullptr);
    return 0;
}

static int vfp_dying_cpu(unsigned int cpu)
{
    vfp_current_hw_state[cpu] = nullptr;
    return 0;
}

static void vfp_pm_suspend(void)
{
    struct thread_info *ti = current_thread_info();
    u32 fpexc = fmrx(fpexc);
    if (fpexc & FPEXC_EN) {
        pr_debug("%s: saving vfp state\n", __func__);
        vfp_save_state(&ti->vfpstate, fpexc);
        fmxr(fpexc, fpexc & ~FPEXC_EN);
    }
    vfp_current_hw_state[ti->cpu] = nullptr;
}

static void vfp_pm_resume(void)
{
    vfp_enable(nullptr);
    fmxr(fpexc, fmrx(fpexc) & ~FPEXC_EN);
}

static int vfp_cpu_pm_notifier(struct notifier_block *self, unsigned long cmd, void *v)
{
    switch (cmd) {
    case CPU_PM_ENTER:
        vfp_pm_suspend();
        break;
    case CPU_PM_ENTER_FAILED:
    case CPU_PM_EXIT:
        vfp_pm_resume();
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block vfp_cpu_pm_notifier_block = { .notifier_call = vfp_cpu_pm_notifier };

static int vfp_support_trap(struct pt_regs *regs, unsigned int instr) { return vfp_support_entry(regs, instr); }

// A coprocessor 10/11 instruction in SVC mode while detecting: no unit.
static int vfp_detect(struct pt_regs *regs, unsigned int instr)
{
    VFP_arch = ~0u;
    regs->ARM_pc += 4;
    return 0;
}

static struct undef_hook vfp_detect_hook = {
    .instr_mask = 0x0c000e00, .instr_val = 0x0c000a00, .cpsr_mask = MODE_MASK, .cpsr_val = SVC_MODE, .fn = vfp_detect};

static struct undef_hook vfp_support_hook = {
    .instr_mask = 0x0c000e00, .instr_val = 0x0c000a00, .cpsr_mask = 0, .cpsr_val = 0, .fn = vfp_support_trap};

static struct undef_hook neon_support_hook[] = {
    {.instr_mask = 0xfe000000, .instr_val = 0xf2000000, .cpsr_mask = PSR_T_BIT, .cpsr_val = 0, .fn = vfp_support_trap},
    {.instr_mask = 0xff100000, .instr_val = 0xf4000000, .cpsr_mask = PSR_T_BIT, .cpsr_val = 0, .fn = vfp_support_trap},
    {.instr_mask = 0xef000000,
     .instr_val = 0xef000000,
     .cpsr_mask = PSR_T_BIT,
     .cpsr_val = PSR_T_BIT,
     .fn = vfp_support_trap},
    {.instr_mask = 0xff100000,
     .instr_val = 0xf9000000,
     .cpsr_mask = PSR_T_BIT,
     .cpsr_val = PSR_T_BIT,
     .fn = vfp_support_trap},
};

// An ID register field read as a signed 4-bit value.
static int id_field(u32 reg, unsigned int shift) { return (int)(reg << (28 - shift)) >> 28; }

static int __init vfp_init(void)
{
    if (cpu_architecture() >= CPU_ARCH_ARMv6)
        on_each_cpu(vfp_enable, nullptr, 1);

    // A trap on this read means there is no unit.
    register_undef_hook(&vfp_detect_hook);
    barrier();
    u32 vfpsid = fmrx(fpsid);
    barrier();
    unregister_undef_hook(&vfp_detect_hook);

    pr_info("VFP support v0.3: ");
    if (VFP_arch) {
        pr_cont("not present\n");
        return 0;
    }
    if ((read_cpuid_id() & 0x000f0000) == 0x000f0000) {
        VFP_arch = (vfpsid & FPSID_CPUID_ARCH_MASK) >> FPSID_ARCH_SHIFT;
        u32 mvfr0 = fmrx(mvfr0), mvfr1 = fmrx(mvfr1);
        if ((mvfr1 & 0x000fff00) == 0x00011100) {
            elf_hwcap |= HWCAP_NEON;
            for (auto &hook : neon_support_hook)
                register_undef_hook(&hook);
        }
        if (((mvfr0 >> MVFR0_DP_SHIFT) & 0xf) == 2 || ((mvfr0 >> MVFR0_SP_SHIFT) & 0xf) == 2) {
            elf_hwcap |= HWCAP_VFPv3;
            if ((mvfr0 & MVFR0_A_SIMD_MASK) == 1)
                elf_hwcap |= HWCAP_VFPv3D16;
            else
                elf_hwcap |= HWCAP_VFPD32;
        }
        if ((mvfr1 >> 28) == 1)
            elf_hwcap |= HWCAP_VFPv4;
        if (((mvfr1 >> 20) & 0xf) == 2)
            elf_hwcap |= HWCAP_ASIMDHP;
        if (((mvfr1 >> 24) & 0xf) == 3)
            elf_hwcap |= HWCAP_FPHP;
        u32 isar6 = read_id_isar6();
        if (id_field(isar6, 4) == 1)
            elf_hwcap |= HWCAP_ASIMDDP;
        if (id_field(isar6, 8) == 1)
            elf_hwcap |= HWCAP_ASIMDFHM;
        if (id_field(isar6, 20) == 1)
            elf_hwcap |= HWCAP_ASIMDBF16;
        if (id_field(isar6, 24) == 1)
            elf_hwcap |= HWCAP_I8MM;
    } else {
        if (vfpsid & FPSID_NODOUBLE) {
            pr_cont("no double precision support\n");
            return 0;
        }
        VFP_arch = (vfpsid & FPSID_ARCH_MASK) >> FPSID_ARCH_SHIFT;
    }

    cpuhp_setup_state_nocalls(CPUHP_AP_ARM_VFP_STARTING, "arm/vfp:starting", vfp_starting_cpu, vfp_dying_cpu);
    have_vfp = true;
    register_undef_hook(&vfp_support_hook);
    thread_register_notifier(&vfp_notifier_block);
    cpu_pm_register_notifier(&vfp_cpu_pm_notifier_block);

    elf_hwcap |= HWCAP_VFP;
    pr_cont("implementor %02x architecture %d part %02x variant %x rev %x\n", vfpsid >> FPSID_IMPLEMENTER_SHIFT,
            VFP_arch, (vfpsid & FPSID_PART_MASK) >> FPSID_PART_SHIFT,
            (vfpsid & FPSID_VARIANT_MASK) >> FPSID_VARIANT_SHIFT, vfpsid & FPSID_REV_MASK);
    return 0;
}
core_initcall(vfp_init);
