// Memory pools: allocate from the underlying allocator first, fall back to
// the reserve, refill the reserve before giving anything back.
#include <norix/mempool.h>
#include <norix/slab.h>
#include <norix/gfp.h>
#include <norix/bug.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/jiffies.h>
#include <norix/sched.h>
#include <norix/wait.h>
#include <asm/barrier.h>

namespace {

constexpr int max_elements = 0x3fffffff;

void add_element(mempool_t *pool, void *element)
{
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

} // namespace

void mempool_exit(mempool_t *pool)
{
    while (pool->curr_nr) {
        void *element = remove_element(pool);
        pool->free(element, pool->pool_data);
    }
    kfree(pool->elements);
    pool->elements = nullptr;
}

void mempool_destroy(mempool_t *pool)
{
    if (unlikely(!pool))
        return;
    mempool_exit(pool);
    kfree(pool);
}

int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                      void *pool_data, gfp_t gfp_mask, int node_id)
{
    spin_lock_init(&pool->lock);
    init_waitqueue_head(&pool->wait);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    if (min_nr < 0 || min_nr > max_elements)
        return -ENOMEM;
    pool->elements = static_cast<void **>(kmalloc_array(min_nr ? min_nr : 1, sizeof(void *), gfp_mask));
    if (!pool->elements)
        return -ENOMEM;
    while (pool->curr_nr < pool->min_nr) {
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (unlikely(!element)) {
            mempool_exit(pool);
            return -ENOMEM;
        }
        add_element(pool, element);
    }
    return 0;
}

int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
    return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                               gfp_t gfp_mask, int node_id)
{
    mempool_t *pool = static_cast<mempool_t *>(kzalloc(sizeof(*pool), gfp_mask));
    if (!pool)
        return nullptr;
    if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
        kfree(pool);
        return nullptr;
    }
    return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
    unsigned long flags;
    BUG_ON(new_min_nr <= 0);

    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        goto out_unlock;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    {
        if (new_min_nr > max_elements)
            return -ENOMEM;
        void **new_elements = static_cast<void **>(kmalloc_array(new_min_nr, sizeof(void *), GFP_KERNEL));
        if (!new_elements)
            return -ENOMEM;
        spin_lock_irqsave(&pool->lock, flags);
        if (unlikely(new_min_nr <= pool->min_nr)) {
            // Another resize grew it meanwhile.
            spin_unlock_irqrestore(&pool->lock, flags);
            kfree(new_elements);
            return 0;
        }
        memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(void *));
        kfree(pool->elements);
        pool->elements = new_elements;
        pool->min_nr = new_min_nr;
    }

    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
        if (!element)
            return 0;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
out_unlock:
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    unsigned long flags;
    gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    // The first attempt is light: the reserve is there for when it fails.
    gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (likely(element))
            return element;

        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->curr_nr)) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Pairs with the read barrier in mempool_free.
            smp_wmb();
            return element;
        }
        if (gfp_temp != gfp_mask) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = gfp_mask;
            continue;
        }
        if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }
        // Queued before the lock is dropped, so a free that refills the
        // reserve after that finds us on the queue. The time limit makes
        // us try the allocator again even when nothing comes back.
        struct wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(5 * HZ);
        finish_wait(&pool->wait, &wait);
    }
}

void mempool_free(void *element, mempool_t *pool)
{
    unsigned long flags;
    if (unlikely(element == nullptr))
        return;

    // Pairs with the write barrier in mempool_alloc: a free that follows an
    // allocation from the reserve sees the reserve short.
    smp_rmb();
    if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
        spin_lock_irqsave(&pool->lock, flags);
        if (likely(pool->curr_nr < pool->min_nr)) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            // Every waiter races for the element; the losers wait again.
            wake_up_all(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }
void mempool_kfree(void *element, void *pool_data) { kfree(element); }
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}
void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages(static_cast<struct page *>(element), (unsigned int)(long)pool_data);
}
