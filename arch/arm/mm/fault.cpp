// Abort dispatch: decode the fault status, call the row's handler, and
// report what nothing could handle. Page faults on user addresses are
// resolved in the faulting task's address space; what cannot be resolved
// becomes a signal for a user task and the kernel-fault report otherwise.
#include "fault.h"
#include <asm/ptrace.h>
#include <asm/pgtable.h>
#include <asm/cpuarch.h>
#include <asm/memory.h>
#include <norix/uaccess.h>
#include <norix/irqflags.h>
#include <norix/hardirq.h>
#include <norix/highmem.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/init.h>
#include <norix/bug.h>
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/preempt.h>
#include <norix/sched/signal.h>

// The oops path's.
void die(const char *str, struct pt_regs *regs, int err);
void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr, unsigned long err,
                    unsigned long trap);
void bust_spinlocks(int yes);
[[noreturn]] void make_task_dead(int signr);
int force_sig_fault(int sig, int code, void *addr);
void pagefault_out_of_memory(void);
void harden_branch_predictor(void);

// An area exists but does not allow the access: a result bit of this
// file's own, never returned by the generic fault code.
#define VM_FAULT_BADACCESS 0x20000u

// The first attempt of a fault may drop the lock and wait; signals end it.
#define FAULT_FLAG_DEFAULT (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE)

// A retry is not worth it when a signal will end or interrupt the task.
static inline bool fault_signal_pending(vm_fault_t fault, struct pt_regs *regs)
{
    return (fault & VM_FAULT_RETRY) &&
           (__fatal_signal_pending(current) || (user_mode(regs) && signal_pending(current)));
}

int do_bad(unsigned long addr, unsigned int fsr, struct pt_regs *regs) { return 1; }

#define UNKNOWN(n) { do_bad, SIGBUS, 0, "unknown " #n }

struct fsr_info fsr_info[32] = {
    { do_bad, SIGSEGV, 0, "vector exception" },
    { do_bad, SIGBUS, BUS_ADRALN, "alignment exception" },
    { do_bad, SIGKILL, 0, "terminal exception" },
    { do_bad, SIGBUS, BUS_ADRALN, "alignment exception" },
    { do_bad, SIGBUS, 0, "external abort on linefetch" },
    { do_translation_fault, SIGSEGV, SEGV_MAPERR, "section translation fault" },
    { do_bad, SIGBUS, 0, "external abort on linefetch" },
    { do_page_fault, SIGSEGV, SEGV_MAPERR, "page translation fault" },
    { do_bad, SIGBUS, 0, "external abort on non-linefetch" },
    { do_bad, SIGSEGV, SEGV_ACCERR, "section domain fault" },
    { do_bad, SIGBUS, 0, "external abort on non-linefetch" },
    { do_bad, SIGSEGV, SEGV_ACCERR, "page domain fault" },
    { do_bad, SIGBUS, 0, "external abort on translation" },
    { do_sect_fault, SIGSEGV, SEGV_ACCERR, "section permission fault" },
    { do_bad, SIGBUS, 0, "external abort on translation" },
    { do_page_fault, SIGSEGV, SEGV_ACCERR, "page permission fault" },
    UNKNOWN(16), UNKNOWN(17), UNKNOWN(18), UNKNOWN(19),
    { do_bad, SIGBUS, 0, "lock abort" },
    UNKNOWN(21),
    { do_bad, SIGBUS, BUS_OBJERR, "imprecise external abort" },
    UNKNOWN(23),
    { do_bad, SIGBUS, 0, "dcache parity error" },
    UNKNOWN(25), UNKNOWN(26), UNKNOWN(27), UNKNOWN(28), UNKNOWN(29), UNKNOWN(30), UNKNOWN(31),
};

struct fsr_info ifsr_info[32] = {
    UNKNOWN(0),
    UNKNOWN(1),
    { do_bad, SIGBUS, 0, "debug event" },
    { do_bad, SIGSEGV, SEGV_ACCERR, "section access flag fault" },
    UNKNOWN(4),
    { do_translation_fault, SIGSEGV, SEGV_MAPERR, "section translation fault" },
    { do_bad, SIGSEGV, SEGV_ACCERR, "page access flag fault" },
    { do_page_fault, SIGSEGV, SEGV_MAPERR, "page translation fault" },
    { do_bad, SIGBUS, 0, "external abort on non-linefetch" },
    { do_bad, SIGSEGV, SEGV_ACCERR, "section domain fault" },
    UNKNOWN(10),
    { do_bad, SIGSEGV, SEGV_ACCERR, "page domain fault" },
    { do_bad, SIGBUS, 0, "external abort on translation" },
    { do_sect_fault, SIGSEGV, SEGV_ACCERR, "section permission fault" },
    { do_bad, SIGBUS, 0, "external abort on translation" },
    { do_page_fault, SIGSEGV, SEGV_ACCERR, "page permission fault" },
    UNKNOWN(16), UNKNOWN(17), UNKNOWN(18), UNKNOWN(19), UNKNOWN(20), UNKNOWN(21), UNKNOWN(22), UNKNOWN(23),
    UNKNOWN(24), UNKNOWN(25), UNKNOWN(26), UNKNOWN(27), UNKNOWN(28), UNKNOWN(29), UNKNOWN(30), UNKNOWN(31),
};

static void hook_row(struct fsr_info *table, int nr, fsr_fn_t fn, int sig, int code, const char *name)
{
    if (nr < 0 || nr >= 32)
        BUG();
    table[nr] = { fn, sig, code, name };
}

void hook_fault_code(int nr, fsr_fn_t fn, int sig, int code, const char *name)
{
    hook_row(fsr_info, nr, fn, sig, code, name);
}

void hook_ifault_code(int nr, fsr_fn_t fn, int sig, int code, const char *name)
{
    hook_row(ifsr_info, nr, fn, sig, code, name);
}

// The page-table walk for addr: the kernel's table until address spaces
// exist.
void show_pte(const char *lvl, struct mm_struct *mm, unsigned long addr)
{
#ifndef __NORIX_HOST__
    pmdval_t *pair = pmd_pair(mm ? mm->pgd : swapper_pg_dir, addr);
    pmdval_t pmd = pair[0];

    printk("%s[%08lx] *pgd=%08llx", lvl, addr, (unsigned long long)pmd);
    if (pmd && !(pmd & 2)) {
        // A table: the software entry, and the hardware one 2048 bytes on.
        unsigned long table_phys = pmd & ~(PAGE_SIZE - 1);
        if (table_phys < __pa((char *)high_memory - 1) + 1) {
            pteval_t *pte = pte_offset_kernel(pair, addr);
            pr_cont(", *pte=%08llx", (unsigned long long)pte[0]);
            pr_cont(", *ppte=%08llx", (unsigned long long)pte[512]);
        }
    } else if (pmd) {
        pr_cont("(bad)");
    }
    pr_cont("\n");
#else
    printk("%s[%08lx] *pgd=%08llx\n", lvl, addr, 0ULL);
#endif
}

[[noreturn]] static void die_kernel_fault(const char *msg, struct mm_struct *mm, unsigned long addr, unsigned int fsr,
                                          struct pt_regs *regs)
{
    bust_spinlocks(1);
    pr_alert("8<--- cut here ---\n");
    pr_alert("Unable to handle kernel %s at virtual address %08lx when %s\n", msg, addr,
             (fsr & FSR_LNX_PF) ? "execute" : (fsr & FSR_WRITE) ? "write" : "read");
    show_pte(KERN_ALERT, mm, addr);
    die("Oops", regs, fsr);
    bust_spinlocks(0);
    make_task_dead(SIGKILL);
}

static void __do_kernel_fault(struct mm_struct *mm, unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    if (fixup_exception(regs))
        return;
    die_kernel_fault(addr < PAGE_SIZE ? "NULL pointer dereference" : "paging request", mm, addr, fsr, regs);
}

static void __do_user_fault(unsigned long addr, unsigned int fsr, unsigned int sig, int code,
                            struct pt_regs *regs)
{
    struct task_struct *tsk = current;

    if (addr > TASK_SIZE)
        harden_branch_predictor();
    tsk->thread.address = addr;
    tsk->thread.error_code = fsr;
    tsk->thread.trap_no = 14;
    force_sig_fault(sig, code, (void *)addr);
}

void do_bad_area(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    if (user_mode(regs))
        __do_user_fault(addr, fsr, SIGSEGV, SEGV_MAPERR, regs);
    else
        __do_kernel_fault(current->active_mm, addr, fsr, regs);
}

int do_sect_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    do_bad_area(addr, fsr, regs);
    return 0;
}

static inline bool is_write_fault(unsigned int fsr) { return (fsr & FSR_WRITE) && !(fsr & FSR_CM); }
static inline bool is_permission_fault(unsigned int fsr)
{
    unsigned int fs = fsr_fs(fsr);
    return fs == 0x0d || fs == 0x0f;
}

int do_page_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    unsigned int flags = FAULT_FLAG_DEFAULT;
    vm_flags_t vm_flags = VM_ACCESS_FLAGS;
    vm_fault_t fault;

    if (interrupts_enabled(regs))
        local_irq_enable();

    // A kernel prefetch permission fault is execution of a non-executable
    // page, whatever address space is current.
    if ((fsr & FSR_LNX_PF) && is_permission_fault(fsr) && !user_mode(regs))
        die_kernel_fault("execution of memory", mm, addr, fsr, regs);

    // In atomic context, with faults disabled, or without a user address
    // space there is nothing to fault in: go straight to the fix-ups.
    if (faulthandler_disabled() || !mm)
        goto no_context;

    if (user_mode(regs))
        flags |= FAULT_FLAG_USER;
    if (is_write_fault(fsr)) {
        flags |= FAULT_FLAG_WRITE;
        vm_flags = VM_WRITE;
    }
    if (fsr & FSR_LNX_PF)
        vm_flags = VM_EXEC;

retry:
    vma = lock_mm_and_find_vma(mm, addr, regs);
    if (unlikely(!vma)) {
        fault = 0;
        goto bad_area_nolock_maperr;
    }
    if (!(vma->vm_flags & vm_flags)) {
        mmap_read_unlock(mm);
        fault = VM_FAULT_BADACCESS;
        goto bad_area;
    }

    fault = handle_mm_fault(vma, addr & PAGE_MASK, flags, regs);

    // Give up a retry for a signal that will end or interrupt the task.
    if (fault_signal_pending(fault, regs)) {
        if (!user_mode(regs))
            goto no_context;
        return 0;
    }
    // The lock was released by the handler.
    if (fault & VM_FAULT_COMPLETED)
        return 0;
    if (!(fault & VM_FAULT_ERROR) && (fault & VM_FAULT_RETRY)) {
        flags |= FAULT_FLAG_TRIED;
        goto retry;
    }

    mmap_read_unlock(mm);
    if (likely(!(fault & (VM_FAULT_ERROR | VM_FAULT_BADACCESS))))
        return 0;

bad_area:
    if (!user_mode(regs))
        goto no_context;
    if (fault & VM_FAULT_OOM) {
        // The OOM killer chooses a victim; this task retries the access.
        pagefault_out_of_memory();
        return 0;
    }
    if (fault & VM_FAULT_SIGBUS) {
        __do_user_fault(addr, fsr, SIGBUS, BUS_ADRERR, regs);
        return 0;
    }
    __do_user_fault(addr, fsr, SIGSEGV, fault == VM_FAULT_BADACCESS ? SEGV_ACCERR : SEGV_MAPERR, regs);
    return 0;

bad_area_nolock_maperr:
    if (!user_mode(regs))
        goto no_context;
    __do_user_fault(addr, fsr, SIGSEGV, SEGV_MAPERR, regs);
    return 0;

no_context:
    __do_kernel_fault(mm, addr, fsr, regs);
    return 0;
}

int do_translation_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    if (addr < TASK_SIZE)
        return do_page_fault(addr, fsr, regs);
    if (user_mode(regs)) {
        do_bad_area(addr, fsr, regs);
        return 0;
    }
#ifndef __NORIX_HOST__
    // A kernel address whose first-level entry is missing only from the
    // active table: copy the pair from the kernel's reference table.
    unsigned long ttbr0;
    __asm__("mrc p15, 0, %0, c2, c0, 0" : "=r"(ttbr0));
    auto *active = static_cast<pmdval_t *>(__va(ttbr0 & ~0x3fffUL));
    unsigned int index = (addr >> PGDIR_SHIFT) * 2;
    unsigned int half = (addr >> SECTION_SHIFT) & 1;
    if (!swapper_pg_dir[index + half]) {
        do_bad_area(addr, fsr, regs);
        return 0;
    }
    active[index] = swapper_pg_dir[index];
    active[index + 1] = swapper_pg_dir[index + 1];
    __asm__ __volatile__("mcr p15, 0, %0, c7, c10, 1\n\t" // clean the entry's line to PoC
                         "dsb ishst"
                         :
                         : "r"(&active[index + half])
                         : "memory");
#endif
    return 0;
}

static void report_unhandled(bool prefetch, const struct fsr_info *inf, unsigned long addr, unsigned int fsr,
                             struct pt_regs *regs)
{
    if (prefetch) {
        pr_alert("Unhandled prefetch abort: %s (0x%03x) at 0x%08lx\n", inf->name, fsr, addr);
    } else {
        pr_alert("8<--- cut here ---\n");
        pr_alert("Unhandled fault: %s (0x%03x) at 0x%08lx\n", inf->name, fsr, addr);
        show_pte(KERN_ALERT, nullptr, addr);
    }
    arm_notify_die("", regs, inf->sig, inf->code, (void *)addr, fsr, 0);
}

extern "C" void do_DataAbort(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    const struct fsr_info *inf = &fsr_info[fsr_fs(fsr)];
    if (!inf->fn(addr, fsr & ~FSR_LNX_PF, regs))
        return;
    report_unhandled(false, inf, addr, fsr, regs);
}

extern "C" void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, struct pt_regs *regs)
{
    const struct fsr_info *inf = &ifsr_info[fsr_fs(ifsr)];
    if (!inf->fn(addr, ifsr | FSR_LNX_PF, regs))
        return;
    report_unhandled(true, inf, addr, ifsr, regs);
}

int __init exceptions_init(void)
{
    if (cpu_architecture() >= CPU_ARCH_ARMv6)
        hook_fault_code(4, do_translation_fault, SIGSEGV, SEGV_MAPERR, "I-cache maintenance fault");
    if (cpu_architecture() >= CPU_ARCH_ARMv7) {
        hook_fault_code(3, do_bad, SIGSEGV, SEGV_MAPERR, "section access flag fault");
        hook_fault_code(6, do_bad, SIGSEGV, SEGV_MAPERR, "page access flag fault");
    }
    return 0;
}
arch_initcall(exceptions_init);

static int early_abort_handler(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    pr_warn("Hit pending asynchronous external abort (FSR=0x%08x) during first unmask, this is most likely caused by a firmware/bootloader bug.\n",
            fsr);
    return 0;
}

void __init early_abt_enable(void)
{
    fsr_info[0x16].fn = early_abort_handler;
#ifndef __NORIX_HOST__
    __asm__ __volatile__("cpsie a" ::: "memory");
#endif
    fsr_info[0x16].fn = do_bad;
}
