// Local mappings of high-memory pages: a stack of 16 fixmap slots per CPU
// and task. Mappings are undone in reverse order and must not outlive the
// section that made them. The section stays preemptible (a user copy in it
// may fault and sleep): the task is pinned to its CPU, and its slots are
// cleared when it is switched out and rewritten when it comes back.
#include "internal.h"
#include <norix/highmem.h>
#include <norix/preempt.h>
#include <norix/sched.h>
#include <norix/sched/attr.h>
#include <norix/hardirq.h>
#include <asm/fixmap.h>
#include <asm/highmem.h>
#include <norix/bug.h>

static inline struct kmap_ctrl *current_kmap_ctrl(void) { return &current->kmap_ctrl; }

static inline unsigned int kmap_local_idx(int depth)
{
    return FIX_KMAP_BEGIN + depth + KM_MAX_IDX * smp_processor_id();
}

void *__kmap_local_pfn_prot(unsigned long pfn, unsigned long prot)
{
    struct kmap_ctrl *ctrl;
    unsigned int idx;
    int depth;

    preempt_disable();
    migrate_disable_preempt_off();
    // A hard interrupt with interrupts on could push between a task's
    // push and its slot write.
    WARN_ON_ONCE(in_hardirq() && !irqs_disabled());
    ctrl = current_kmap_ctrl();
    depth = ++ctrl->idx - 1;
    BUG_ON(depth >= KM_MAX_IDX);
    BUG_ON(ctrl->pteval[depth]);
    idx = kmap_local_idx(depth);
    __set_fixmap((enum fixed_addresses)idx, PFN_PHYS(pfn), prot);
    ctrl->pteval[depth] = PFN_PHYS(pfn) | prot;
    preempt_enable();
    return (void *)__fix_to_virt(idx);
}

void *__kmap_local_page_prot(struct page *page, unsigned long prot)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return __kmap_local_pfn_prot(page_to_pfn(page), prot);
}

void kunmap_local_indexed(const void *vaddr)
{
    unsigned long addr = (unsigned long)vaddr & PAGE_MASK;
    struct kmap_ctrl *ctrl;
    unsigned int idx;
    int depth;

    if (addr < __fix_to_virt(FIX_KMAP_END) || addr > __fix_to_virt(FIX_KMAP_BEGIN)) {
#ifndef __NORIX_HOST__
        // A direct-mapped low page was never mapped; anything else is a bug.
        WARN_ON_ONCE(addr < PAGE_OFFSET);
#endif
        return;
    }

    preempt_disable();
    ctrl = current_kmap_ctrl();
    depth = ctrl->idx - 1;
    BUG_ON(depth < 0);
    idx = kmap_local_idx(depth);
    // Only the innermost mapping may go; it goes even when another was named.
    WARN_ON_ONCE(addr != __fix_to_virt(idx));
    __set_fixmap((enum fixed_addresses)idx, 0, FIXMAP_PAGE_CLEAR);
    ctrl->pteval[depth] = 0;
    ctrl->idx--;
    migrate_enable_preempt_off();
    preempt_enable();
}

// The outgoing task's slots are cleared, so that the next task finds them
// empty; the incoming task's are written back at the same addresses (it
// was pinned, so the CPU is the one it mapped them on).
void __kmap_local_sched_out(void)
{
    struct kmap_ctrl *ctrl = current_kmap_ctrl();
    for (int depth = 0; depth < ctrl->idx; depth++) {
        if (WARN_ON_ONCE(!ctrl->pteval[depth]))
            continue;
        __set_fixmap((enum fixed_addresses)kmap_local_idx(depth), 0, FIXMAP_PAGE_CLEAR);
    }
}

void __kmap_local_sched_in(void)
{
    struct kmap_ctrl *ctrl = current_kmap_ctrl();
    for (int depth = 0; depth < ctrl->idx; depth++) {
        unsigned long pteval = ctrl->pteval[depth];
        if (WARN_ON_ONCE(!pteval))
            continue;
        __set_fixmap((enum fixed_addresses)kmap_local_idx(depth), pteval & PAGE_MASK, pteval & ~PAGE_MASK);
    }
}

// A new task starts with no local mappings; the parent should hold none.
void kmap_local_fork(struct task_struct *tsk)
{
    if (WARN_ON_ONCE(tsk->kmap_ctrl.idx))
        memset(&tsk->kmap_ctrl, 0, sizeof(tsk->kmap_ctrl));
}

// The page behind a kernel address: a persistent-pool slot, one of this
// CPU's local mappings, or the direct mapping. Callers holding a pool or
// local address should keep the page instead, so those two kinds warn once.
struct page *__kmap_to_page(void *vaddr)
{
    unsigned long addr = (unsigned long)vaddr;

    if (addr >= PKMAP_ADDR(0) && addr < PKMAP_ADDR(LAST_PKMAP)) {
        WARN_ON_ONCE(1);
        return pkmap_pte_page(PKMAP_NR(addr));
    }
    if (addr >= __fix_to_virt(FIX_KMAP_END) && addr < __fix_to_virt(FIX_KMAP_BEGIN) + PAGE_SIZE) {
        unsigned long base = addr & PAGE_MASK;
        struct kmap_ctrl *ctrl = current_kmap_ctrl();

        WARN_ON_ONCE(1);
        for (int depth = 0; depth < ctrl->idx; depth++)
            if (base == __fix_to_virt(kmap_local_idx(depth)))
                return pfn_to_page(ctrl->pteval[depth] >> PAGE_SHIFT);
    }
    return virt_to_page(vaddr);
}
