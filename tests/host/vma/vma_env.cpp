// What the address-space code needs of the machine on the host: page
// tables that stay empty, the protection table, and the current task.
#include "vma_env.h"
#include <norix/mmap_lock.h>
#include <norix/percpu_counter.h>
#include <norix/fs.h>
#include <norix/uio.h>
#include <norix/sched.h>
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <host/current.h>
#include <asm/pgtable.h>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <host/layer.h>
#include <norix/pid.h>
#include <norix/completion.h>
#include <norix/vmstat.h>
#include <norix/mmzone.h>
#include <asm/proc-fns.h>
#include <asm/fixmap.h>

pteval_t protection_map[16] = {
    0x0a1, 0x1a3, 0x1a3, 0x1a3, 0x383, 0x383, 0x383, 0x383,
    0x0a1, 0x1a3, 0x123, 0x123, 0x383, 0x383, 0x303, 0x303,
};
extern "C" {
pmdval_t swapper_pg_dir[PTRS_PER_PGD * 2];
void cpu_v7_set_pte_ext(pteval_t *ptep, pteval_t pte, unsigned int ext) { *ptep = pte; }
}
// A small physical memory: frames backed by one host buffer, with their
// struct pages, handed out by a trivial allocator.
constexpr unsigned long NR_FRAMES = 1024;
constexpr unsigned long FIRST_PFN = 0x40000;
struct pglist_data contig_page_data;
struct page *empty_zero_page;
extern unsigned long zero_pfn;
struct page *mem_map;
unsigned long highest_memmap_pfn;
bool host_alloc_should_fail();
static char *frames;
static std::vector<struct page *> free_frames;

int pfn_valid(unsigned long pfn) { return pfn >= FIRST_PFN && pfn < FIRST_PFN + NR_FRAMES; }

static void frames_init()
{
    frames = static_cast<char *>(aligned_alloc(PAGE_SIZE, NR_FRAMES * PAGE_SIZE));
    mem_map = static_cast<struct page *>(calloc(NR_FRAMES, sizeof(struct page)));
    host_phys_pfn_offset = FIRST_PFN;
    host_phys_virt_offset = (unsigned long)frames - (FIRST_PFN << PAGE_SHIFT);
    highest_memmap_pfn = FIRST_PFN + NR_FRAMES - 1;
    for (unsigned long i = NR_FRAMES; i-- > 1;)
        free_frames.push_back(&mem_map[i]);
    empty_zero_page = &mem_map[0];
    zero_pfn = FIRST_PFN; // set by an early initcall in the kernel
    memset(frames, 0, PAGE_SIZE);
    atomic_set(&empty_zero_page->_refcount, 1);
    atomic_set(&empty_zero_page->_mapcount, -1);
}

static void env_init();
long free_frame_count()
{
    env_init();
    return (long)free_frames.size();
}

pmdval_t *pgd_alloc(struct mm_struct *mm)
{
    void *pgd = aligned_alloc(16384, PTRS_PER_PGD * 2 * sizeof(pmdval_t));
    memset(pgd, 0, PTRS_PER_PGD * 2 * sizeof(pmdval_t));
    return static_cast<pmdval_t *>(pgd);
}
void pgd_free(struct mm_struct *mm, pmdval_t *pgd) { free(pgd); }
static UserTlbFlushes user_tlb_flushes;
void flush_tlb_mm(struct mm_struct *mm) { user_tlb_flushes.whole++; }
void flush_cache_mm(struct mm_struct *mm) {}
void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    user_tlb_flushes.ranges++;
    user_tlb_flushes.last_start = start;
    user_tlb_flushes.last_end = end;
}
UserTlbFlushes take_user_tlb_flushes()
{
    UserTlbFlushes seen = user_tlb_flushes;
    user_tlb_flushes = {};
    return seen;
}
struct folio *alloc_test_folio(unsigned int order)
{
    unsigned long n = 1UL << order;
    std::vector<bool> is_free(NR_FRAMES);
    for (struct page *p : free_frames)
        is_free[p - mem_map] = true;
    for (unsigned long first = n; first + n <= NR_FRAMES; first += n) {
        unsigned long i = 0;
        while (i < n && is_free[first + i])
            i++;
        if (i < n)
            continue;
        std::erase_if(free_frames, [&](struct page *p) {
            return p - mem_map >= (long)first && p - mem_map < (long)(first + n);
        });
        struct page *head = &mem_map[first];
        for (unsigned long j = 0; j < n; j++) {
            memset(&head[j], 0, sizeof(head[j]));
            atomic_set(&head[j]._mapcount, -1);
            if (j)
                set_compound_head(&head[j], head);
        }
        atomic_set(&head->_refcount, 1);
        __SetPageHead(head);
        head[1].flags = order;
        return page_folio(head);
    }
    return nullptr;
}

struct page *__alloc_pages(gfp_t gfp, unsigned int order, int nid, nodemask_t *nodemask)
{
    if (order || free_frames.empty() || host_alloc_should_fail())
        return nullptr;
    struct page *page = free_frames.back();
    free_frames.pop_back();
    memset(page, 0, sizeof(*page));
    atomic_set(&page->_refcount, 1);
    atomic_set(&page->_mapcount, -1);
    if (gfp & __GFP_ZERO)
        memset(lowmem_page_address(page), 0, PAGE_SIZE);
    return page;
}

void free_the_page(struct page *page, unsigned int order)
{
    if (page == empty_zero_page || atomic_read(&page->_mapcount) != -1)
        abort(); // the zero page is never freed; a mapped page never is
    unsigned long n = 1UL << order;
    for (unsigned long j = 0; j < n; j++) {
        memset(&page[j], 0, sizeof(page[j]));
        free_frames.push_back(&page[j]);
    }
}

void __free_pages(struct page *page, unsigned int order)
{
    if (put_page_testzero(page))
        free_the_page(page, order);
}

void *page_address(const struct page *page) { return lowmem_page_address(page); }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    struct page *page = __alloc_pages(gfp, order, 0, nullptr);
    return page ? (unsigned long)lowmem_page_address(page) : 0;
}
void free_pages(unsigned long addr, unsigned int order)
{
    if (addr)
        __free_pages(virt_to_page((void *)addr), order);
}
void flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end) {}
void complete(struct completion *x) {}
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns) { return 1; }
// The process side: every access is allowed, and a forced signal (the
// OOM kill of the caller) has nobody to reach.
bool ptrace_may_access(struct task_struct *task, unsigned int mode) { return true; }
void force_sig(int sig) {}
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

static void env_init()
{
    if (!caches_ready) {
        struct lruvec *lruvec = &contig_page_data.__lruvec;
        spin_lock_init(&lruvec->lru_lock);
        for (auto &list : lruvec->lists)
            INIT_LIST_HEAD(&list);
        // One CPU, online: exact counter sums see its share.
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
        maple_tree_init();
        radix_tree_init();
        frames_init();
        mm_caches_init();
        caches_ready = true;
    }
}

// The credentials of the tasks here: an address space records the user
// namespace of the task that made it.
static struct user_namespace host_user_ns;
static struct cred host_cred;
// Its count never drops to zero: the namespace outlives every test.
void __put_user_ns(struct user_namespace *ns) { abort(); }

AddressSpace::AddressSpace(unsigned long mmap_base)
{
    env_init();
    saved_ = host_current_task;
    task_ = static_cast<struct task_struct *>(calloc(1, sizeof(struct task_struct)));
    host_current_task = task_;
    refcount_set(&host_user_ns.ns.count, 1);
    host_cred.user_ns = &host_user_ns;
    task_->cred = task_->real_cred = &host_cred;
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

// The rest of the machine the fault path touches.
int movable_zone;
pmdval_t user_pmd_table = 0x11 | (1 << 5);
struct processor processor;
static void clean_area(void *addr, int size) {}
static struct processor_init {
    processor_init() { processor.dcache_clean_area = clean_area; }
} processor_init_once;
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
void dump_page(struct page *page, const char *reason) {}
void set_ptes(struct mm_struct *mm, unsigned long addr, pteval_t *ptep, pteval_t pte, unsigned int nr)
{
    for (; nr; nr--, ptep++, pte += PAGE_SIZE)
        cpu_v7_set_pte_ext(ptep, pte, 0);
}
void clear_user_highpage(struct page *page, unsigned long vaddr) { memset(page_address(page), 0, PAGE_SIZE); }
void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr, struct vm_area_struct *vma)
{
    memcpy(page_address(to), page_address(from), PAGE_SIZE);
}
struct exception_table_entry;
const struct exception_table_entry *search_exception_tables(unsigned long addr) { return nullptr; }
void __set_fixmap(enum fixed_addresses idx, unsigned int phys, unsigned int prot) { abort(); }
static long node_items[NR_VM_NODE_STAT_ITEMS];
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    node_items[item] += delta;
}
long node_item(enum node_stat_item item) { return node_items[item]; }
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) {}
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) {}
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    __mod_node_page_state(pgdat, item, delta);
}
void flush_dcache_page(struct page *page) {}
void flush_dcache_folio(struct folio *folio) {}
// Inodes of these tests live outside any inode list.
void __mark_inode_dirty(struct inode *inode, int flags) {}
// No backing device of these tests is registered: the bandwidth work that
// ending writeback queues for registered ones is never reached.
struct workqueue_struct *bdi_wq;
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    abort();
}
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len)
{
    memcpy(dst, src, len);
}
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
atomic_long_t _totalram_pages;

// The file-system side of mappings and writes: plain files on a plain mount.
bool path_noexec(const struct path *path) { return false; }
int file_update_time(struct file *file) { return 0; }

// Kernel tables belong to the vmalloc tests; these only walk user ones.
pteval_t *pte_alloc_kernel(unsigned long addr, bool *allocated) { abort(); }
void arch_sync_kernel_mappings(unsigned long start, unsigned long end) { abort(); }
void touch_atime(const struct path *path) {}
int file_remove_privs(struct file *file) { return 0; }

// The file references mappings hold: counted, released through the
// file's operations at the last put (the open-file tests cover the real
// release).
struct file *fget(unsigned int fd) { return nullptr; }
void fput(struct file *file)
{
    if (atomic_long_dec_and_test(&file->f_count) && file->f_op && file->f_op->release)
        file->f_op->release(file->f_inode, file);
}
// The write-limit checks as far as these tests reach them: the append
// position (the open-file tests cover the limits).
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
    if (iocb->ki_flags & IOCB_APPEND)
        iocb->ki_pos = i_size_read(iocb->ki_filp->f_mapping->host);
    return (ssize_t)iov_iter_count(from);
}
