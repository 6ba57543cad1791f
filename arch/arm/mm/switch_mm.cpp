// Switching the CPU to another address space: the ASID, the first-level
// table, and the kernel's vmalloc entries brought up to date first.
#include <norix/mm.h>
#include <norix/vmalloc.h>
#include <norix/smp.h>
#include <norix/cpumask.h>
#include <asm/asid.h>
#include <asm/pgtable.h>
#include <asm/proc-fns.h>
#include <asm/barrier.h>

// Copy the kernel's vmalloc first-level entries into mm's table, until no
// change to them raced with the copy.
void __check_vmalloc_seq(struct mm_struct *mm)
{
    int seq;
    do {
        seq = atomic_read(&init_mm.context.vmalloc_seq);
        unsigned long first = (VMALLOC_START >> PGDIR_SHIFT) * 2;
        unsigned long last = (VMALLOC_END >> PGDIR_SHIFT) * 2;
        memcpy(&mm->pgd[first], &swapper_pg_dir[first], (last - first) * sizeof(pmdval_t));
        // The entries are visible before the generation that says so.
        smp_mb();
        atomic_set(&mm->context.vmalloc_seq, seq);
    } while (seq != atomic_read(&init_mm.context.vmalloc_seq));
}

static void check_and_switch_context(struct mm_struct *mm, struct task_struct *tsk)
{
    unsigned int cpu = smp_processor_id();

    if (unlikely(atomic_read(&mm->context.vmalloc_seq) != atomic_read(&init_mm.context.vmalloc_seq)))
        __check_vmalloc_seq(mm);
    asid_switch_context(&mm->context, cpu);
    cpu_do_switch_mm(virt_to_phys(mm->pgd), mm);
}

void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
    unsigned int cpu = smp_processor_id();

    // The same address space on a CPU that already runs it keeps its
    // table and ASID.
    if (prev != next || !cpumask_test_cpu(cpu, mm_cpumask(next)))
        check_and_switch_context(next, tsk);
}

// A kernel thread borrowing an address space needs nothing of the MMU.
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk) {}
