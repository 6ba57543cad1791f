// The scatterlist pools: arrays of 8 to 128 entries from mempools, so that
// the block I/O path can build its tables atomically under memory pressure.
#include <norix/scatterlist.h>
#include <norix/mempool.h>
#include <norix/slab.h>
#include <norix/init.h>
#include <norix/log2.h>
#include <norix/printk.h>

struct sg_pool {
    size_t size;
    const char *name;
    struct kmem_cache *slab;
    mempool_t *pool;
};

#define SG_MEMPOOL_NR 5
#define SG_MEMPOOL_SIZE 2

static struct sg_pool sg_pools[SG_MEMPOOL_NR] = {
    {8, "sgpool-8", nullptr, nullptr},   {16, "sgpool-16", nullptr, nullptr}, {32, "sgpool-32", nullptr, nullptr},
    {64, "sgpool-64", nullptr, nullptr}, {128, "sgpool-128", nullptr, nullptr},
};

static unsigned int sg_pool_index(unsigned short nents)
{
    BUG_ON(nents > SG_CHUNK_SIZE);
    if (nents <= 8)
        return 0;
    return order_base_2(nents) - 3;
}

static void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
    mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

static struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
    return static_cast<struct scatterlist *>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp_mask));
}

void sg_free_table_chained(struct sg_table *table, unsigned nents_first_chunk)
{
    if (table->orig_nents <= nents_first_chunk)
        return;
    if (nents_first_chunk == 1)
        nents_first_chunk = 0;
    __sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->orig_nents);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
                           unsigned nents_first_chunk)
{
    BUG_ON(!nents);
    if (first_chunk && nents_first_chunk) {
        if (static_cast<unsigned>(nents) <= nents_first_chunk) {
            table->nents = table->orig_nents = nents;
            sg_init_table(table->sgl, nents);
            return 0;
        }
    }
    // A chunk must hold a data entry besides the link.
    if (nents_first_chunk <= 1) {
        first_chunk = nullptr;
        nents_first_chunk = 0;
    }
    int ret = __sg_alloc_table(table, nents, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC, sg_pool_alloc);
    if (unlikely(ret))
        sg_free_table_chained(table, nents_first_chunk);
    return ret;
}

static void sg_pool_destroy_all()
{
    for (auto &sgp : sg_pools) {
        mempool_destroy(sgp.pool);
        kmem_cache_destroy(sgp.slab);
        sgp.pool = nullptr;
        sgp.slab = nullptr;
    }
}

int __init sg_pool_init(void)
{
    for (auto &sgp : sg_pools) {
        sgp.slab = kmem_cache_create(sgp.name, sgp.size * sizeof(struct scatterlist), 0, SLAB_HWCACHE_ALIGN, nullptr);
        if (!sgp.slab) {
            pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
            sg_pool_destroy_all();
            return -ENOMEM;
        }
        sgp.pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp.slab);
        if (!sgp.pool) {
            pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
            sg_pool_destroy_all();
            return -ENOMEM;
        }
    }
    return 0;
}
subsys_initcall(sg_pool_init);
