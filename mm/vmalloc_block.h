#pragma once
// The small-mapping blocks, shared with the tests that check them.
#include <norix/bitmap.h>
#include <norix/list.h>
#include <norix/percpu.h>
#include <norix/rcupdate.h>
#include <norix/spinlock.h>
#include <norix/xarray.h>

struct vmap_area;

// A block: 1024 pages, aligned to its size.
#define VMAP_BBMAP_BITS 1024
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * 4096UL)
// Requests up to this many pages come from blocks.
#define VMAP_MAX_ALLOC 32
// A block with this many free pages is purged only when forced.
#define VMAP_PURGE_THRESHOLD (VMAP_BBMAP_BITS / 4)

struct vmap_block_queue {
    spinlock_t lock;
    struct list_head free;          // blocks made on this CPU with free pages (RCU list)
    struct xarray vmap_blocks;      // block number -> block, for blocks whose address maps here
};

struct vmap_block {
    spinlock_t lock;
    struct vmap_area *va;
    unsigned long free, dirty;
    DECLARE_BITMAP(used_map, VMAP_BBMAP_BITS);
    // Released, not yet flushed: [dirty_min, dirty_max) in pages; empty
    // when dirty_min is VMAP_BBMAP_BITS and dirty_max 0.
    unsigned long dirty_min, dirty_max;
    struct list_head free_list;
    struct callback_head callback_head;
    struct list_head purge;
    unsigned int cpu;               // CPU whose queue's free list holds the block
};

DECLARE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

unsigned long addr_to_vb_idx(unsigned long addr);
struct xarray *addr_to_vb_xa(unsigned long addr);
