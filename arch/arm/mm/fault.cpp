// Abort dispatch: decode the fault status, call the row's handler, and
// report what nothing could handle. Page faults on user addresses need
// address spaces; until those exist every fault that is not repaired or
// fixed up ends in the kernel-fault report.
#include "fault.h"
#include <asm/ptrace.h>
#include <asm/pgtable.h>
#include <asm/cpuarch.h>
#include <asm/memory.h>
#include <norix/irqflags.h>
#include <norix/hardirq.h>
#include <norix/highmem.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/init.h>
#include <norix/bug.h>

// The oops path's.
void die(const char *str, struct pt_regs *regs, int err);
void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr, unsigned long err,
                    unsigned long trap);
void bust_spinlocks(int yes);
[[noreturn]] void make_task_dead(int signr);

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
    pmdval_t *pair = pmd_pair(swapper_pg_dir, addr);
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

void do_bad_area(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    // A user fault raises a signal once processes exist; until then no
    // user task can run, and the report says what happened.
    __do_kernel_fault(nullptr, addr, fsr, regs);
}

int do_sect_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    do_bad_area(addr, fsr, regs);
    return 0;
}

int do_page_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
    if (interrupts_enabled(regs))
        local_irq_enable();
    // A kernel prefetch permission fault is execution of a non-executable page.
    unsigned int fs = fsr_fs(fsr);
    if ((fsr & FSR_LNX_PF) && (fs == 0x0d || fs == 0x0f) && !user_mode(regs))
        die_kernel_fault("execution of memory", nullptr, addr, fsr, regs);
    // No address space can satisfy it yet: the no-context ending.
    __do_kernel_fault(nullptr, addr, fsr, regs);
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
