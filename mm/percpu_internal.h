#pragma once
// The per-CPU allocator's chunks: allocation and boundary bitmaps with a
// summary (hints) per page and for the whole chunk.
#include <norix/percpu.h>
#include <norix/list.h>
#include <norix/types.h>

#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
#define PCPU_BITMAP_BLOCK_SIZE 4096
#define PCPU_BITMAP_BLOCK_BITS (PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT)
#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (20 << 10)
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (20 << 10)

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
