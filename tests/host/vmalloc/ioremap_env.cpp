#include "ioremap_env.h"
#include "vmap_check.h"
#include <asm/cacheflush.h>
#include <asm/cachetype.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <norix/memblock.h>
#include <norix/slab.h>

#include <gtest/gtest.h>

int host_io_maps;
std::vector<struct map_desc> host_created_mappings;

unsigned int cacheid = CACHEID_VIPT_NONALIASING;
struct cpu_cache_fns cpu_cache;
pmdval_t swapper_pg_dir[PTRS_PER_PGD * 2];

bool memblock_is_map_memory(phys_addr_t) { return false; }
const struct mem_type *get_mem_type(unsigned int type)
{
    static const struct mem_type any = {};
    return type < MT_NR_TYPES ? &any : nullptr;
}
int set_memory_ro(unsigned long, int) { return 0; }
void early_ioremap_setup(void) {}
int ioremap_page_range(unsigned long, unsigned long, phys_addr_t, u32)
{
    host_io_maps++;
    return 0;
}
void create_mapping(const struct map_desc *md) { host_created_mappings.push_back(*md); }
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t, phys_addr_t, phys_addr_t, int)
{
    return kzalloc(size, GFP_KERNEL);
}
void vunmap(const void *addr)
{
    struct vmap_area *va = find_unlink_vmap_area((unsigned long)addr);
    ASSERT_NE(va, nullptr);
    struct vm_struct *vm = va->vm;
    free_vmap_area_noflush(va);
    kfree(vm);
}
