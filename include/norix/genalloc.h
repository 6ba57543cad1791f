#pragma once
// Pools of special memory (on-chip SRAM, device memory, atomic DMA pools)
// that the page and slab allocators do not manage. A pool is a list of
// chunks; each chunk tracks its granules of 2^min_alloc_order bytes in a
// bitmap. Allocation and freeing take no lock: bits are claimed with
// compare-and-exchange and the chunk list is walked under RCU.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <norix/atomic.h>

struct gen_pool;

// A search over one chunk's bitmap: (map, size in bits, first bit to look
// at, bits wanted, data, pool, chunk start address). Returns the first bit
// of a free run, or a value not below size when there is none.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size, unsigned long start,
                                        unsigned int nr, void *data, struct gen_pool *pool,
                                        unsigned long start_addr);

struct gen_pool {
    spinlock_t lock; // serialises chunk insertion only
    struct list_head chunks; // newest first
    int min_alloc_order;
    genpool_algo_t algo;
    void *data;
    const char *name;
};

struct gen_pool_chunk {
    struct list_head next_chunk;
    atomic_long_t avail; // free bytes; a pre-check, not a promise of a contiguous run
    phys_addr_t phys_addr;
    void *owner;
    unsigned long start_addr;
    unsigned long end_addr; // inclusive
    unsigned long bits[];
};

struct genpool_data_align {
    int align; // bytes
};

struct genpool_data_fixed {
    unsigned long offset; // bytes from the chunk start
};

struct gen_pool *gen_pool_create(int min_alloc_order, int nid);
void gen_pool_destroy(struct gen_pool *pool);

[[nodiscard]] int gen_pool_add_owner(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size,
                                     int nid, void *owner);

static inline int gen_pool_add_virt(struct gen_pool *pool, unsigned long addr, phys_addr_t phys, size_t size,
                                    int nid)
{
    return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}

// A chunk without a physical address: translation gives all ones.
static inline int gen_pool_add(struct gen_pool *pool, unsigned long addr, size_t size, int nid)
{
    return gen_pool_add_virt(pool, addr, (phys_addr_t)-1, size, nid);
}

unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner);

static inline unsigned long gen_pool_alloc_algo(struct gen_pool *pool, size_t size, genpool_algo_t algo,
                                                void *data)
{
    return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}

static inline unsigned long gen_pool_alloc(struct gen_pool *pool, size_t size)
{
    return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner);

static inline void gen_pool_free(struct gen_pool *pool, unsigned long addr, size_t size)
{
    gen_pool_free_owner(pool, addr, size, nullptr);
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
                              void *data);
void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
                               void *data);
void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align);

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr);
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size);
void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
                             void *data);
size_t gen_pool_avail(struct gen_pool *pool);
size_t gen_pool_size(struct gen_pool *pool);
void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data);

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, struct gen_pool *pool,
                                       unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                   void *data, struct gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, struct gen_pool *pool,
                                             unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, struct gen_pool *pool, unsigned long start_addr);
