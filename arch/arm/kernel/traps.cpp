// Exceptions nobody claims become signals (user mode) or oops reports
// (kernel mode): the undefined-instruction hooks, the die path with its
// register, stack, backtrace and code dumps, invalid modes and stack
// overflow, and small reports other code uses.
#include <norix/maccess.h>
#include <norix/uaccess.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/unwind.h>
#include <asm/memory.h>
#include <norix/bug.h>
#include <norix/context_tracking.h>
#include <norix/preempt.h>
#include <norix/hardirq.h>
#include <norix/init.h>
#include <norix/irqflags.h>
#include <norix/kallsyms.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/notifier.h>
#include <norix/panic.h>
#include <norix/percpu.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sections.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <norix/sprintf.h>
#include <norix/string.h>

#define SIGILL 4
#define SIGTRAP 5
#define SIGSEGV 11
#define ILL_ILLOPC 1
#define TRAP_BRKPT 1

// Services of other subsystems.
void print_modules(void);
[[noreturn]] void make_task_dead(int signr);
int force_sig_fault(int sig, int code, void *addr);

static const char *const handler[] = {"prefetch abort", "data abort", "address exception", "interrupt",
                                      "undefined instruction"};

#define VECTORS_HIGH 0xffff0000UL

bool in_gate_area_no_mm(unsigned long addr) { return addr >= VECTORS_HIGH && addr < VECTORS_HIGH + PAGE_SIZE; }

bool kernel_text_address(unsigned long addr)
{
    return (addr >= (unsigned long)_stext && addr < (unsigned long)_etext) ||
           (addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext);
}

// Stacks live in vmalloc space and a broken one may be unmapped: every word
// is read through the fault-tolerant copy.
static bool read_kernel_word(unsigned long addr, u32 *val)
{
    return !(addr & 3) && copy_from_kernel_nofault(val, (const void *)addr, sizeof(*val)) == 0;
}

// The exception entry and return code, whose callers' frames hold a
// register frame.
extern "C" char ret_fast_syscall[] __attribute__((weak));
extern "C" char __irqentry_text_end[] __attribute__((weak));

static bool in_entry_text(unsigned long addr)
{
    return ret_fast_syscall && __irqentry_text_end && addr >= (unsigned long)ret_fast_syscall &&
           addr < (unsigned long)__irqentry_text_end;
}

void dump_mem(const char *lvl, const char *str, unsigned long bottom, unsigned long top)
{
    printk("%s%s(0x%08lx to 0x%08lx)\n", lvl, str, bottom, top);

    for (unsigned long first = bottom & ~31UL; first < top; first += 32) {
        char str[sizeof(" 12345678") * 8 + 1];
        memset(str, ' ', sizeof(str));
        str[sizeof(str) - 1] = '\0';

        for (unsigned long p = first, i = 0; i < 8 && p < top; i++, p += 4) {
            if (p >= bottom && p < top) {
                u32 val;
                if (read_kernel_word(p, &val))
                    sprintf(str + i * 9, " %08lx", (unsigned long)val);
                else
                    sprintf(str + i * 9, " ????????");
            }
        }
        printk("%s%04lx:%s\n", lvl, first & 0xffff, str);
    }
}

static void dump_instr(const char *lvl, struct pt_regs *regs)
{
    unsigned long addr = instruction_pointer(regs);
    const int thumb = thumb_mode(regs);
    const int width = thumb ? 4 : 8;
    char str[sizeof("00000000 ") * 5 + 2 + 1], *p = str;

    // Four instructions before the PC, the PC's (and for Thumb the next).
    for (int i = -4; i < 1 + !!thumb; i++) {
        u32 val;
        bool ok;
        if (thumb) {
            unsigned long a = addr + i * 2;
            ok = read_kernel_word(a & ~3UL, &val);
            val = (a & 2) ? val >> 16 : val & 0xffff;
        } else {
            ok = read_kernel_word(addr + i * 4, &val);
        }
        if (ok) {
            p += sprintf(p, i == 0 ? "(%0*lx) " : "%0*lx ", width, (unsigned long)val);
        } else {
            p += sprintf(p, "bad PC value");
            break;
        }
    }
    printk("%sCode: %s\n", lvl, str);
}

void dump_backtrace_entry(unsigned long where, unsigned long from, unsigned long frame, const char *loglvl)
{
    unsigned long end = frame + 4 + sizeof(struct pt_regs);

    printk("%s %ps from %pS\n", loglvl, (void *)where, (void *)from);
    if (in_entry_text(from) && end <= ALIGN(frame, THREAD_SIZE))
        dump_mem(loglvl, "Exception stack", frame + 4, end);
}

void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl)
{
    unwind_backtrace(regs, tsk, loglvl);
}

void show_stack(struct task_struct *tsk, unsigned long *sp, const char *loglvl)
{
    dump_backtrace(nullptr, tsk, loglvl);
    barrier();
}

// The oops report proper; returns 1 when a die notifier stopped it.
static int __die(const char *str, int err, struct pt_regs *regs)
{
    struct task_struct *tsk = current;
    static int die_counter;

    pr_emerg("Internal error: %s: %x [#%d] PREEMPT SMP ARM\n", str, err, ++die_counter);

    // The trap number of the current thread is not kept yet.
    if (notify_die(DIE_OOPS, str, regs, err, 0, SIGSEGV) == NOTIFY_STOP)
        return 1;

    print_modules();
    __show_regs(regs);
    __show_regs_alloc_free(regs);
    pr_emerg("Process %.*s (pid: %d, stack limit = 0x%p)\n", TASK_COMM_LEN, tsk->comm, tsk->pid, end_of_stack(tsk));

    if (!user_mode(regs) || in_interrupt()) {
        dump_mem(KERN_EMERG, "Stack: ", regs->ARM_sp, ALIGN(regs->ARM_sp - THREAD_SIZE, 2 * THREAD_SIZE) + THREAD_SIZE);
        dump_backtrace(regs, tsk, KERN_EMERG);
        dump_instr(KERN_EMERG, regs);
    }
    return 0;
}

static arch_spinlock_t die_lock = __ARCH_SPIN_LOCK_UNLOCKED;
static int die_owner = -1;
static unsigned int die_nest_count;

static unsigned long oops_begin(void)
{
    unsigned long flags;

    oops_enter();
    local_irq_save(flags);
    int cpu = raw_smp_processor_id();
    if (!arch_spin_trylock(&die_lock)) {
        // An oops inside an oops on this CPU goes on without the lock.
        if (cpu != die_owner)
            arch_spin_lock(&die_lock);
    }
    die_nest_count++;
    die_owner = cpu;
    console_verbose();
    bust_spinlocks(1);
    return flags;
}

static void oops_end(unsigned long flags, struct pt_regs *regs, int signr)
{
    bust_spinlocks(0);
    die_owner = -1;
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    die_nest_count--;
    if (!die_nest_count)
        arch_spin_unlock(&die_lock);
    local_irq_restore(flags);
    oops_exit();

    if (in_interrupt())
        panic("Fatal exception in interrupt");
    if (panic_on_oops)
        panic("Fatal exception");
    if (signr)
        make_task_dead(signr);
}

void die(const char *str, struct pt_regs *regs, int err)
{
    enum bug_trap_type bug_type = BUG_TRAP_TYPE_NONE;
    unsigned long flags = oops_begin();
    int sig = SIGSEGV;

    if (!user_mode(regs))
        bug_type = report_bug(regs->ARM_pc, regs);
    if (bug_type != BUG_TRAP_TYPE_NONE)
        str = "Oops - BUG";

    if (__die(str, err, regs))
        sig = 0;

    oops_end(flags, regs, sig);
}

void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr, unsigned long err,
                    unsigned long trap)
{
    if (user_mode(regs)) {
        current->thread.error_code = err;
        current->thread.trap_no = trap;
        force_sig_fault(signo, si_code, addr);
    } else {
        die(str, regs, err);
    }
}

// Undefined-instruction hooks.

static LIST_HEAD(undef_hook);
static DEFINE_RAW_SPINLOCK(undef_lock);

void register_undef_hook(struct undef_hook *hook)
{
    guard<raw_spinlock_irqsave> g(&undef_lock);
    list_add(&hook->node, &undef_hook);
}

void unregister_undef_hook(struct undef_hook *hook)
{
    guard<raw_spinlock_irqsave> g(&undef_lock);
    list_del(&hook->node);
}

// Hooks are added at the head, so the last match in list order is the
// earliest-registered hook: it wins.
static int call_undef_hook(struct pt_regs *regs, unsigned int instr)
{
    struct undef_hook *hook;
    int (*fn)(struct pt_regs *regs, unsigned int instr) = nullptr;

    {
        guard<raw_spinlock_irqsave> g(&undef_lock);
        list_for_each_entry(hook, &undef_hook, node)
            if ((instr & hook->instr_mask) == hook->instr_val && (regs->ARM_cpsr & hook->cpsr_mask) == hook->cpsr_val)
                fn = hook->fn;
    }
    return fn ? fn(regs, instr) : 1;
}

// The instruction (or Thumb halfword) at a user address; false when it
// cannot be read.
static bool read_user_instr(unsigned long addr, unsigned int *instr, bool half)
{
    if (half) {
        u16 v;
        if (get_user(v, (const u16 *)addr))
            return false;
        *instr = v;
    } else {
        u32 v;
        if (get_user(v, (const u32 *)addr))
            return false;
        *instr = v;
    }
    return true;
}

extern "C" void do_undefinstr(struct pt_regs *regs)
{
    unsigned int instr = 0;
    unsigned long pc = instruction_pointer(regs);
    bool fetched = true;

    if (processor_mode(regs) == SVC_MODE) {
        u32 word;
        fetched = read_kernel_word(pc, &word);
        instr = word;
    } else if (thumb_mode(regs)) {
        unsigned int second;
        fetched = read_user_instr(pc, &instr, true);
        if (fetched && instr >= 0xe800) {
            fetched = read_user_instr(pc + 2, &second, true);
            instr = (instr << 16) | second;
        }
    } else {
        fetched = read_user_instr(pc, &instr, false);
    }

    if (fetched && call_undef_hook(regs, instr) == 0)
        return;

    arm_notify_die("Oops - undefined instruction", regs, SIGILL, ILL_ILLOPC, (void *)pc, 0, 6);
}

bool is_valid_bugaddr(unsigned long pc)
{
    u32 insn;
    if (!read_kernel_word(pc, &insn))
        return false;
    return insn == BUG_INSTR_VALUE;
}

// Software breakpoints of user debuggers.
static void ptrace_break(struct pt_regs *regs) { force_sig_fault(SIGTRAP, TRAP_BRKPT, (void *)instruction_pointer(regs)); }

static int break_trap(struct pt_regs *regs, unsigned int instr)
{
    ptrace_break(regs);
    return 0;
}

static struct undef_hook arm_break_hook = {
    .instr_mask = 0x0fffffff, .instr_val = 0x07f001f0, .cpsr_mask = PSR_T_BIT, .cpsr_val = 0, .fn = break_trap};
static struct undef_hook thumb_break_hook = {
    .instr_mask = 0xffffffff, .instr_val = 0xde01, .cpsr_mask = PSR_T_BIT, .cpsr_val = PSR_T_BIT, .fn = break_trap};
static struct undef_hook thumb2_break_hook = {.instr_mask = 0xffffffff,
                                              .instr_val = 0xf7f0a000,
                                              .cpsr_mask = PSR_T_BIT,
                                              .cpsr_val = PSR_T_BIT,
                                              .fn = break_trap};

static int __init ptrace_break_init(void)
{
    register_undef_hook(&arm_break_hook);
    register_undef_hook(&thumb_break_hook);
    register_undef_hook(&thumb2_break_hook);
    return 0;
}
core_initcall(ptrace_break_init);

// Invalid modes, FIQs and stack overflow.

extern "C" void bad_mode(struct pt_regs *regs, int reason)
{
    console_verbose();
    pr_crit("Bad mode in %s handler detected\n", handler[reason]);
    die("Oops - bad mode", regs, 0);
    local_irq_disable();
    panic("bad mode");
}

// No FIQ source is handled: the FIQ is entered and left as an NMI.
extern "C" void handle_fiq_as_nmi(struct pt_regs *regs)
{
    BUG_ON(nmi_count() == NMI_MASK);
    __preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
    ct_nmi_enter();
    ct_nmi_exit();
    BUG_ON(!nmi_count());
    __preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

// The stacks of the CPU (the exception entry code sets them up).
DECLARE_PER_CPU(unsigned long, irq_stack_ptr);
DECLARE_PER_CPU(unsigned long, overflow_stack_ptr);

extern "C" void handle_bad_stack(struct pt_regs *regs)
{
    unsigned long tsk_stk = (unsigned long)current->stack;
    unsigned long irq_stk = (unsigned long)__this_cpu_read(irq_stack_ptr);
    unsigned long ovf_stk = (unsigned long)__this_cpu_read(overflow_stack_ptr);

    console_verbose();
    pr_emerg("Insufficient stack space to handle exception!\n");
    pr_emerg("Task stack:     [0x%08lx..0x%08lx]\n", tsk_stk, tsk_stk + THREAD_SIZE);
    pr_emerg("IRQ stack:      [0x%08lx..0x%08lx]\n", irq_stk - THREAD_SIZE, irq_stk);
    pr_emerg("Overflow stack: [0x%08lx..0x%08lx]\n", ovf_stk - PAGE_SIZE, ovf_stk);
    die("kernel stack overflow", regs, 0);
    local_irq_disable();
    panic("kernel stack overflow");
}

// Small reports.

extern "C" void __div0(void)
{
    pr_err("Division by zero in kernel.\n");
    dump_stack();
}

void __readwrite_bug(const char *fn)
{
    pr_err("%s called, but not implemented\n", fn);
    BUG();
}

void __pte_error(const char *file, int line, unsigned long long val) { pr_err("%s:%d: bad pte %08llx.\n", file, line, val); }
void __pmd_error(const char *file, int line, unsigned long long val) { pr_err("%s:%d: bad pmd %08llx.\n", file, line, val); }
void __pgd_error(const char *file, int line, unsigned long long val) { pr_err("%s:%d: bad pgd %08llx.\n", file, line, val); }

extern "C" [[noreturn]] void abort(void) { BUG(); }
