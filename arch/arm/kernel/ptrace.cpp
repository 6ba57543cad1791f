// The ARM side of ptrace: the register sets a debugger reads and writes
// (general, legacy FPA, VFP), the user area of the peek/poke-user
// requests, the ARM requests, and the register-name table of probes.
// Hardware breakpoint and watchpoint requests need the breakpoint engine,
// which this kernel does not have: they answer -EIO.
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/mm.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/errno.h>
#include <norix/ptrace.h>
#include <norix/regset.h>
#include <norix/elf.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <asm/vfp.h>

#define PTRACE_GETREGS 12
#define PTRACE_SETREGS 13
#define PTRACE_GETFPREGS 14
#define PTRACE_SETFPREGS 15
#define PTRACE_GET_THREAD_AREA 22
#define PTRACE_SET_SYSCALL 23
#define PTRACE_GETVFPREGS 27
#define PTRACE_SETVFPREGS 28
#define PTRACE_GETHBPREGS 29
#define PTRACE_SETHBPREGS 30

// The legacy user-area record; only the frame and three address-space
// words in it mean anything.
static constexpr unsigned long USER_AREA_SIZE = 0x128;
static constexpr unsigned long USER_TEXT_START = 0x10000;
static constexpr unsigned long USER_DATA_START = 0x10004;
static constexpr unsigned long USER_TEXT_END = 0x10008;

static constexpr unsigned int GPR_SIZE = sizeof(struct pt_regs); // 72
static constexpr unsigned int FPA_SIZE = 29 * 4;                 // 116
static constexpr unsigned int FPA_SET_SIZE = 140;                // what the set request reads
static constexpr unsigned int VFP_SET_SIZE = 65 * 4;             // d0-d31 and FPSCR
static_assert(GPR_SIZE == 72);

struct pt_regs_offset {
    const char *name;
    int offset;
};

#define REG_OFFSET_NAME(r) { #r, (int)__builtin_offsetof(struct pt_regs, ARM_##r) }

static const struct pt_regs_offset regoffset_table[] = {
    REG_OFFSET_NAME(r0), REG_OFFSET_NAME(r1),  REG_OFFSET_NAME(r2), REG_OFFSET_NAME(r3), REG_OFFSET_NAME(r4),
    REG_OFFSET_NAME(r5), REG_OFFSET_NAME(r6),  REG_OFFSET_NAME(r7), REG_OFFSET_NAME(r8), REG_OFFSET_NAME(r9),
    REG_OFFSET_NAME(r10), REG_OFFSET_NAME(fp), REG_OFFSET_NAME(ip), REG_OFFSET_NAME(sp), REG_OFFSET_NAME(lr),
    REG_OFFSET_NAME(pc), REG_OFFSET_NAME(cpsr), REG_OFFSET_NAME(ORIG_r0), { nullptr, 0 },
};

int regs_query_register_offset(const char *name)
{
    for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
        if (!strcmp(roff->name, name))
            return roff->offset;
    return -EINVAL;
}

const char *regs_query_register_name(unsigned int offset)
{
    for (const struct pt_regs_offset *roff = regoffset_table; roff->name; roff++)
        if (roff->offset == (int)offset)
            return roff->name;
    return nullptr;
}

bool regs_within_kernel_stack(struct pt_regs *regs, unsigned long addr)
{
    return (addr & ~(THREAD_SIZE - 1)) == (regs->ARM_sp & ~(THREAD_SIZE - 1));
}

unsigned long regs_get_kernel_stack_nth(struct pt_regs *regs, unsigned int n)
{
    auto *addr = (unsigned long *)regs->ARM_sp + n;
    return regs_within_kernel_stack(regs, (unsigned long)addr) ? *addr : 0;
}

void ptrace_disable(struct task_struct *child) {}

// A new thread's copied slots belong to its parent: forget them.
void clear_ptrace_hw_breakpoint(struct task_struct *tsk) { memset(&tsk->thread.debug, 0, sizeof(tsk->thread.debug)); }

// No breakpoint event can be registered here, so none is released.
void flush_ptrace_hw_breakpoint(struct task_struct *tsk) { clear_ptrace_hw_breakpoint(tsk); }

// ---- Register sets ----

// Bytes [pos, pos + count) of the general set from a kernel or a user
// buffer; the whole frame is checked before any of it is written.
static int gpr_set(struct task_struct *target, unsigned int pos, unsigned int count, const void *kbuf,
                   const void *ubuf)
{
    if (pos > GPR_SIZE || count > GPR_SIZE - pos)
        return -EINVAL;
    struct pt_regs newregs = *task_pt_regs(target);
    if (kbuf)
        memcpy((char *)&newregs + pos, kbuf, count);
    else if (copy_from_user((char *)&newregs + pos, ubuf, count))
        return -EFAULT;
    if (!valid_user_regs(&newregs))
        return -EINVAL;
    *task_pt_regs(target) = newregs;
    return 0;
}

static int fpa_set(struct task_struct *target, const void *ubuf)
{
    u8 fpa[FPA_SIZE];
    if (copy_from_user(fpa, ubuf, sizeof(fpa)))
        return -EFAULT;
    memcpy(&target->thread_info.fpstate, fpa, sizeof(fpa));
    return 0;
}

static void vfp_get(struct task_struct *target, struct user_vfp *out)
{
    struct thread_info *thread = &target->thread_info;
    vfp_sync_hwstate(thread);
    memcpy(out->fpregs, thread->vfpstate.hard.fpregs, sizeof(out->fpregs));
    out->fpscr = thread->vfpstate.hard.fpscr;
}

static int vfp_set(struct task_struct *target, unsigned int pos, unsigned int count, const void *kbuf,
                   const void *ubuf)
{
    struct thread_info *thread = &target->thread_info;
    if (pos > VFP_SET_SIZE || count > VFP_SET_SIZE - pos)
        return -EINVAL;
    vfp_sync_hwstate(thread);
    struct user_vfp uvfp;
    memcpy(uvfp.fpregs, thread->vfpstate.hard.fpregs, sizeof(uvfp.fpregs));
    uvfp.fpscr = thread->vfpstate.hard.fpscr;
    if (kbuf)
        memcpy((char *)&uvfp + pos, kbuf, count);
    else if (copy_from_user((char *)&uvfp + pos, ubuf, count))
        return -EFAULT;
    memcpy(thread->vfpstate.hard.fpregs, uvfp.fpregs, sizeof(uvfp.fpregs));
    thread->vfpstate.hard.fpscr = uvfp.fpscr;
    vfp_flush_hwstate(thread);
    return 0;
}

// The three sets as a view: also the notes of a core dump.
enum { REGSET_GPR, REGSET_FPR, REGSET_VFP };

#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_ARM_VFP 0x400

static int gpr_regset_get(struct task_struct *target, const struct user_regset *, struct membuf to)
{
    return membuf_write(&to, task_pt_regs(target), GPR_SIZE);
}

static int gpr_regset_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                          const void *kbuf, const void *ubuf)
{
    return gpr_set(target, pos, count, kbuf, ubuf);
}

static int fpa_regset_get(struct task_struct *target, const struct user_regset *, struct membuf to)
{
    return membuf_write(&to, &target->thread_info.fpstate, FPA_SIZE);
}

static int fpa_regset_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                          const void *kbuf, const void *ubuf)
{
    if (pos > FPA_SIZE || count > FPA_SIZE - pos)
        return -EINVAL;
    char *dst = (char *)&target->thread_info.fpstate + pos;
    if (kbuf)
        memcpy(dst, kbuf, count);
    else if (copy_from_user(dst, ubuf, count))
        return -EFAULT;
    return 0;
}

static int vfp_regset_get(struct task_struct *target, const struct user_regset *, struct membuf to)
{
    struct user_vfp uvfp;
    vfp_get(target, &uvfp);
    return membuf_write(&to, &uvfp, VFP_SET_SIZE);
}

static int vfp_regset_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                          const void *kbuf, const void *ubuf)
{
    return vfp_set(target, pos, count, kbuf, ubuf);
}

static const struct user_regset arm_regsets[] = {
    [REGSET_GPR] = {.regset_get = gpr_regset_get, .set = gpr_regset_set, .n = GPR_SIZE / 4, .size = 4, .align = 4,
                    .core_note_type = NT_PRSTATUS},
    [REGSET_FPR] = {.regset_get = fpa_regset_get, .set = fpa_regset_set, .n = FPA_SIZE / 4, .size = 4, .align = 4,
                    .core_note_type = NT_PRFPREG},
    [REGSET_VFP] = {.regset_get = vfp_regset_get, .set = vfp_regset_set, .n = VFP_SET_SIZE / 4, .size = 4,
                    .align = 4, .core_note_type = NT_ARM_VFP},
};

static const struct user_regset_view user_arm_view = {
    .name = "arm", .regsets = arm_regsets, .n = 3, .e_flags = 0, .e_machine = EM_ARM, .ei_osabi = 0,
};

const struct user_regset_view *task_user_regset_view(struct task_struct *) { return &user_arm_view; }

// ---- The user area ----

static int ptrace_read_user(struct task_struct *tsk, unsigned long off, unsigned long *ret)
{
    if (off & 3)
        return -EIO;
    unsigned long tmp = 0;
    struct mm_struct *mm = tsk->mm;
    if (off == USER_TEXT_START)
        tmp = mm ? mm->start_code : 0;
    else if (off == USER_DATA_START)
        tmp = mm ? mm->start_data : 0;
    else if (off == USER_TEXT_END)
        tmp = mm ? mm->end_code : 0;
    else if (off < GPR_SIZE)
        tmp = task_pt_regs(tsk)->uregs[off >> 2];
    else if (off >= USER_AREA_SIZE)
        return -EIO;
    return put_user(tmp, (unsigned long *)ret);
}

static int ptrace_write_user(struct task_struct *tsk, unsigned long off, unsigned long val)
{
    if ((off & 3) || off >= USER_AREA_SIZE)
        return -EIO;
    if (off >= GPR_SIZE)
        return 0;
    return gpr_set(tsk, (unsigned int)off, sizeof(val), &val, nullptr);
}

// The debugger's buffer must lie in user space as a whole.
static bool user_buffer_ok(unsigned long data, unsigned long size) { return access_ok((void *)data, size); }

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    switch (request) {
    case PTRACE_PEEKUSR:
        return ptrace_read_user(child, addr, (unsigned long *)data);
    case PTRACE_POKEUSR:
        return ptrace_write_user(child, addr, data);
    case PTRACE_GETREGS:
        return copy_to_user((void *)data, task_pt_regs(child), GPR_SIZE) ? -EFAULT : 0;
    case PTRACE_SETREGS:
        if (!user_buffer_ok(data, GPR_SIZE))
            return -EFAULT;
        return gpr_set(child, 0, GPR_SIZE, nullptr, (const void *)data);
    case PTRACE_GETFPREGS:
        return copy_to_user((void *)data, &child->thread_info.fpstate, FPA_SIZE) ? -EFAULT : 0;
    case PTRACE_SETFPREGS:
        if (!user_buffer_ok(data, FPA_SET_SIZE))
            return -EFAULT;
        return fpa_set(child, (const void *)data);
    case PTRACE_GET_THREAD_AREA:
        return put_user(child->thread_info.tp_value[0], (unsigned long *)data);
    case PTRACE_SET_SYSCALL:
        child->thread_info.abi_syscall = (long)data == -1 ? (u32)-1 : (u32)(data & 0xfffff);
        return 0;
    case PTRACE_GETVFPREGS: {
        struct user_vfp uvfp;
        vfp_get(child, &uvfp);
        return copy_to_user((void *)data, &uvfp, VFP_SET_SIZE) ? -EFAULT : 0;
    }
    case PTRACE_SETVFPREGS:
        if (!user_buffer_ok(data, VFP_SET_SIZE))
            return -EFAULT;
        return vfp_set(child, 0, VFP_SET_SIZE, nullptr, (const void *)data);
    case PTRACE_GETHBPREGS:
    case PTRACE_SETHBPREGS:
        return -EIO;
    default:
        return ptrace_request(child, request, addr, data);
    }
}
