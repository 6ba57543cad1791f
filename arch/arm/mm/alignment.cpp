// Alignment faults. This CPU performs unaligned LDR/STR/LDRH/STRH itself
// once alignment checking is off, so the faults left are the transfers that
// always need alignment: LDM/STM and LDRD/STRD (ARM and Thumb-2). The
// handler decodes the instruction, does the access a byte at a time and
// updates the registers as the instruction would have.
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/pid.h>
#include <norix/signal.h>
#include <norix/uaccess.h>
#include <norix/maccess.h>
#include <norix/irqflags.h>
#include <norix/kstrtox.h>
#include <norix/proc_fs.h>
#include <norix/seq_file.h>
#include <asm/ptrace.h>
#include <asm/cputype.h>
#include <asm/cpuarch.h>
#include <asm/setup.h>
#include "fault.h"
#include "alignment.h"

#define CR_A (1u << 1)
#define CR_U (1u << 22)

#define ALIGN_POLICY_WARN 1
#define ALIGN_POLICY_FIXUP 2
#define ALIGN_POLICY_SIGNAL 4

enum emul_result { EMUL_ERROR = 0, EMUL_FAULT = 1, EMUL_LDST = 2, EMUL_DONE = 3 };

static unsigned long ai_user, ai_sys, ai_sys_last_pc, ai_skipped, ai_half, ai_word, ai_dword, ai_multi;
static int ai_usermode;
static unsigned int cr_no_alignment;

#define LDST_I_BIT(i) ((i) & (1u << 26)) // register offset (ARM LDR/STR)
#define LDST_P_BIT(i) ((i) & (1u << 24)) // pre-indexed
#define LDST_U_BIT(i) ((i) & (1u << 23)) // add the offset
#define LDST_W_BIT(i) ((i) & (1u << 21)) // write back
#define LDST_L_BIT(i) ((i) & (1u << 20)) // load
#define LDST_P_EQ_U(i) ((((i) ^ ((i) >> 1)) & (1u << 23)) == 0)
#define LDSTHD_I_BIT(i) ((i) & (1u << 22)) // split immediate offset
#define LDM_S_BIT(i) ((i) & (1u << 22))
#define RN_BITS(i) (((i) >> 16) & 15)
#define RD_BITS(i) (((i) >> 12) & 15)
#define RM_BITS(i) ((i) & 15)
#define REGMASK_BITS(i) ((i) & 0xffff)

static bool cpu_is_v6_unaligned(void) { return cpu_architecture() >= CPU_ARCH_ARMv6 && (read_sctlr() & CR_U); }

// An unsafe choice on this CPU: a fault that is ignored would be retried
// with checking off, which hardware that handles unaligned words then
// completes differently from what the program asked. Fix up instead.
static int safe_usermode(int mode, bool warn)
{
    if (cpu_is_v6_unaligned() && !(mode & (ALIGN_POLICY_FIXUP | ALIGN_POLICY_SIGNAL))) {
        mode |= ALIGN_POLICY_FIXUP;
        if (warn)
            pr_warn("alignment: ignoring faults is unsafe on this CPU.  Defaulting to fixup mode.\n");
    }
    return mode;
}

// The user policy, as the "alignment" parameter sets it: 0 to 5.
static int __init alignment_param(char *str)
{
    int mode;
    if (!kstrtoint(str, 0, &mode) && mode >= 0 && mode <= 5)
        ai_usermode = mode;
    return 1;
}
__setup("alignment=", alignment_param);

static int __init noalign_setup(char *str)
{
    cr_alignment &= ~CR_A;
    __asm__ __volatile__("mcr p15, 0, %0, c1, c0, 0\n\tisb" : : "r"(cr_alignment) : "memory");
    return 1;
}
__setup("noalign", noalign_setup);

// ---- Byte accesses that may fault ----

struct emul_access {
    bool user;
    bool fault;
};

static u32 get_byte(struct emul_access *a, unsigned long addr)
{
    u8 v = 0;
    if (a->user) {
        if (get_user(v, (const u8 *)addr))
            a->fault = true;
    } else if (copy_from_kernel_nofault(&v, (const void *)addr, 1)) {
        a->fault = true;
    }
    return v;
}

static void put_byte(struct emul_access *a, unsigned long addr, u8 v)
{
    if (a->user) {
        if (put_user(v, (u8 *)addr))
            a->fault = true;
    } else {
        // The kernel's own store to the address it was about to write.
        *(volatile u8 *)addr = v;
    }
}

static u32 get_word(struct emul_access *a, unsigned long addr)
{
    u32 v = 0;
    for (int i = 0; i < 4 && !a->fault; i++)
        v |= get_byte(a, addr + i) << (8 * i);
    return v;
}

static void put_word(struct emul_access *a, unsigned long addr, u32 v)
{
    for (int i = 0; i < 4 && !a->fault; i++)
        put_byte(a, addr + i, (u8)(v >> (8 * i)));
}

// The user-mode forms of LDR/STR (post-indexed with W) access as user
// even from the kernel.
static bool access_as_user(const struct pt_regs *regs, u32 instr, bool ldst_word)
{
    return user_mode(regs) || (ldst_word && !LDST_P_BIT(instr) && LDST_W_BIT(instr));
}

// ---- The handlers ----

static int do_alignment_ldrhstrh(unsigned long addr, u32 instr, struct pt_regs *regs)
{
    unsigned int rd = RD_BITS(instr);
    struct emul_access a = { access_as_user(regs, instr, false), false };

    ai_half++;
    if (LDST_L_BIT(instr)) {
        u32 v = get_byte(&a, addr) | (get_byte(&a, addr + 1) << 8);
        if (a.fault)
            return EMUL_FAULT;
        if (instr & (1u << 6)) // LDRSH
            v = (u32)(s32)(s16)v;
        regs->uregs[rd] = v;
    } else {
        u32 v = regs->uregs[rd];
        put_byte(&a, addr, (u8)v);
        if (!a.fault)
            put_byte(&a, addr + 1, (u8)(v >> 8));
        if (a.fault)
            return EMUL_FAULT;
    }
    return EMUL_LDST;
}

static int do_alignment_ldrdstrd(unsigned long addr, u32 instr, struct pt_regs *regs)
{
    unsigned int rd = RD_BITS(instr), rd2;
    bool load;
    struct emul_access a = { user_mode(regs), false };

    if ((instr & 0xfe000000) == 0xe8000000) { // Thumb-2 LDRD/STRD
        rd2 = (instr >> 8) & 15;
        load = LDST_L_BIT(instr);
    } else if ((rd & 1) || rd == 14) {
        return EMUL_ERROR;
    } else {
        load = (instr & 0xf0) == 0xd0;
        rd2 = rd + 1;
    }

    ai_dword++;
    if (load) {
        u32 v1 = get_word(&a, addr);
        u32 v2 = get_word(&a, addr + 4);
        if (a.fault)
            return EMUL_FAULT;
        regs->uregs[rd] = v1;
        regs->uregs[rd2] = v2;
    } else {
        put_word(&a, addr, regs->uregs[rd]);
        put_word(&a, addr + 4, regs->uregs[rd2]);
        if (a.fault)
            return EMUL_FAULT;
    }
    return EMUL_LDST;
}

static int do_alignment_ldrstr(unsigned long addr, u32 instr, struct pt_regs *regs)
{
    unsigned int rd = RD_BITS(instr);
    struct emul_access a = { access_as_user(regs, instr, true), false };

    ai_word++;
    if (LDST_L_BIT(instr)) {
        u32 v = get_word(&a, addr);
        if (a.fault)
            return EMUL_FAULT;
        regs->uregs[rd] = v;
    } else {
        put_word(&a, addr, regs->uregs[rd]);
        if (a.fault)
            return EMUL_FAULT;
    }
    return EMUL_LDST;
}

static int do_alignment_ldmstm(unsigned long addr, u32 instr, struct pt_regs *regs)
{
    unsigned int rn = RN_BITS(instr);
    struct emul_access a = { user_mode(regs), false };

    if (LDM_S_BIT(instr)) {
        pr_err("Alignment trap: not handling ldm with s-bit set\n");
        return EMUL_ERROR;
    }
    // The PC as the instruction reads it.
    regs->ARM_pc += 4;
    ai_multi++;

    unsigned long nr_bytes = __builtin_popcount(REGMASK_BITS(instr)) * 4;
    unsigned long newaddr = regs->uregs[rn];
    if (!LDST_U_BIT(instr))
        newaddr -= nr_bytes;
    unsigned long eaddr = newaddr;
    if (LDST_P_EQ_U(instr))
        eaddr += 4;
    if (LDST_U_BIT(instr))
        newaddr += nr_bytes;

    if (eaddr != addr) {
        pr_err("LDMSTM: PC = %08lx, instr = %08x, addr = %08lx, eaddr = %08lx\n", instruction_pointer(regs), instr,
               addr, eaddr);
        show_regs(regs);
    }

    for (unsigned int rd = 0, regbits = REGMASK_BITS(instr); regbits; regbits >>= 1, rd++) {
        if (!(regbits & 1))
            continue;
        if (LDST_L_BIT(instr)) {
            u32 v = get_word(&a, eaddr);
            if (a.fault)
                break;
            regs->uregs[rd] = v;
        } else {
            put_word(&a, eaddr, regs->uregs[rd]);
            if (a.fault)
                break;
        }
        eaddr += 4;
    }
    if (a.fault) {
        regs->ARM_pc -= 4;
        return EMUL_FAULT;
    }
    if (LDST_W_BIT(instr))
        regs->uregs[rn] = newaddr;
    if (!LDST_L_BIT(instr) || !(REGMASK_BITS(instr) & (1u << 15)))
        regs->ARM_pc -= 4;
    return EMUL_DONE;
}

// ---- Thumb ----

static bool fetch_halfword(const struct pt_regs *regs, unsigned long addr, u16 *out)
{
    if (user_mode(regs))
        return !get_user(*out, (const u16 *)addr);
    return !copy_from_kernel_nofault(out, (const void *)addr, 2);
}

static bool fetch_word(const struct pt_regs *regs, unsigned long addr, u32 *out)
{
    if (user_mode(regs))
        return !get_user(*out, (const u32 *)addr);
    return !copy_from_kernel_nofault(out, (const void *)addr, 4);
}

// ---- The fault handler ----

static unsigned long rm_shifted(u32 instr, const struct pt_regs *regs)
{
    unsigned long val = regs->uregs[RM_BITS(instr)];
    unsigned int amount = (instr >> 7) & 31;
    switch ((instr >> 5) & 3) {
    case 0: // LSL
        return val << amount;
    case 1: // LSR
        return amount ? val >> amount : 0;
    case 2: // ASR
        return amount ? (unsigned long)((long)val >> amount) : (unsigned long)((long)val >> 31);
    default: // ROR, or RRX for 0
        if (!amount)
            return (val >> 1) | ((regs->ARM_cpsr & PSR_C_BIT) ? 0x80000000ul : 0);
        return (val >> amount) | (val << (32 - amount));
    }
}

static int do_alignment(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    unsigned long pc = instruction_pointer(regs);
    bool thumb = thumb_mode(regs);
    u32 instr = 0;
    u16 tinstr = 0;
    unsigned int isize = 4;
    unsigned long offset = 0;
    int (*handler)(unsigned long, u32, struct pt_regs *) = nullptr;

    if (interrupts_enabled(regs))
        local_irq_enable();

    bool fetched;
    if (thumb) {
        fetched = fetch_halfword(regs, pc, &tinstr);
        if (fetched) {
            unsigned int top = tinstr >> 11;
            if (cpu_architecture() >= CPU_ARCH_ARMv7 && (top == 0x1d || top == 0x1e || top == 0x1f)) {
                u16 second;
                fetched = fetch_halfword(regs, pc + 2, &second);
                instr = ((u32)tinstr << 16) | second;
            } else {
                isize = 2;
                instr = thumb2arm(tinstr);
            }
        }
    } else {
        fetched = fetch_word(regs, pc, &instr);
    }
    if (!fetched) {
        do_bad_area(addr, fsr, regs);
        return 0;
    }

    if (user_mode(regs)) {
        ai_user++;
        int mode = ai_usermode;
        if (mode & ALIGN_POLICY_WARN)
            pr_notice("Alignment trap: %s (%d) PC=0x%08lx Instr=0x%0*x Address=0x%08lx FSR 0x%03x\n",
                      current->comm, task_pid_nr(current), pc, isize << 1, isize == 2 ? tinstr : instr, addr,
                      fsr);
        if (!(mode & ALIGN_POLICY_FIXUP)) {
            if (mode & ALIGN_POLICY_SIGNAL) {
                force_sig_fault(SIGBUS, BUS_ADRALN, (void *)addr);
            } else {
                // Ignored: retried with checking off, unless work is due
                // on the way out (which may take the task elsewhere).
                local_irq_disable();
                if (!(READ_ONCE(current->thread_info.flags) & 0x1f))
                    __asm__ __volatile__("mcr p15, 0, %0, c1, c0, 0\n\tisb"
                                         :
                                         : "r"(cr_no_alignment)
                                         : "memory");
            }
            return 0;
        }
    } else {
        ai_sys++;
        ai_sys_last_pc = pc;
    }

    regs->ARM_pc += isize;

    switch (instr & 0x0e000000) {
    case 0x00000000: // load/store extensions
        if (LDSTHD_I_BIT(instr))
            offset = ((instr & 0xf00) >> 4) | (instr & 0xf);
        else
            offset = regs->uregs[RM_BITS(instr)];
        if ((instr & 0x000000f0) == 0x000000b0 || (instr & 0x001000f0) == 0x001000f0)
            handler = do_alignment_ldrhstrh;
        else if ((instr & 0x001000f0) == 0x000000d0 || (instr & 0x001000f0) == 0x000000f0)
            handler = do_alignment_ldrdstrd;
        else if ((instr & 0x01f00ff0) == 0x01000090)
            pr_err("Alignment trap: not handling swp instruction\n");
        break;
    case 0x04000000: // LDR/STR immediate
        if ((instr >> 28) != 0xf) { // not a NEON element access
            offset = instr & 0xfff;
            handler = do_alignment_ldrstr;
        }
        break;
    case 0x06000000: // LDR/STR register
        offset = rm_shifted(instr, regs);
        handler = do_alignment_ldrstr;
        break;
    case 0x08000000: // LDM/STM, or a 32-bit Thumb-2 instruction
        if (!thumb || isize == 2) {
            handler = do_alignment_ldmstm;
            break;
        }
        switch (tinstr & 0xffe0) {
        case 0xe880:
        case 0xe8a0:
        case 0xe900:
        case 0xe920: // LDM/STM
            handler = do_alignment_ldmstm;
            break;
        case 0xf840: // single-register PUSH/POP
            if (RN_BITS(instr) == 13 && (instr & 0x09ff) == 0x0904) {
                u32 l = instr & (1u << 20);
                u32 reg = 1u << RD_BITS(instr);
                instr = l ? (0xe8bd0000 | reg) : (0xe92d0000 | reg);
                handler = do_alignment_ldmstm;
            }
            break;
        case 0xe860:
        case 0xe960:
        case 0xe8e0:
        case 0xe9e0: // LDRD/STRD immediate
            offset = (instr & 0xff) << 2;
            handler = do_alignment_ldrdstrd;
            break;
        case 0xe940:
        case 0xe9c0:
            handler = do_alignment_ldrdstrd;
            break;
        }
        break;
    }

    int type = handler ? handler(addr, instr, regs) : EMUL_ERROR;
    if (type == EMUL_ERROR || type == EMUL_FAULT) {
        regs->ARM_pc -= isize;
        if (type == EMUL_FAULT) {
            do_bad_area(addr, fsr, regs);
            return 0;
        }
        pr_err("Alignment trap: not handling instruction %0*x at [<%08lx>]\n", isize << 1,
               isize == 2 ? tinstr : instr, instruction_pointer(regs));
        ai_skipped++;
        return 1;
    }
    if (type == EMUL_LDST && (!LDST_P_BIT(instr) || LDST_W_BIT(instr))) {
        unsigned int rn = RN_BITS(instr);
        if (LDST_U_BIT(instr))
            regs->uregs[rn] += offset;
        else
            regs->uregs[rn] -= offset;
    }
    if (thumb)
        regs->ARM_cpsr = it_advance(regs->ARM_cpsr);
    return 0;
}

static const char *const usermode_action[] = {
    "ignored", "warn", "fixup", "fixup+warn", "signal", "signal+warn",
};

static int alignment_proc_show(struct seq_file *m, void *v)
{
    seq_printf(m, "User:\t\t%lu\n", ai_user);
    seq_printf(m, "System:\t\t%lu (%pS)\n", ai_sys, (void *)ai_sys_last_pc);
    seq_printf(m, "Skipped:\t%lu\n", ai_skipped);
    seq_printf(m, "Half:\t\t%lu\n", ai_half);
    seq_printf(m, "Word:\t\t%lu\n", ai_word);
    if (cpu_architecture() >= CPU_ARCH_ARMv5TE)
        seq_printf(m, "DWord:\t\t%lu\n", ai_dword);
    seq_printf(m, "Multi:\t\t%lu\n", ai_multi);
    seq_printf(m, "User faults:\t%i (%s)\n", ai_usermode, usermode_action[ai_usermode]);
    return 0;
}

static int alignment_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, alignment_proc_show, nullptr);
}

// The first byte chooses the policy, "0" to "5"; anything else is ignored.
static ssize_t alignment_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos)
{
    char mode;

    if (count > 0) {
        if (get_user(mode, buffer))
            return -EFAULT;
        if (mode >= '0' && mode <= '5')
            ai_usermode = safe_usermode(mode - '0', true);
    }
    return count;
}

static const struct proc_ops alignment_proc_ops = {
    .proc_open = alignment_proc_open,
    .proc_read = seq_read,
    .proc_write = alignment_proc_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static int __init alignment_init(void)
{
    struct proc_dir_entry *cpu = proc_mkdir("cpu", nullptr);
    if (!cpu || !proc_create("alignment", 0644, cpu, &alignment_proc_ops))
        return -ENOMEM;

    if (cpu_is_v6_unaligned()) {
        cr_alignment &= ~CR_A;
        __asm__ __volatile__("mcr p15, 0, %0, c1, c0, 0\n\tisb" : : "r"(read_sctlr() & ~CR_A) : "memory");
        ai_usermode = safe_usermode(ai_usermode, false);
    }
    cr_no_alignment = read_sctlr() & ~CR_A;
    hook_fault_code(1, do_alignment, SIGBUS, BUS_ADRALN, "alignment exception");
    // Before ARMv7 the status 0x03 also reports an alignment fault.
    if (cpu_architecture() < CPU_ARCH_ARMv7)
        hook_fault_code(3, do_alignment, SIGBUS, BUS_ADRALN, "alignment exception");
    return 0;
}
fs_initcall(alignment_init);
