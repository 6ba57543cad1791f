// Placement of user mappings: the bottom-up and top-down searches and the
// choice between them. The caches of this processor do not alias, so no
// colouring applies.
#include <norix/mm.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/random.h>

// The first address a placement search may return.
#define MMAP_SEARCH_FLOOR FIRST_USER_ADDRESS

// The hint, if the range there is free up to the next area's start gap.
static bool hint_fits(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
    if (TASK_SIZE - len < addr)
        return false;
    struct vm_area_struct *vma = find_vma(mm, addr);
    return !vma || addr + len <= vm_start_gap(vma);
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags)
{
    struct mm_struct *mm = current->mm;

    if (flags & MAP_FIXED)
        return addr;
    if (len > TASK_SIZE)
        return -ENOMEM;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }

    struct vm_unmapped_area_info info = {};
    info.flags = 0;
    info.length = len;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    info.align_mask = 0;
    info.align_offset = pgoff << PAGE_SHIFT;
    return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    unsigned long addr = addr0;

    if (len > TASK_SIZE)
        return -ENOMEM;
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }

    struct vm_unmapped_area_info info = {};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    info.low_limit = MMAP_SEARCH_FLOOR;
    info.high_limit = mm->mmap_base;
    info.align_mask = 0;
    info.align_offset = pgoff << PAGE_SHIFT;
    addr = vm_unmapped_area(&info);

    // No room below the base: search above it instead.
    if (offset_in_page(addr)) {
        info.flags = 0;
        info.low_limit = mm->mmap_base;
        info.high_limit = TASK_SIZE;
        addr = vm_unmapped_area(&info);
    }
    return addr;
}

// The stack limit's gap below the stack top, within 128 MiB and 5/6 of it.
#define MIN_GAP (128UL * 1024 * 1024)
#define STACK_RND_RANGE 0x7ff000UL
#define PF_RANDOMIZE 0x00400000
#define ADDR_COMPAT_LAYOUT 0x0200000
#define ADDR_LIMIT_32BIT 0x0800000

// Every task runs with the 32-bit personality until tasks carry their own.
static unsigned int task_personality(struct task_struct *task) { return ADDR_LIMIT_32BIT; }

static unsigned long arch_mmap_rnd(void)
{
    return (get_random_u32() & ((1UL << mmap_rnd_bits) - 1)) << PAGE_SHIFT;
}

static unsigned long mmap_base(unsigned long rnd, const struct rlimit *rlim_stack, unsigned long stack_top)
{
    unsigned long gap = rlim_stack->rlim_cur;
    unsigned long pad = stack_guard_gap;
    unsigned long max_gap = stack_top / 6 * 5;

    if (current->flags & PF_RANDOMIZE)
        pad += STACK_RND_RANGE;
    // Values close to RLIM_INFINITY can overflow.
    if (gap + pad > gap)
        gap += pad;
    if (gap < MIN_GAP)
        gap = MIN_GAP;
    else if (gap > max_gap)
        gap = max_gap;
    return PAGE_ALIGN(stack_top - gap - rnd);
}

void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack)
{
    unsigned long random_factor = 0;
    unsigned int personality = task_personality(current);

    if (current->flags & PF_RANDOMIZE)
        random_factor = arch_mmap_rnd();

    if ((personality & ADDR_COMPAT_LAYOUT) || rlim_stack->rlim_cur == RLIM_INFINITY || sysctl_legacy_va_layout) {
        mm->mmap_base = 0x40000000UL + random_factor;
        mm->get_unmapped_area = arch_get_unmapped_area;
    } else {
        unsigned long stack_top = (personality & ADDR_LIMIT_32BIT) ? TASK_SIZE : 0x4000000UL;
        mm->mmap_base = mmap_base(random_factor, rlim_stack, stack_top);
        mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    }
}
