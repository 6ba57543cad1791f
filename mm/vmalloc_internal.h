#pragma once
// State shared by the area allocator, the vm-area code and the small-mapping
// blocks.
#include <norix/vmalloc.h>
#include <norix/atomic.h>
#include <norix/mutex.h>
#include <norix/rbtree.h>
#include <norix/spinlock.h>

struct work_struct;

extern struct kmem_cache *vmap_area_cachep;

// Busy ranges, under vmap_area_lock.
extern spinlock_t vmap_area_lock;
extern struct rb_root vmap_area_root;
extern struct list_head vmap_area_list;
// Free ranges (subtree_max_size augmented), under free_vmap_area_lock.
extern spinlock_t free_vmap_area_lock;
extern struct rb_root free_vmap_area_root;
extern struct list_head free_vmap_area_list;
// Lazily freed ranges, under purge_vmap_area_lock.
extern struct rb_root purge_vmap_area_root;
extern struct list_head purge_vmap_area_list;
extern atomic_long_t vmap_lazy_nr;
// Serialises purges; taken before any of the spinlocks above.
extern struct mutex vmap_purge_lock;

// Links va into a plain (busy or lazily freed) tree and its list; on an
// overlap it warns and leaves va linked nowhere.
void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head);
// Takes va out of a plain tree and its list; warns when it is in none.
void unlink_va(struct vmap_area *va, struct rb_root *root);
void drain_vmap_area_work(struct work_struct *work);

// The small-mapping blocks.
void vmap_block_queues_init(void);
void vfree_deferred_init(void);
void purge_fragmented_blocks_allcpus(void);

// Page-table work of vmalloc_map.cpp used by the blocks.
int vmap_pages_range(unsigned long addr, unsigned long end, u32 prot, struct page **pages, unsigned int page_shift);
void flush_cache_vmap(unsigned long start, unsigned long end);
void flush_cache_vunmap(unsigned long start, unsigned long end);
u32 vmalloc_prot(void);

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
                                     unsigned long flags, unsigned long start, unsigned long end, int node,
                                     gfp_t gfp_mask, const void *caller);

