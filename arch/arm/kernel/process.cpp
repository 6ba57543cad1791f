// Thread set-up for the task switch, the thread notifier events and the
// register dump of oopses.
#include <asm/traps_entry.h>
#include <asm/ptrace.h>
#include <asm/cputype.h>
#include <asm/proc-fns.h>
#include <norix/sched/task.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/sprintf.h>
#include <norix/irqflags.h>
#include <asm/thread_notify.h>

// Thread events go to the per-thread hardware users (VFP, ThumbEE).
ATOMIC_NOTIFIER_HEAD(thread_notify_head);
// The oops path's backtrace and the allocator's account of an address.
void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);
void mem_dump_obj(void *object);
void dump_stack_print_info(const char *log_lvl);

static void thread_notify(unsigned long event, struct thread_info *ti)
{
    atomic_notifier_call_chain(&thread_notify_head, event, ti);
}

// Called by __switch_to with the next thread, IRQs off.
extern "C" void thread_notify_switch(struct thread_info *next) { thread_notify(THREAD_NOTIFY_SWITCH, next); }

static constexpr const char *processor_modes[32] = {
    "USER_26", "FIQ_26", "IRQ_26", "SVC_26", "UK4_26", "UK5_26", "UK6_26", "UK7_26",
    "UK8_26", "UK9_26", "UK10_26", "UK11_26", "UK12_26", "UK13_26", "UK14_26", "UK15_26",
    "USER_32", "FIQ_32", "IRQ_32", "SVC_32", "UK4_32", "UK5_32", "MON_32", "ABT_32",
    "UK8_32", "UK9_32", "HYP_32", "UND_32", "UK12_32", "UK13_32", "UK14_32", "SYS_32",
};

static constexpr const char *isa_modes[4] = { "ARM", "Thumb", "Jazelle", "ThumbEE" };

static u32 read_ttbr0(void)
{
    u32 v;
    __asm__("mrc p15, 0, %0, c2, c0, 0" : "=r"(v));
    return v;
}

void __show_regs(struct pt_regs *regs)
{
    unsigned long flags = regs->ARM_cpsr;
    // User entries do not save the DACR: user mode always runs with 0x55.
    unsigned int domain = user_mode(regs) ? 0x55 : to_svc_pt_regs(regs)->dacr;

    dump_stack_print_info(KERN_DEFAULT);
    printk("PC is at %pS\n", (void *)instruction_pointer(regs));
    printk("LR is at %pS\n", (void *)regs->ARM_lr);
    printk("pc : [<%08lx>]    lr : [<%08lx>]    psr: %08lx\n", regs->ARM_pc, regs->ARM_lr, regs->ARM_cpsr);
    printk("sp : %08lx  ip : %08lx  fp : %08lx\n", regs->ARM_sp, regs->ARM_ip, regs->ARM_fp);
    printk("r10: %08lx  r9 : %08lx  r8 : %08lx\n", regs->ARM_r10, regs->ARM_r9, regs->ARM_r8);
    printk("r7 : %08lx  r6 : %08lx  r5 : %08lx  r4 : %08lx\n", regs->ARM_r7, regs->ARM_r6, regs->ARM_r5,
           regs->ARM_r4);
    printk("r3 : %08lx  r2 : %08lx  r1 : %08lx  r0 : %08lx\n", regs->ARM_r3, regs->ARM_r2, regs->ARM_r1,
           regs->ARM_r0);

    char buf[5];
    buf[0] = (flags & PSR_N_BIT) ? 'N' : 'n';
    buf[1] = (flags & PSR_Z_BIT) ? 'Z' : 'z';
    buf[2] = (flags & PSR_C_BIT) ? 'C' : 'c';
    buf[3] = (flags & PSR_V_BIT) ? 'V' : 'v';
    buf[4] = '\0';
    unsigned int isa = ((flags & PSR_J_BIT) ? 2 : 0) | ((flags & PSR_T_BIT) ? 1 : 0);
    printk("Flags: %s  IRQs o%s  FIQs o%s  Mode %s  ISA %s  Segment %s\n", buf,
           (flags & PSR_I_BIT) ? "ff" : "n", (flags & PSR_F_BIT) ? "ff" : "n", processor_modes[flags & MODE_MASK],
           isa_modes[isa], (domain & 0xc) ? "user" : "none");
    char table[48];
    snprintf(table, sizeof(table), "  Table: %08x  DAC: %08x", read_ttbr0(), domain);
    printk("Control: %08x%s\n", read_sctlr(), table);
}

void show_regs(struct pt_regs *regs)
{
    __show_regs(regs);
    dump_backtrace(regs, nullptr, KERN_DEFAULT);
}

void __show_regs_alloc_free(struct pt_regs *regs)
{
    for (int i = 0; i < 13; i++) {
        pr_alert("Register r%d information:", i);
        mem_dump_obj((void *)regs->uregs[i]);
    }
}

static u32 read_tpidrurw(void)
{
    u32 v;
    __asm__("mrc p15, 0, %0, c13, c0, 2" : "=r"(v));
    return v;
}

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
    struct thread_info *thread = &p->thread_info;
    struct pt_regs *childregs = task_pt_regs(p);

    memset(&thread->cpu_context, 0, sizeof(thread->cpu_context));
    if (likely(!args->fn)) {
        *childregs = *task_pt_regs(current);
        childregs->ARM_r0 = 0;
        if (args->stack)
            childregs->ARM_sp = args->stack;
    } else {
        memset(childregs, 0, sizeof(*childregs));
        thread->cpu_context.r4 = (u32)(unsigned long)args->fn_arg;
        thread->cpu_context.r5 = (u32)(unsigned long)args->fn;
        childregs->ARM_cpsr = SVC_MODE;
    }
    thread->cpu_context.pc = (u32)(unsigned long)ret_from_fork;
    thread->cpu_context.sp = (u32)(unsigned long)childregs;

    // No ptrace breakpoint carries over into the child.
    memset(&p->thread.debug, 0, sizeof(p->thread.debug));

    if (args->flags & CLONE_SETTLS)
        thread->tp_value[0] = args->tls;
    thread->tp_value[1] = read_tpidrurw();

    thread_notify(THREAD_NOTIFY_COPY, thread);
    return 0;
}

void flush_thread(void)
{
    struct task_struct *tsk = current;
    struct thread_info *thread = &tsk->thread_info;

    memset(&tsk->thread.debug, 0, sizeof(tsk->thread.debug));
    memset(&thread->fpstate, 0, sizeof(thread->fpstate));
    thread->tp_value[0] = 0;
    __asm__ __volatile__("mcr p15, 0, %0, c13, c0, 2" : : "r"(0));
    thread_notify(THREAD_NOTIFY_FLUSH, thread);
}

void exit_thread(struct task_struct *tsk) { thread_notify(THREAD_NOTIFY_EXIT, &tsk->thread_info); }

void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp)
{
    memset(regs->uregs, 0, sizeof(regs->uregs));
    // Every native personality has the 32-bit address limit.
    regs->ARM_cpsr = USR_MODE;
    if ((pc & 1) /* Thumb entry; every core here has Thumb */)
        regs->ARM_cpsr |= PSR_T_BIT;
    regs->ARM_pc = pc & ~1UL;
    regs->ARM_sp = sp;
}

void arch_cpu_idle(void)
{
    cpu_do_idle();
    local_irq_enable();
}

// ---- The signal-return page of each address space ----

#include <asm/elf.h>
#include <norix/mmap_lock.h>
#include <norix/random.h>
#include <norix/err.h>
#include <norix/errno.h>

static struct page *signal_page;

static int sigpage_mremap(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma)
{
    current->mm->context.sigpage = new_vma->vm_start;
    return 0;
}

static struct page *sigpage_pages[2];
static const struct vm_special_mapping sigpage_mapping = {
    .name = "[sigpage]",
    .pages = sigpage_pages,
    .fault = nullptr,
    .mremap = sigpage_mremap,
};

// The vDSO is not part of this kernel: only the signal page is mapped.
static constexpr unsigned long vdso_total_pages = 0;

// A page-aligned hint between the stack and the top of user space, so
// that the page does not sit at a predictable address.
static unsigned long sigpage_addr(const struct mm_struct *mm, unsigned int npages)
{
    unsigned long first = PAGE_ALIGN(mm->start_stack);
    unsigned long last = TASK_SIZE - ((unsigned long)npages << PAGE_SHIFT);
    if (first > last)
        return 0;
    if (first == last)
        return first;
    unsigned int slots = ((last - first) >> PAGE_SHIFT) + 1;
    return first + ((unsigned long)get_random_u32_below(slots) << PAGE_SHIFT);
}

int arch_setup_additional_pages(struct norix_binprm *bprm, int uses_interp)
{
    struct mm_struct *mm = current->mm;

    if (!READ_ONCE(signal_page)) {
        struct page *page = get_signal_page();
        if (!page)
            return -ENOMEM;
        // Two first programs may race here: one page wins, the other goes.
        if (cmpxchg(&signal_page, (struct page *)nullptr, page))
            __free_page(page);
        sigpage_pages[0] = signal_page;
    }
    unsigned int npages = 1 + vdso_total_pages;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    unsigned long hint = sigpage_addr(mm, npages);
    unsigned long addr = get_unmapped_area(nullptr, hint, (unsigned long)npages << PAGE_SHIFT, 0, 0);
    int ret = 0;
    if (IS_ERR_VALUE(addr)) {
        ret = (int)addr;
        goto out;
    }
    {
        struct vm_area_struct *vma = _install_special_mapping(
            mm, addr, PAGE_SIZE, VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &sigpage_mapping);
        if (IS_ERR(vma)) {
            ret = (int)PTR_ERR(vma);
            goto out;
        }
    }
    mm->context.sigpage = addr;
out:
    mmap_write_unlock(mm);
    return ret;
}
