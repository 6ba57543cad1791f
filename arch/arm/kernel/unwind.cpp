// Stack unwinding with the ARM exception-handling tables. Kernel code is
// compiled without a frame-pointer chain the unwinder could trust, so each
// step finds the function's index entry, interprets its unwind opcodes (how
// to undo the prologue) on a virtual register set and so recovers the
// caller's registers.
//
// Stack words are 32 bits; the virtual registers are unsigned long so that
// the same code runs over host memory in the host tests.
#include <asm/unwind.h>
#include <asm/stacktrace.h>
#include <asm/ptrace.h>
#include <norix/kernel.h>
#include <norix/sched.h>
#include <norix/slab.h>
#include <norix/spinlock.h>

// The personality routines the compiler names; unwinding never calls them.
extern "C" {
void __aeabi_unwind_cpp_pr0(void) {}
void __aeabi_unwind_cpp_pr1(void) {}
void __aeabi_unwind_cpp_pr2(void) {}
}

// The one place where SP moves to another stack (entry code).
extern "C" void call_with_stack(void (*fn)(void *), void *arg, void *sp) __attribute__((weak));

enum regs { FP = 11, SP = 13, LR = 14, PC = 15 };

struct unwind_ctrl_block {
    unsigned long vrs[16];
    const u32 *insn;
    unsigned long sp_high;
    unsigned long lr_addr;
    int check_each_pop;
    int entries;  // words of opcodes left
    int byte;     // next byte of the current word, 3 = most significant
};

static const struct unwind_idx *__origin_unwind_idx;
static DEFINE_RAW_SPINLOCK(unwind_lock);
static LIST_HEAD(unwind_tables);

// A prel31 value: a 31-bit signed offset from the word holding it.
static unsigned long prel31_to_addr(const u32 *ptr)
{
    long offset = (((long)*ptr) << (8 * sizeof(long) - 31)) >> (8 * sizeof(long) - 31);
    return (unsigned long)ptr + offset;
}

static const struct unwind_idx *search_index(unsigned long addr, const struct unwind_idx *start,
                                             const struct unwind_idx *origin, const struct unwind_idx *stop)
{
    // Offsets are 31-bit values in 32-bit words: the arithmetic is 32-bit.
    u32 addr_prel31;

    // Functions below the index have backward offsets, those above it
    // forward ones: search only the half that can hold addr.
    if (addr < (unsigned long)start)
        stop = origin;
    else
        start = origin;

    addr_prel31 = (u32)(addr - (unsigned long)start) & 0x7fffffff;

    while (start < stop - 1) {
        const struct unwind_idx *mid = start + ((stop - start) >> 1);
        u32 dist = (u32)((unsigned long)mid - (unsigned long)start);
        if (addr_prel31 - dist < mid->addr_offset) {
            stop = mid;
        } else {
            addr_prel31 -= dist;
            start = mid;
        }
    }

    if (likely(start->addr_offset <= addr_prel31))
        return start;
    pr_warn("unwind: Unknown symbol address %08lx\n", addr);
    return nullptr;
}

static const struct unwind_idx *unwind_find_origin(const struct unwind_idx *start, const struct unwind_idx *stop)
{
    while (start < stop) {
        const struct unwind_idx *mid = start + ((stop - start) >> 1);
        if (mid->addr_offset >= 0x40000000)
            start = mid + 1;  // a backward offset
        else
            stop = mid;
    }
    return stop;
}

const struct unwind_idx *unwind_find_idx(unsigned long addr)
{
    const struct unwind_idx *idx = nullptr;

    if (kernel_text_address(addr)) {
        if (unlikely(!__origin_unwind_idx))
            __origin_unwind_idx = unwind_find_origin(__start_unwind_idx, __stop_unwind_idx);
        return search_index(addr, __start_unwind_idx, __origin_unwind_idx, __stop_unwind_idx);
    }

    guard<raw_spinlock_irqsave> g(&unwind_lock);
    struct unwind_table *table;
    list_for_each_entry(table, &unwind_tables, list) {
        if (addr >= table->begin_addr && addr < table->end_addr) {
            idx = search_index(addr, table->start, table->origin, table->stop);
            // The next lookup is most likely for the same module.
            list_move(&table->list, &unwind_tables);
            break;
        }
    }
    return idx;
}

static unsigned long unwind_get_byte(struct unwind_ctrl_block *ctrl)
{
    unsigned long ret;

    if (ctrl->entries <= 0) {
        pr_warn("unwind: Corrupt unwind table\n");
        return 0;
    }
    ret = (*ctrl->insn >> (ctrl->byte * 8)) & 0xff;
    if (ctrl->byte == 0) {
        ctrl->insn++;
        ctrl->entries--;
        ctrl->byte = 3;
    } else {
        ctrl->byte--;
    }
    return ret;
}

static int unwind_pop_register(struct unwind_ctrl_block *ctrl, unsigned long *vsp, int reg)
{
    if (unlikely(ctrl->check_each_pop) && *vsp >= ctrl->sp_high)
        return URC_FAILURE;
    ctrl->vrs[reg] = *(const u32 *)*vsp;
    if (reg == 14)
        ctrl->lr_addr = *vsp;
    *vsp += 4;
    return URC_OK;
}

// Pops r4..r15 under a 12-bit mask, lowest register first.
static int unwind_exec_pop_subset_r4_to_r13(struct unwind_ctrl_block *ctrl, unsigned long mask)
{
    unsigned long vsp = ctrl->vrs[SP];
    bool load_sp = mask & (1 << (13 - 4));

    for (int reg = 4; mask; reg++, mask >>= 1) {
        if (mask & 1)
            if (unwind_pop_register(ctrl, &vsp, reg))
                return URC_FAILURE;
    }
    if (!load_sp)
        ctrl->vrs[SP] = vsp;
    return URC_OK;
}

static int unwind_exec_pop_r4_to_rN(struct unwind_ctrl_block *ctrl, unsigned long insn)
{
    unsigned long vsp = ctrl->vrs[SP];

    for (int reg = 4; reg <= 4 + (int)(insn & 7); reg++)
        if (unwind_pop_register(ctrl, &vsp, reg))
            return URC_FAILURE;
    if (insn & 0x8)
        if (unwind_pop_register(ctrl, &vsp, 14))
            return URC_FAILURE;
    ctrl->vrs[SP] = vsp;
    return URC_OK;
}

static int unwind_exec_pop_subset_r0_to_r3(struct unwind_ctrl_block *ctrl, unsigned long mask)
{
    unsigned long vsp = ctrl->vrs[SP];

    for (int reg = 0; mask; reg++, mask >>= 1) {
        if (mask & 1)
            if (unwind_pop_register(ctrl, &vsp, reg))
                return URC_FAILURE;
    }
    ctrl->vrs[SP] = vsp;
    return URC_OK;
}

static unsigned long unwind_decode_uleb128(struct unwind_ctrl_block *ctrl)
{
    unsigned long bytes = 0, insn, result = 0;

    // At most four bytes of seven bits each: enough for any stack.
    do {
        insn = unwind_get_byte(ctrl);
        result |= (insn & 0x7f) << (bytes * 7);
        bytes++;
    } while (!!(insn & 0x80) && (bytes != sizeof(result)) && bytes < 4);
    return result;
}

static int unwind_exec_insn(struct unwind_ctrl_block *ctrl)
{
    unsigned long insn = unwind_get_byte(ctrl);
    int ret = URC_OK;

    if ((insn & 0xc0) == 0x00) {
        ctrl->vrs[SP] += ((insn & 0x3f) << 2) + 4;
    } else if ((insn & 0xc0) == 0x40) {
        ctrl->vrs[SP] -= ((insn & 0x3f) << 2) + 4;
    } else if ((insn & 0xf0) == 0x80) {
        insn = (insn << 8) | unwind_get_byte(ctrl);
        unsigned long mask = insn & 0x0fff;
        if (mask == 0) {
            pr_warn("unwind: 'Refuse to unwind' instruction %04lx\n", insn);
            return URC_FAILURE;
        }
        ret = unwind_exec_pop_subset_r4_to_r13(ctrl, mask);
    } else if ((insn & 0xf0) == 0x90 && (insn & 0x0d) != 0x0d) {
        ctrl->vrs[SP] = ctrl->vrs[insn & 0x0f];
    } else if ((insn & 0xf0) == 0xa0) {
        ret = unwind_exec_pop_r4_to_rN(ctrl, insn);
    } else if (insn == 0xb0) {
        if (ctrl->vrs[PC] == 0)
            ctrl->vrs[PC] = ctrl->vrs[LR];
        ctrl->entries = 0;
    } else if (insn == 0xb1) {
        unsigned long mask = unwind_get_byte(ctrl);
        if (mask == 0 || mask & 0xf0) {
            pr_warn("unwind: Spare encoding %04lx\n", (insn << 8) | mask);
            return URC_FAILURE;
        }
        ret = unwind_exec_pop_subset_r0_to_r3(ctrl, mask);
    } else if (insn == 0xb2) {
        unsigned long uleb128 = unwind_decode_uleb128(ctrl);
        ctrl->vrs[SP] += 0x204 + (uleb128 << 2);
    } else {
        pr_warn("unwind: Unhandled instruction %02lx\n", insn);
        return URC_FAILURE;
    }
    return ret;
}

int unwind_frame(struct stackframe *frame)
{
    const struct unwind_idx *idx;
    struct unwind_ctrl_block ctrl;
    unsigned long sp_low;

    // Stacks are 8 KiB inside a 16 KiB-aligned slot: the frame's stack ends
    // at the next 16 KiB boundary minus 8 KiB above sp.
    sp_low = frame->sp;
    ctrl.sp_high = round_up(sp_low - THREAD_SIZE, 2 * THREAD_SIZE) + THREAD_SIZE;

    idx = unwind_find_idx(frame->pc);
    if (!idx) {
        if (frame->pc && kernel_text_address(frame->pc))
            pr_warn("unwind: Index not found %08lx\n", frame->pc);
        return URC_FAILURE;
    }

    ctrl.vrs[FP] = frame->fp;
    ctrl.vrs[SP] = frame->sp;
    ctrl.vrs[LR] = frame->lr;
    ctrl.vrs[PC] = 0;
    ctrl.lr_addr = 0;

    if (idx->insn == 1)
        return URC_FAILURE;  // the function cannot be unwound

    unsigned long func = prel31_to_addr(&idx->addr_offset);
    if (frame->pc == func) {
        // The function has not built its frame yet: the caller is in lr.
        if (frame->pc == frame->lr)
            return URC_FAILURE;
        frame->pc = frame->lr;
        return URC_OK;
    }

    if ((idx->insn & 0x80000000) == 0) {
        ctrl.insn = (const u32 *)prel31_to_addr(&idx->insn);
    } else if ((idx->insn & 0xff000000) == 0x80000000) {
        ctrl.insn = &idx->insn;
    } else {
        pr_warn("unwind: Unsupported personality routine %08lx in the index at %p\n", (unsigned long)idx->insn,
                idx);
        return URC_FAILURE;
    }

    if ((*ctrl.insn & 0xff000000) == 0x80000000) {
        ctrl.byte = 2;
        ctrl.entries = 1;
    } else if ((*ctrl.insn & 0xff000000) == 0x81000000) {
        ctrl.byte = 1;
        ctrl.entries = 1 + ((*ctrl.insn & 0x00ff0000) >> 16);
    } else {
        pr_warn("unwind: Unsupported personality routine %08lx at %p\n", (unsigned long)*ctrl.insn, ctrl.insn);
        return URC_FAILURE;
    }

    ctrl.check_each_pop = 0;
    if (call_with_stack && func == (unsigned long)call_with_stack) {
        // It switched SP to another stack; its frame pointer holds the old
        // one.
        sp_low = frame->fp;
        ctrl.sp_high = ALIGN(frame->fp, THREAD_SIZE);
    }

    while (ctrl.entries > 0) {
        if (ctrl.sp_high - ctrl.vrs[SP] < sizeof(ctrl.vrs))
            ctrl.check_each_pop = 1;
        int urc = unwind_exec_insn(&ctrl);
        if (urc < 0)
            return urc;
        if (ctrl.vrs[SP] < sp_low || ctrl.vrs[SP] > ctrl.sp_high)
            return URC_FAILURE;
    }

    if (ctrl.vrs[PC] == 0)
        ctrl.vrs[PC] = ctrl.vrs[LR];

    // A step that changes nothing would loop for ever.
    if (frame->pc == ctrl.vrs[PC] && frame->sp == ctrl.vrs[SP])
        return URC_FAILURE;

    frame->fp = ctrl.vrs[FP];
    frame->sp = ctrl.vrs[SP];
    frame->lr = ctrl.vrs[LR];
    frame->pc = ctrl.vrs[PC];
    frame->lr_addr = ctrl.lr_addr;
    return URC_OK;
}

void arm_get_current_stackframe(struct pt_regs *regs, struct stackframe *frame)
{
    frame->fp = frame_pointer(regs);
    frame->sp = regs->ARM_sp;
    frame->lr = regs->ARM_lr;
    frame->pc = regs->ARM_pc;
    frame->lr_addr = 0;
    frame->kr_cur = 0;
}

#ifdef __NORIX_HOST__
#define current_stack_pointer ((unsigned long)__builtin_frame_address(0))
#else
#define current_stack_pointer                                   \
    ({                                                          \
        unsigned long __sp;                                     \
        __asm__ __volatile__("mov %0, sp" : "=r"(__sp));        \
        __sp;                                                   \
    })
#endif

noinline void unwind_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl)
{
    struct stackframe frame = {};

    if (!tsk)
        tsk = current;

    if (regs) {
        arm_get_current_stackframe(regs, &frame);
        // A pc outside the kernel text (a bad jump) cannot be unwound; the
        // caller that jumped there is in lr.
        if (!kernel_text_address(regs->ARM_pc))
            frame.pc = regs->ARM_lr;
    } else if (tsk == current) {
        frame.fp = (unsigned long)__builtin_frame_address(0);
        frame.sp = current_stack_pointer;
        frame.lr = (unsigned long)__builtin_return_address(0);
    here:
        frame.pc = (unsigned long)&&here;
    } else {
        // A task off its CPU resumes where its switch saved fp, sp and pc.
        const struct cpu_context_save *ctx = &tsk->thread_info.cpu_context;
        frame.fp = ctx->fp;
        frame.sp = ctx->sp;
        frame.lr = 0;
        frame.pc = ctx->pc;
    }
    frame.tsk = tsk;

    while (1) {
        unsigned long where = frame.pc;
        if (unwind_frame(&frame) < 0)
            break;
        dump_backtrace_entry(where, frame.pc, frame.sp - 4, loglvl);
    }
}

struct unwind_table *unwind_table_add(unsigned long start, unsigned long size, unsigned long text_addr,
                                      unsigned long text_size)
{
    auto *tab = static_cast<struct unwind_table *>(kmalloc(sizeof(struct unwind_table), GFP_KERNEL));
    if (!tab)
        return tab;

    tab->start = (const struct unwind_idx *)start;
    tab->stop = (const struct unwind_idx *)(start + size);
    tab->origin = unwind_find_origin(tab->start, tab->stop);
    tab->begin_addr = text_addr;
    tab->end_addr = text_addr + text_size;

    guard<raw_spinlock_irqsave> g(&unwind_lock);
    list_add_tail(&tab->list, &unwind_tables);
    return tab;
}

void unwind_table_del(struct unwind_table *tab)
{
    if (!tab)
        return;
    {
        guard<raw_spinlock_irqsave> g(&unwind_lock);
        list_del(&tab->list);
    }
    kfree(tab);
}
