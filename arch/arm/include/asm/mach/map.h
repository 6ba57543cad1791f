#pragma once
// Kernel mappings: memory types and static mapping requests.
#include <norix/types.h>

typedef u32 pteval_t;
typedef u32 pmdval_t;

enum {
    MT_IO_SHARED,
    MT_IO_NONSHARED,
    MT_IO_CACHED,
    MT_IO_WC,
    MT_UNCACHED,
    MT_CACHECLEAN,
    MT_MINICLEAN,
    MT_LOW_VECTORS,
    MT_HIGH_VECTORS,
    MT_MEMORY_RWX,
    MT_MEMORY_RW,
    MT_MEMORY_RO,
    MT_ROM,
    MT_MEMORY_RWX_NONCACHED,
    MT_MEMORY_RW_DTCM,
    MT_MEMORY_RWX_ITCM,
    MT_MEMORY_RW_SO,
    MT_MEMORY_DMA_READY,
    MT_NR_TYPES
};

struct mem_type {
    pteval_t prot_pte;
    pteval_t prot_pte_s2;
    pmdval_t prot_l1;     // first-level bits of a table pointer; 0: no pages
    pmdval_t prot_sect;   // first-level bits of a section; 0: no sections
    unsigned int domain;
};

struct map_desc {
    unsigned long virtual_; // "virtual" is a C++ keyword
    unsigned long pfn;
    unsigned long length;
    unsigned int type;
};

struct cachepolicy {
    const char policy[16];
    unsigned int cr_mask;
    pmdval_t pmd;
    pteval_t pte;
};

enum { CPOLICY_UNCACHED, CPOLICY_BUFFERED, CPOLICY_WRITETHROUGH, CPOLICY_WRITEBACK, CPOLICY_WRITEALLOC };

// Domains (DACR fields).
#define DOMAIN_KERNEL 0
#define DOMAIN_USER 1
#define DOMAIN_IO 2
#define DOMAIN_VECTORS 3

extern struct mem_type mem_types[MT_NR_TYPES];
extern const struct cachepolicy cache_policies[5];
extern unsigned int cachepolicy;
extern pmdval_t initial_pmd_value;
extern pmdval_t ecc_mask;
extern pmdval_t user_pmd_table;
extern pteval_t pgprot_user;
extern pteval_t pgprot_kernel;
extern pteval_t protection_map[16];
extern unsigned long vmalloc_size;

const struct mem_type *get_mem_type(unsigned int type);
void init_default_cache_policy(unsigned long pmd);
// The ARMv7 memory types for a processor of architecture arch with control
// register cr and ID_MMFR0 mmfr0; smp: a multiprocessor build.
void __build_mem_type_table(int arch, u32 cr, u32 mmfr0, bool smp);
void build_mem_type_table(void);

void create_mapping(const struct map_desc *md);
void iotable_init(const struct map_desc *io_desc, int nr);
void __set_fixmap_late(void);

// Static mappings made at start-up (iotable_init, reserved section gaps),
// kept sorted by address so that ioremap can reuse them.
#include <norix/list.h>
#include <norix/vmalloc.h>

#define VM_ARM_STATIC_MAPPING 0x40000000
#define VM_ARM_EMPTY_MAPPING 0x20000000
// The memory type of a static mapping, in bits 24:20 of its flags.
#define VM_ARM_MTYPE(mt) ((unsigned long)(mt) << 20)
#define VM_ARM_MTYPE_MASK (0x1fUL << 20)

struct static_vm {
    struct vm_struct vm;
    struct list_head list;
};

extern struct list_head static_vmlist;
void add_static_vm_early(struct static_vm *svm);
void vm_reserve_area_early(unsigned long addr, unsigned long size, const void *caller);
void fill_pmd_gaps(void);
struct static_vm *find_static_vm_vaddr(void *vaddr);
