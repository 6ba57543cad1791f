// General-purpose pools of special memory. Each chunk keeps one bit per
// granule; allocation claims a run of bits with compare-and-exchange and
// frees release them the same way, so neither path takes a lock or
// allocates, and both may run in atomic context on any CPU. The chunk list
// only grows while the pool lives, which lets readers walk it under RCU.
#include <norix/genalloc.h>
#include <norix/bitmap.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/log2.h>
#include <norix/mm.h>
#include <norix/rculist.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/vmalloc.h>

static inline size_t chunk_size(const struct gen_pool_chunk *chunk)
{
    return chunk->end_addr - chunk->start_addr + 1;
}

// Granules covering size bytes, without the overflow that rounding up by
// adding first would have for sizes near the top of the range.
static inline unsigned long size_to_bits(size_t size, int order)
{
    return (size >> order) + ((size & ((1UL << order) - 1)) != 0);
}

// Set the bits of mask in *addr unless one of them is set already.
static bool set_bits_ll(unsigned long *addr, unsigned long mask)
{
    unsigned long val = READ_ONCE(*addr);
    for (;;) {
        if (val & mask)
            return false;
        if (try_cmpxchg(addr, &val, val | mask))
            return true;
        cpu_relax();
    }
}

// Clear the bits of mask in *addr unless one of them is clear already.
static bool clear_bits_ll(unsigned long *addr, unsigned long mask)
{
    unsigned long val = READ_ONCE(*addr);
    for (;;) {
        if ((val & mask) != mask)
            return false;
        if (try_cmpxchg(addr, &val, val & ~mask))
            return true;
        cpu_relax();
    }
}

// Walk bits [start, start + nr) a word at a time, applying op to each word's
// mask. Returns how many bits were left undone when a word refused (0 when
// the whole run was done), so the caller can undo exactly what was applied.
template <bool (*op)(unsigned long *, unsigned long)>
static unsigned long bitmap_run_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    unsigned long *p = map + BIT_WORD(start);
    const unsigned long end = start + nr;
    unsigned long bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

    while (nr >= bits_in_word) {
        if (!op(p, mask))
            return nr;
        nr -= bits_in_word;
        bits_in_word = BITS_PER_LONG;
        mask = ~0UL;
        p++;
    }
    if (nr) {
        mask &= BITMAP_LAST_WORD_MASK(end);
        if (!op(p, mask))
            return nr;
    }
    return 0;
}

static unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_run_ll<set_bits_ll>(map, start, nr);
}

static unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
    return bitmap_run_ll<clear_bits_ll>(map, start, nr);
}

struct gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
    auto *pool = static_cast<struct gen_pool *>(kmalloc_node(sizeof(struct gen_pool), GFP_KERNEL, nid));
    if (!pool)
        return nullptr;
    spin_lock_init(&pool->lock);
    INIT_LIST_HEAD(&pool->chunks);
    pool->min_alloc_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->data = nullptr;
    pool->name = nullptr;
    return pool;
}

int gen_pool_add_owner(struct gen_pool *pool, unsigned long virt, phys_addr_t phys, size_t size, int nid,
                       void *owner)
{
    unsigned long nbits = size >> pool->min_alloc_order;
    size_t bytes = sizeof(struct gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(unsigned long);

    auto *chunk = static_cast<struct gen_pool_chunk *>(vzalloc_node(bytes, nid));
    if (unlikely(!chunk))
        return -ENOMEM;

    chunk->phys_addr = phys;
    chunk->start_addr = virt;
    chunk->end_addr = virt + size - 1;
    chunk->owner = owner;
    atomic_long_set(&chunk->avail, size);

    guard<spinlock_t> g(&pool->lock);
    list_add_rcu(&chunk->next_chunk, &pool->chunks);
    return 0;
}

phys_addr_t gen_pool_virt_to_phys(struct gen_pool *pool, unsigned long addr)
{
    struct gen_pool_chunk *chunk;
    phys_addr_t paddr = (phys_addr_t)-1;

    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        if (addr >= chunk->start_addr && addr <= chunk->end_addr) {
            // A chunk added without a physical address has none to offset.
            if (chunk->phys_addr != (phys_addr_t)-1)
                paddr = chunk->phys_addr + (addr - chunk->start_addr);
            break;
        }
    }
    rcu_read_unlock();
    return paddr;
}

// Tearing down a pool with blocks still handed out would leave their users
// writing into memory the pool's owner takes back: fatal by contract.
void gen_pool_destroy(struct gen_pool *pool)
{
    struct list_head *pos, *n;
    int order = pool->min_alloc_order;

    list_for_each_safe(pos, n, &pool->chunks) {
        auto *chunk = list_entry(pos, struct gen_pool_chunk, next_chunk);
        list_del(&chunk->next_chunk);

        unsigned long end_bit = chunk_size(chunk) >> order;
        BUG_ON(find_first_bit(chunk->bits, end_bit) < end_bit);
        vfree(chunk);
    }
    kfree_const(pool->name);
    kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(struct gen_pool *pool, size_t size, genpool_algo_t algo, void *data,
                                        void **owner)
{
    struct gen_pool_chunk *chunk;
    unsigned long addr = 0;
    int order = pool->min_alloc_order;

    if (owner)
        *owner = nullptr;
    if (size == 0)
        return 0;

    unsigned long nbits = size_to_bits(size, order);
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        if (size > (size_t)atomic_long_read(&chunk->avail))
            continue;

        unsigned long start_bit = 0;
        unsigned long end_bit = chunk_size(chunk) >> order;
        unsigned long bit;
        for (;;) {
            bit = algo(chunk->bits, end_bit, start_bit, nbits, data, pool, chunk->start_addr);
            if (bit >= end_bit)
                break;
            unsigned long remain = bitmap_set_ll(chunk->bits, bit, nbits);
            if (!remain)
                break;
            // Another CPU took part of the run between the search and the
            // claim: give back what this one got and search again.
            remain = bitmap_clear_ll(chunk->bits, bit, nbits - remain);
            BUG_ON(remain);
        }
        if (bit >= end_bit)
            continue;

        addr = chunk->start_addr + ((unsigned long)bit << order);
        atomic_long_sub((long)(nbits << order), &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        break;
    }
    rcu_read_unlock();
    return addr;
}

void *gen_pool_dma_alloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
                              void *data)
{
    if (!pool)
        return nullptr;

    unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return (void *)vaddr;
}

void *gen_pool_dma_alloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    struct genpool_data_align data = {.align = align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(struct gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
                               void *data)
{
    void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void *gen_pool_dma_zalloc(struct gen_pool *pool, size_t size, dma_addr_t *dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(struct gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
    struct genpool_data_align data = {.align = align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

// Freeing a range the pool never handed out would release granules that
// belong to someone else: every such contract breach is fatal. The range is
// also checked against the chunk's bitmap, not only its byte bounds, since
// a chunk whose size is not a whole number of granules has a tail that no
// bit stands for.
void gen_pool_free_owner(struct gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
    struct gen_pool_chunk *chunk;
    int order = pool->min_alloc_order;

    if (owner)
        *owner = nullptr;

    unsigned long nbits = size_to_bits(size, order);
    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        if (addr < chunk->start_addr || addr > chunk->end_addr)
            continue;

        BUG_ON(size && size - 1 > chunk->end_addr - addr);
        unsigned long start_bit = (addr - chunk->start_addr) >> order;
        BUG_ON(nbits > (chunk_size(chunk) >> order) - start_bit);
        unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
        BUG_ON(remain);
        atomic_long_add((long)(nbits << order), &chunk->avail);
        if (owner)
            *owner = chunk->owner;
        rcu_read_unlock();
        return;
    }
    rcu_read_unlock();
    BUG();
}

void gen_pool_for_each_chunk(struct gen_pool *pool,
                             void (*func)(struct gen_pool *pool, struct gen_pool_chunk *chunk, void *data),
                             void *data)
{
    struct gen_pool_chunk *chunk;

    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        func(pool, chunk, data);
    rcu_read_unlock();
}

// A range whose end wraps past the top of the address space lies in no
// chunk, however small the wrapped end comes out.
bool gen_pool_has_addr(struct gen_pool *pool, unsigned long start, size_t size)
{
    struct gen_pool_chunk *chunk;
    bool found = false;

    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
        if (start < chunk->start_addr || start > chunk->end_addr)
            continue;
        if (size == 0 || size - 1 <= chunk->end_addr - start) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

size_t gen_pool_avail(struct gen_pool *pool)
{
    struct gen_pool_chunk *chunk;
    size_t avail = 0;

    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        avail += atomic_long_read(&chunk->avail);
    rcu_read_unlock();
    return avail;
}

size_t gen_pool_size(struct gen_pool *pool)
{
    struct gen_pool_chunk *chunk;
    size_t size = 0;

    rcu_read_lock();
    list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
        size += chunk_size(chunk);
    rcu_read_unlock();
    return size;
}

void gen_pool_set_algo(struct gen_pool *pool, genpool_algo_t algo, void *data)
{
    rcu_read_lock();
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->data = data;
    rcu_read_unlock();
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                 void *data, struct gen_pool *pool, unsigned long start_addr)
{
    return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

// The alignment is in bytes; the chunk's own start may be off that
// alignment, so the granule offset of the start is folded into the search.
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
                                       unsigned int nr, void *data, struct gen_pool *pool,
                                       unsigned long start_addr)
{
    auto *alignment = static_cast<struct genpool_data_align *>(data);
    int order = pool->min_alloc_order;
    unsigned long align = (unsigned long)alignment->align;
    unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
    unsigned long align_off = (start_addr & (align - 1)) >> order;

    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                   void *data, struct gen_pool *pool, unsigned long start_addr)
{
    auto *fixed = static_cast<struct genpool_data_fixed *>(data);
    int order = pool->min_alloc_order;

    if (WARN_ON(fixed->offset & ((1UL << order) - 1)))
        return size;

    unsigned long offset_bit = fixed->offset >> order;
    unsigned long bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
    // A run found further on is not the range that was asked for.
    return bit == offset_bit ? bit : size;
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size, unsigned long start,
                                             unsigned int nr, void *data, struct gen_pool *pool,
                                             unsigned long start_addr)
{
    unsigned long align_mask = roundup_pow_of_two(nr) - 1;
    return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

// Prefer the tightest free stretch, to keep larger stretches whole for
// larger requests; an exact fit ends the search at once.
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
                                void *data, struct gen_pool *pool, unsigned long start_addr)
{
    unsigned long best = size;
    unsigned long best_len = size + 1;

    unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
    while (index < size) {
        unsigned long next_bit = find_next_bit(map, size, index + nr);
        if (next_bit - index < best_len) {
            best_len = next_bit - index;
            best = index;
            if (best_len == nr)
                return best;
        }
        index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
    }
    return best;
}
