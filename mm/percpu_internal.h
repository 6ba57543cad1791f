#pragma once
// The per-CPU allocator's chunks: allocation and boundary bitmaps with a
// summary (hints) per page and for the whole chunk.
#include <norix/percpu.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/spinlock.h>
#include <norix/types.h>
#include <norix/workqueue.h>

#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
#define PCPU_BITMAP_BLOCK_SIZE 4096
#define PCPU_BITMAP_BLOCK_BITS (PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT)
#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (20 << 10)
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (20 << 10)
// Empty populated pages kept for allocations that cannot sleep: below the
// low mark an allocation asks for the balance work, which fills up to the
// high mark; depopulation never takes the count below it.
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
// A chunk that cannot serve a request from a slot below this is hopeless
// for small requests too and is pushed to slot 0.
#define PCPU_SLOT_FAIL_THRESHOLD 3

struct pcpu_block_md {
    int scan_hint;
    int scan_hint_start;
    int contig_hint;
    int contig_hint_start;
    int left_free;
    int right_free;
    int first_free;
    int nr_bits;
};

struct obj_cgroup;

struct pcpu_chunk {
    struct list_head list;
    int free_bytes;
    struct pcpu_block_md chunk_md;
    unsigned long *bound_map;
    void *base_addr;
    unsigned long *alloc_map;
    struct pcpu_block_md *md_blocks;
    void *data;
    bool immutable;
    bool isolated;
    int start_offset;
    int end_offset;
    struct obj_cgroup **obj_cgroups;
    int nr_pages;
    int nr_populated;
    int nr_empty_pop_pages;
    unsigned long populated[];
};

extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_slots;
extern int pcpu_sidelined_slot;
extern int pcpu_free_slot;
extern int pcpu_to_depopulate_slot;
extern struct list_head *pcpu_chunk_lists;
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages;
extern unsigned long pcpu_nr_populated;
extern size_t pcpu_chunk_struct_size;

// The layout published by the start-up code.
extern void *pcpu_base_addr;
extern int pcpu_nr_units;
extern int pcpu_atom_size;
extern int pcpu_nr_groups;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern const unsigned long *pcpu_unit_offsets;
extern unsigned int pcpu_low_unit_cpu;
extern unsigned int pcpu_high_unit_cpu;

// pcpu_alloc_mutex serialises population, chunk creation and the balance
// work; pcpu_lock (interrupts off) guards the slot lists, the maps and
// hints, the counts and the chunk flags. The mutex is taken first.
extern spinlock_t pcpu_lock;
extern struct mutex pcpu_alloc_mutex;
extern struct work_struct pcpu_balance_work;
extern bool pcpu_atomic_alloc_failed;
extern bool pcpu_async_enabled;

// CPU cpu's copy of byte off of the chunk.
static inline void *pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, unsigned long off)
{
    return (char *)chunk->base_addr + pcpu_unit_offsets[cpu] + off;
}

static inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk)
{
    return chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS;
}
static inline int pcpu_nr_pages_to_map_bits(int pages) { return pages * PCPU_BITMAP_BLOCK_BITS; }

int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
int pcpu_size_to_slot(int size);
void pcpu_init_md_blocks(struct pcpu_chunk *chunk);
struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp);
void pcpu_free_chunk(struct pcpu_chunk *chunk);
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start);
int pcpu_free_area(struct pcpu_chunk *chunk, int off);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot);
void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot);
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk);
void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void *ptr);
void pcpu_block_update(struct pcpu_block_md *block, int start, int end);
void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits);

// Chunks made at run time: address space, pages and mappings (percpu_vm.cpp).
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk);
[[nodiscard]] int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end);
struct page *pcpu_addr_to_page(void *addr);
struct pcpu_chunk *pcpu_get_page_chunk(struct page *page);

// The balance work and what the free path asks of it (percpu_balance.cpp).
void pcpu_schedule_balance_work(void);
void pcpu_balance_workfn(struct work_struct *work);
bool pcpu_should_reclaim_chunk(struct pcpu_chunk *chunk);
void pcpu_isolate_chunk(struct pcpu_chunk *chunk);

// The page-table side, next to the vm areas (vmalloc_pcpu.cpp): map and
// unmap nr_pages pages at addr without cache or TLB maintenance, and the
// cache maintenance around new and removed mappings.
[[nodiscard]] int __pcpu_map_pages(unsigned long addr, struct page **pages, int nr_pages);
void __pcpu_unmap_pages(unsigned long addr, int nr_pages);
void pcpu_flush_cache_vmap(unsigned long start, unsigned long end);
void pcpu_flush_cache_vunmap(unsigned long start, unsigned long end);
