#pragma once
// Internals shared by the address-space sources: the area tree, mapping,
// unmapping, protection changes and page-table teardown.
#include <norix/mm.h>
#include <norix/mmap_lock.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>

// Resource limits that bound address spaces.
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9

static inline unsigned long mm_rlimit(unsigned int limit)
{
    return current->signal ? READ_ONCE(current->signal->rlim[limit].rlim_cur) : RLIM_INFINITY;
}
static inline unsigned long mm_rlimit_max(unsigned int limit)
{
    return current->signal ? READ_ONCE(current->signal->rlim[limit].rlim_max) : RLIM_INFINITY;
}

// Capabilities the mapping code checks (the credentials' own).
#define CAP_IPC_LOCK 14
#define CAP_SYS_RAWIO 17
#define CAP_SYS_ADMIN 21
bool capable(int cap);
int cap_mmap_addr(unsigned long addr);

static inline bool can_do_mlock(void)
{
    return mm_rlimit(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

// Fault in the pages of [start, start + len) of the current address space.
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
static inline void mm_populate(unsigned long addr, unsigned long len) { (void)__mm_populate(addr, len, 1); }
// Shared anonymous memory needs the shared-memory file system.
int shmem_zero_setup(struct vm_area_struct *vma);

struct mmu_gather;

// Unmap the pages of the detached areas in mas between start and end and
// free the page tables between the neighbours prev and next.
void unmap_region(struct mm_struct *mm, struct ma_state *mas, struct vm_area_struct *vma,
                  struct vm_area_struct *prev, struct vm_area_struct *next, unsigned long start,
                  unsigned long end, unsigned long tree_end, bool mm_wr_locked);

// Page-table work on user ranges.
void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked);
void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling, bool mm_wr_locked);
// Frees the page tables of [addr, end) that nothing between floor and
// ceiling (0: the top) still needs; the exec stack move uses it too.
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end,
                       unsigned long cp_flags);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
                               unsigned long new_addr, unsigned long len, bool need_rmap_locks);
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
void lru_add_drain(void);

#define MM_CP_TRY_CHANGE_WRITABLE 0x1ul

// Flags of a new heap area.
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)

// Whether the program loader randomised the task's heap start (it never
// does until programs are loaded).
static inline bool brk_randomized(struct task_struct *task) { return false; }

static inline struct vm_area_struct *vma_prev_limit(struct vma_iterator *vmi, unsigned long min)
{
    return (struct vm_area_struct *)mas_prev(&vmi->mas, min);
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end, int *locked);
