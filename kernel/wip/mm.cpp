// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/sched.h>

// proc: every task has every capability until credentials carry them.
__attribute__((weak)) bool capable(int cap) { return true; }

// proc: the low-address check passes for a task with every capability.
__attribute__((weak)) int cap_mmap_addr(unsigned long addr) { return 0; }

#ifndef __NORIX_HOST__
// smp: inner-shareable invalidation reaches every CPU of the cluster.
__attribute__((weak)) void flush_tlb_mm(struct mm_struct *mm)
{
    unsigned long asid = ASID(&mm->context);
    __asm__ __volatile__("dsb ishst\n\t"
                         "mcr p15, 0, %0, c8, c3, 2\n\t" // TLBIASIDIS
                         "dsb ish\n\t"
                         "isb"
                         :
                         : "r"(asid)
                         : "memory");
}

// smp: as flush_tlb_mm, one page at a time.
__attribute__((weak)) void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    unsigned long asid = ASID(&mm->context);
    if (end - start > 64 * PAGE_SIZE) {
        flush_tlb_mm(mm);
        return;
    }
    __asm__ __volatile__("dsb ishst" ::: "memory");
    for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
        __asm__ __volatile__("mcr p15, 0, %0, c8, c3, 1" : : "r"(addr | asid) : "memory"); // TLBIMVAIS
    __asm__ __volatile__("dsb ish\n\t"
                         "isb" ::: "memory");
}
#endif

// proc: the ptrace access check allows access until ptrace exists.
__attribute__((weak)) bool ptrace_may_access(struct task_struct *task, unsigned int mode) { return true; }

// proc: no user memory can be written until user-memory access exists.
__attribute__((weak)) unsigned long copy_to_user(void *to, const void *from, unsigned long n) { return n; }

// futex: nobody can wait on a futex word yet.
__attribute__((weak)) int do_futex_wake(int *uaddr, int nr_wake) { return 0; }

// vfs: no file keeps times until inodes carry them.
__attribute__((weak)) void file_update_time(struct file *file) {}

// proc: delivers a signal the task cannot block or ignore.
__attribute__((weak)) void force_sig(int sig) {}

// boot: no branch-predictor hardening is needed on the reference board.
__attribute__((weak)) void harden_branch_predictor(void) {}
