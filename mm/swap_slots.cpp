// Per-CPU caches of swap slots: a batch of reserved slots to hand out and
// a batch of freed slots to return, so that the area lock and its scan
// stay off the hot path. They are off while free swap is scarce and while
// an area is being swapped off.
#include <norix/swapfile.h>
#include <norix/swap.h>
#include <norix/mm.h>
#include <norix/percpu.h>
#include <norix/cpu.h>
#include <norix/cpuhotplug.h>
#include <norix/cpumask.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/printk.h>
#include "swap_internal.h"

struct swap_slots_cache {
    bool lock_initialized;
    struct mutex alloc_lock;
    swp_entry_t *slots;
    int nr;
    int cur;
    spinlock_t free_lock;
    swp_entry_t *slots_ret;
    int n_ret;
};

static DEFINE_PER_CPU(struct swap_slots_cache, swp_slots);
static bool swap_slot_cache_active;
static bool swap_slot_cache_enabled;
static bool swap_slot_cache_initialized;
static DEFINE_MUTEX(swap_slots_cache_mutex);
static DEFINE_MUTEX(swap_slots_cache_enable_mutex);

#define SLOTS_CACHE 0x1
#define SLOTS_CACHE_RET 0x2
// Free slots per online CPU to switch the caches on, and off again.
#define THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE (5 * SWAP_BATCH)
#define THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE (2 * SWAP_BATCH)

static bool use_swap_slot_cache(void)
{
    return READ_ONCE(swap_slot_cache_active) && READ_ONCE(swap_slot_cache_enabled);
}

bool swap_slots_cache_in_use(void) { return use_swap_slot_cache(); }

static void drain_slots_cache_cpu(unsigned int cpu, unsigned int type, bool free_slots)
{
    struct swap_slots_cache *cache = &per_cpu(swp_slots, cpu);
    swp_entry_t *slots = nullptr;

    if ((type & SLOTS_CACHE) && cache->slots) {
        mutex_lock(&cache->alloc_lock);
        swapcache_free_entries(cache->slots + cache->cur, cache->nr);
        cache->cur = 0;
        cache->nr = 0;
        if (free_slots && cache->slots) {
            kvfree(cache->slots);
            cache->slots = nullptr;
        }
        mutex_unlock(&cache->alloc_lock);
    }
    if ((type & SLOTS_CACHE_RET) && cache->slots_ret) {
        spin_lock_irq(&cache->free_lock);
        swapcache_free_entries(cache->slots_ret, cache->n_ret);
        cache->n_ret = 0;
        if (free_slots && cache->slots_ret) {
            slots = cache->slots_ret;
            cache->slots_ret = nullptr;
        }
        spin_unlock_irq(&cache->free_lock);
        kvfree(slots);
    }
}

static void __drain_swap_slots_cache(unsigned int type)
{
    unsigned int cpu;
    for_each_online_cpu(cpu)
        drain_slots_cache_cpu(cpu, type, false);
}

static void deactivate_swap_slots_cache(void)
{
    mutex_lock(&swap_slots_cache_mutex);
    swap_slot_cache_active = false;
    __drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
    mutex_unlock(&swap_slots_cache_mutex);
}

static void reactivate_swap_slots_cache(void)
{
    mutex_lock(&swap_slots_cache_mutex);
    swap_slot_cache_active = true;
    mutex_unlock(&swap_slots_cache_mutex);
}

static bool check_cache_active(void)
{
    if (!swap_slot_cache_enabled)
        return false;
    long pages = get_nr_swap_pages();
    if (!swap_slot_cache_active) {
        if (pages > (long)num_online_cpus() * THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE)
            reactivate_swap_slots_cache();
        goto out;
    }
    if (pages < (long)num_online_cpus() * THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE)
        deactivate_swap_slots_cache();
out:
    return swap_slot_cache_active;
}

static int alloc_swap_slot_cache(unsigned int cpu)
{
    auto *slots = (swp_entry_t *)kvzalloc(SWAP_BATCH * sizeof(swp_entry_t), GFP_KERNEL);
    if (!slots)
        return -ENOMEM;
    auto *slots_ret = (swp_entry_t *)kvzalloc(SWAP_BATCH * sizeof(swp_entry_t), GFP_KERNEL);
    if (!slots_ret) {
        kvfree(slots);
        return -ENOMEM;
    }
    mutex_lock(&swap_slots_cache_mutex);
    struct swap_slots_cache *cache = &per_cpu(swp_slots, cpu);
    if (cache->slots || cache->slots_ret) {
        // An earlier online that was never undone.
        mutex_unlock(&swap_slots_cache_mutex);
        kvfree(slots);
        kvfree(slots_ret);
        return 0;
    }
    if (!cache->lock_initialized) {
        mutex_init(&cache->alloc_lock);
        spin_lock_init(&cache->free_lock);
        cache->lock_initialized = true;
    }
    cache->nr = 0;
    cache->cur = 0;
    cache->n_ret = 0;
    // Users test slots without the locks: publish them last.
    mb();
    cache->slots = slots;
    cache->slots_ret = slots_ret;
    mutex_unlock(&swap_slots_cache_mutex);
    return 0;
}

static int free_slot_cache(unsigned int cpu)
{
    mutex_lock(&swap_slots_cache_mutex);
    drain_slots_cache_cpu(cpu, SLOTS_CACHE | SLOTS_CACHE_RET, true);
    mutex_unlock(&swap_slots_cache_mutex);
    return 0;
}

void enable_swap_slots_cache(void)
{
    mutex_lock(&swap_slots_cache_enable_mutex);
    if (!swap_slot_cache_initialized) {
        int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", alloc_swap_slot_cache, free_slot_cache);
        if (WARN_ONCE(ret < 0, "Cache allocation failed (%s), operating without swap slots cache.\n",
                      "enable_swap_slots_cache"))
            goto out_unlock;
        swap_slot_cache_initialized = true;
    }
    swap_slot_cache_enabled = has_usable_swap();
out_unlock:
    mutex_unlock(&swap_slots_cache_enable_mutex);
}

void disable_swap_slots_cache_lock(void)
{
    mutex_lock(&swap_slots_cache_enable_mutex);
    swap_slot_cache_enabled = false;
    if (swap_slot_cache_initialized) {
        cpus_read_lock();
        __drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
        cpus_read_unlock();
    }
}

void reenable_swap_slots_cache_unlock(void)
{
    swap_slot_cache_enabled = has_usable_swap();
    mutex_unlock(&swap_slots_cache_enable_mutex);
}

static int refill_swap_slots_cache(struct swap_slots_cache *cache)
{
    if (!use_swap_slot_cache())
        return 0;
    cache->cur = 0;
    if (swap_slot_cache_active)
        cache->nr = get_swap_pages(SWAP_BATCH, cache->slots);
    return cache->nr;
}

void free_swap_slot(swp_entry_t entry)
{
    struct swap_slots_cache *cache = raw_cpu_ptr(&swp_slots);
    if (likely(use_swap_slot_cache() && cache->slots_ret)) {
        spin_lock_irq(&cache->free_lock);
        // Switched off meanwhile: return the slot directly.
        if (!use_swap_slot_cache() || !cache->slots_ret) {
            spin_unlock_irq(&cache->free_lock);
            goto direct_free;
        }
        if (cache->n_ret >= SWAP_BATCH) {
            swapcache_free_entries(cache->slots_ret, cache->n_ret);
            cache->n_ret = 0;
        }
        cache->slots_ret[cache->n_ret++] = entry;
        spin_unlock_irq(&cache->free_lock);
        return;
    }
direct_free:
    swapcache_free_entries(&entry, 1);
}

swp_entry_t folio_alloc_swap(struct folio *folio)
{
    swp_entry_t entry{0};
    if (folio_test_large(folio))
        return entry;

    // Preemption stays on: the mutex guards the cache even when the task
    // moves to another CPU.
    struct swap_slots_cache *cache = raw_cpu_ptr(&swp_slots);
    if (check_cache_active() && cache->slots) {
        mutex_lock(&cache->alloc_lock);
        if (cache->slots) {
        repeat:
            if (cache->nr) {
                entry = cache->slots[cache->cur];
                cache->slots[cache->cur++].val = 0;
                cache->nr--;
            } else if (refill_swap_slots_cache(cache)) {
                goto repeat;
            }
        }
        mutex_unlock(&cache->alloc_lock);
        if (entry.val)
            return entry;
    }
    get_swap_pages(1, &entry);
    // The memory controller is off: the slot's charge always succeeds.
    return entry;
}

void drain_slots_caches(void) { __drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET); }
