#pragma once
// State shared by the area allocator and the vm-area code.
#include <norix/vmalloc.h>
#include <norix/atomic.h>
#include <norix/spinlock.h>

extern struct kmem_cache *vmap_area_cachep;
extern spinlock_t vmap_area_lock;
extern struct list_head vmap_area_list;
extern struct list_head free_vmap_area_list;
extern struct list_head purge_vmap_area_list;
extern atomic_long_t vmap_lazy_nr;

// Links a busy record into the busy set; false (and a warning) on overlap.
bool link_busy_vmap_area(struct vmap_area *va);
