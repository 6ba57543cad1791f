// What the address-space code needs of the machine on the host: page
// tables that stay empty, the protection table, and the current task.
#include "vma_env.h"
#include <norix/mmap_lock.h>
#include <norix/percpu_counter.h>
#include <norix/sched.h>
#include <host/current.h>
#include <asm/pgtable.h>
#include <cstdlib>
#include <cstring>
#include <sstream>

pteval_t protection_map[16] = {
    0x0a1, 0x1a3, 0x1a3, 0x1a3, 0x383, 0x383, 0x383, 0x383,
    0x0a1, 0x1a3, 0x123, 0x123, 0x383, 0x383, 0x303, 0x303,
};
extern "C" {
pmdval_t swapper_pg_dir[PTRS_PER_PGD * 2];
void cpu_v7_set_pte_ext(pteval_t *ptep, pteval_t pte, unsigned int ext) { *ptep = pte; }
}
struct page *empty_zero_page;
struct page *mem_map;
unsigned long highest_memmap_pfn;
int pfn_valid(unsigned long pfn) { return 0; }

pmdval_t *pgd_alloc(struct mm_struct *mm)
{
    void *pgd = aligned_alloc(16384, PTRS_PER_PGD * 2 * sizeof(pmdval_t));
    memset(pgd, 0, PTRS_PER_PGD * 2 * sizeof(pmdval_t));
    return static_cast<pmdval_t *>(pgd);
}
void pgd_free(struct mm_struct *mm, pmdval_t *pgd) { free(pgd); }
void flush_tlb_mm(struct mm_struct *mm) {}
void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end) {}
struct page *__alloc_pages(gfp_t gfp, unsigned int order, int nid, nodemask_t *nodemask) { return nullptr; }
void __free_pages(struct page *page, unsigned int order) { abort(); }
int sysctl_overcommit_memory;
int sysctl_legacy_va_layout;
int mmap_rnd_bits = 8;
unsigned long default_dump_filter = 0xcc;

struct percpu_counter vm_committed_as;
static atomic_long_t committed;
void vm_acct_memory(long pages) { atomic_long_add(pages, &committed); }
void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap) { vm_acct_memory(pages); return 0; }
void mmap_init(void) {}
long committed_pages() { return atomic_long_read(&committed); }

static bool caches_ready;

AddressSpace::AddressSpace(unsigned long mmap_base)
{
    if (!caches_ready) {
        maple_tree_init();
        mm_caches_init();
        caches_ready = true;
    }
    saved_ = host_current_task;
    task_ = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
    host_current_task = task_;
    spin_lock_init(&task_->alloc_lock);
    mm_ = mm_alloc();
    mm_->mmap_base = mmap_base;
    mm_->get_unmapped_area = arch_get_unmapped_area_topdown;
    task_->mm = task_->active_mm = mm_;
}

AddressSpace::~AddressSpace()
{
    task_->mm = task_->active_mm = nullptr;
    mmput(mm_);
    host_current_task = saved_;
    free(task_);
}

std::vector<AreaView> AddressSpace::areas() const
{
    std::vector<AreaView> out;
    VMA_ITERATOR(vmi, mm_, 0);
    struct vm_area_struct *vma;
    mmap_read_lock(mm_);
    for_each_vma(vmi, vma)
        out.push_back({vma->vm_start, vma->vm_end, vma->vm_flags, vma->vm_pgoff});
    mmap_read_unlock(mm_);
    return out;
}

std::string AddressSpace::dump() const
{
    std::ostringstream os;
    for (auto &a : areas())
        os << std::hex << a.start << "-" << a.end << " f=" << a.flags << " pg=" << a.pgoff << "\n";
    return os.str();
}

unsigned long test_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags)
{
    return vm_mmap_pgoff(nullptr, addr, len, prot, flags | MAP_ANONYMOUS, 0);
}

int test_munmap(unsigned long addr, unsigned long len) { return __vm_munmap(addr, len, true); }

int test_mprotect(unsigned long addr, unsigned long len, unsigned long prot)
{
    return do_mprotect_pkey(addr, len, prot, -1);
}
void get_random_bytes(void *buf, size_t len) { memset(buf, 0, len); }
