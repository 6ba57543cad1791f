#pragma once
// struct page and struct folio: one descriptor per physical page frame, and
// a naturally aligned power-of-two group of them seen through its head.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/atomic.h>

struct address_space;
struct kmem_cache;

typedef unsigned long pgoff_t;

// Eight words on the 32-bit target (plus the cgroup word). Every user of a
// page overlays the five-word union: the page cache and anonymous memory,
// the buddy allocator and per-CPU lists, compound tails, slabs (struct slab
// mirrors this layout word for word) and page tables.
struct page {
    unsigned long flags;        // page flags in the low bits, zone index in bits 30..31
    union {
        struct {
            union {
                struct list_head lru;
                struct list_head buddy_list;    // free block head: on a free_area list
                struct list_head pcp_list;      // on a per-CPU list
            };
            struct address_space *mapping;
            union {
                pgoff_t index;                  // on a per-CPU list: the migrate type freed with
                unsigned long share;
            };
            unsigned long private_;              // free block head: its order
        };
        struct {
            unsigned long compound_head;        // tail page: head address + 1
        };
        struct {
            unsigned long _slab_words[5];       // owned by the slab allocator
        };
        struct callback_head rcu_head;
    };
    union {
        atomic_t _mapcount;                     // -1 when unmapped
        unsigned int page_type;                 // all ones, or a page-type mark
    };
    atomic_t _refcount;
    unsigned long memcg_data;
};

// The first page of a folio, and its first tail page holding the whole-folio
// counts. The layout must match struct page word for word.
struct folio {
    union {
        struct {
            unsigned long flags;
            union {
                struct list_head lru;
                struct {
                    void *__filler;
                    unsigned int mlock_count;
                };
            };
            struct address_space *mapping;
            pgoff_t index;
            union {
                void *private_;
                unsigned long swap;
            };
            atomic_t _mapcount;
            atomic_t _refcount;
            unsigned long memcg_data;
        };
        struct page page;
    };
    union {
        struct {
            unsigned long _flags_1;             // low byte: the folio's order
            unsigned long _head_1;
            unsigned long _folio_avail;
            atomic_t _entire_mapcount;          // shares the tail's mapping word
            atomic_t _nr_pages_mapped;
            atomic_t _pincount;
            unsigned int _folio_nr_pages;
        };
        struct page __page_1;
    };
};

static_assert(offsetof(struct folio, flags) == offsetof(struct page, flags));
static_assert(offsetof(struct folio, lru) == offsetof(struct page, lru));
static_assert(offsetof(struct folio, mapping) == offsetof(struct page, mapping));
static_assert(offsetof(struct folio, index) == offsetof(struct page, index));
static_assert(offsetof(struct folio, private_) == offsetof(struct page, private_));
static_assert(offsetof(struct folio, _mapcount) == offsetof(struct page, _mapcount));
static_assert(offsetof(struct folio, _refcount) == offsetof(struct page, _refcount));
static_assert(offsetof(struct folio, _head_1) == sizeof(struct page) + offsetof(struct page, compound_head));
static_assert(offsetof(struct folio, _entire_mapcount) == sizeof(struct page) + offsetof(struct page, mapping));

// Tail pages other than the first two carry this in mapping.
#define TAIL_MAPPING ((struct address_space *)0x400)
// Tag bits of page->mapping.
#define PAGE_MAPPING_ANON 0x1
#define PAGE_MAPPING_MOVABLE 0x2
#define PAGE_MAPPING_KSM (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)

// A fragment cache (network buffers and the like) carving pieces out of a page.
struct page_frag_cache {
    void *va;
    u16 offset;
    u16 size;
    unsigned int pagecnt_bias;
    bool pfmemalloc;
};

// ---------------------------------------------------------------------------
// Address spaces: the areas of a user address space and the space itself.
#include <norix/list.h>
#include <norix/rbtree_types.h>
#include <norix/maple_tree.h>
#include <norix/rwsem.h>
#include <norix/spinlock.h>
#include <norix/percpu_counter.h>
#include <norix/cpumask.h>
#include <asm/mmu.h>

struct file;
struct anon_vma;
struct vm_operations_struct;
struct task_struct;
struct user_namespace;

typedef u32 vm_flags_t;
typedef u32 pgprot_t; // protection bits of a page-table entry

#define VM_NONE 0x00000000u
#define VM_READ 0x00000001u
#define VM_WRITE 0x00000002u
#define VM_EXEC 0x00000004u
#define VM_SHARED 0x00000008u
#define VM_MAYREAD 0x00000010u
#define VM_MAYWRITE 0x00000020u
#define VM_MAYEXEC 0x00000040u
#define VM_MAYSHARE 0x00000080u
#define VM_GROWSDOWN 0x00000100u
#define VM_UFFD_MISSING 0x00000200u
#define VM_PFNMAP 0x00000400u
#define VM_UFFD_WP 0x00001000u
#define VM_LOCKED 0x00002000u
#define VM_IO 0x00004000u
#define VM_SEQ_READ 0x00008000u
#define VM_RAND_READ 0x00010000u
#define VM_DONTCOPY 0x00020000u
#define VM_DONTEXPAND 0x00040000u
#define VM_LOCKONFAULT 0x00080000u
#define VM_ACCOUNT 0x00100000u
#define VM_NORESERVE 0x00200000u
#define VM_HUGETLB 0x00400000u
#define VM_SYNC 0x00800000u
#define VM_ARCH_1 0x01000000u
#define VM_WIPEONFORK 0x02000000u
#define VM_DONTDUMP 0x04000000u
#define VM_MIXEDMAP 0x10000000u
#define VM_HUGEPAGE 0x20000000u
#define VM_NOHUGEPAGE 0x40000000u
#define VM_MERGEABLE 0x80000000u

#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_LOCKED_MASK (VM_LOCKED | VM_LOCKONFAULT)
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
#define VM_STACK VM_GROWSDOWN
#define VM_STACK_FLAGS (VM_STACK | VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT)

struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end; // first address after the area
    struct mm_struct *vm_mm;
    pgprot_t vm_page_prot;
    union {
        const vm_flags_t vm_flags; // changed only through the vm_flags_* helpers
        vm_flags_t __vm_flags;
    };
    struct {
        struct rb_node rb;
        unsigned long rb_subtree_last;
    } shared; // in the file's i_mmap interval tree
    struct list_head anon_vma_chain;
    struct anon_vma *anon_vma;
    const struct vm_operations_struct *vm_ops; // null: anonymous
    unsigned long vm_pgoff;                    // offset of vm_start in pages
    struct file *vm_file;
    void *vm_private_data;
    atomic_long_t swap_readahead_info;
};

static inline void vm_flags_init(struct vm_area_struct *vma, vm_flags_t flags) { vma->__vm_flags = flags; }
static inline void vm_flags_reset(struct vm_area_struct *vma, vm_flags_t flags) { vma->__vm_flags = flags; }
static inline void vm_flags_set(struct vm_area_struct *vma, vm_flags_t flags) { vma->__vm_flags |= flags; }
static inline void vm_flags_clear(struct vm_area_struct *vma, vm_flags_t flags) { vma->__vm_flags &= ~flags; }

// Resident pages by kind.
enum {
    MM_FILEPAGES,
    MM_ANONPAGES,
    MM_SWAPENTS,
    MM_SHMEMPAGES,
    NR_MM_COUNTERS
};

// Address-space flag bits (mm_struct.flags).
#define MMF_DUMPABLE_BITS 2
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMPABLE_BITS)
#define MMF_OOM_SKIP 21
#define MMF_UNSTABLE 22
#define MMF_DISABLE_THP 24
#define MMF_HAS_PINNED 27
#define MMF_HAS_MDWE 28
#define MMF_HAS_MDWE_NO_INHERIT 30
#define MMF_INIT_MASK 0x110007ffUL

typedef unsigned long (*get_unmapped_area_fn)(struct file *file, unsigned long addr, unsigned long len,
                                              unsigned long pgoff, unsigned long flags);

struct mm_struct {
    mm_context_t context; // first: the context switch finds the ASID at offset 0
    struct maple_tree mm_mt;
    get_unmapped_area_fn get_unmapped_area;
    unsigned long mmap_base;
    unsigned long mmap_legacy_base;
    unsigned long task_size;
    u32 *pgd;
    atomic_t mm_users; // users of the mappings
    atomic_t mm_count; // references to the structure; the users hold one
    atomic_long_t pgtables_bytes;
    int map_count;
    spinlock_t page_table_lock;
    struct rw_semaphore mmap_lock;
    struct list_head mmlist; // address spaces holding swap entries
    unsigned long hiwater_rss;
    unsigned long hiwater_vm;
    unsigned long total_vm;
    unsigned long locked_vm;
    atomic64_t pinned_vm;
    unsigned long data_vm;
    unsigned long exec_vm;
    unsigned long stack_vm;
    unsigned long def_flags;
    unsigned int write_protect_seq;
    spinlock_t arg_lock;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    struct percpu_counter rss_stat[NR_MM_COUNTERS];
    unsigned long flags;
    struct task_struct *owner;
    struct user_namespace *user_ns;
    struct file *exe_file;
    struct cpumask cpu_bitmap; // CPUs the address space has run on
    // Program loading (fs/exec*.cpp, fs/binfmt_elf.cpp): the auxiliary
    // vector the program started with, and the loader that made the image.
    unsigned long saved_auxv[46];
    struct norix_binfmt *binfmt;
    // Teardown batches (mm/mmu_gather.cpp) running on this address space;
    // more than one at a time forces a flush of the whole address space.
    atomic_t tlb_flush_pending;
};

static_assert(offsetof(struct mm_struct, context) == MM_CONTEXT_ID);

extern struct mm_struct init_mm;

static inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return &mm->cpu_bitmap; }
