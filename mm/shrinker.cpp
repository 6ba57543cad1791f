// The shrinker registry and the slab-scanning policy of reclaim.
#include <norix/shrinker.h>
#include <norix/rwsem.h>
#include <norix/slab.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/memblock.h>
#include <norix/vmstat.h>
#include <norix/kernel.h>

LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

// Memory cgroups are not built: a cgroup-aware shrinker is treated as a
// global one, and cgroup reclaim never reaches shrink_slab_memcg.
static bool mem_cgroup_disabled(void) { return true; }

static int __prealloc_shrinker(struct shrinker *shrinker)
{
    if (shrinker->flags & SHRINKER_FLAG_MEMCG)
        shrinker->flags &= ~SHRINKER_FLAG_MEMCG;
    shrinker->id = -1;

    unsigned int size = (shrinker->flags & SHRINKER_FLAG_NUMA) ? MAX_NUMNODES : 1;
    shrinker->nr_deferred = (atomic_long_t *)kcalloc(size, sizeof(atomic_long_t), GFP_KERNEL);
    if (!shrinker->nr_deferred)
        return -ENOMEM;
    return 0;
}

int prealloc_shrinker(struct shrinker *shrinker, const char *fmt, ...)
{
    (void)fmt;
    return __prealloc_shrinker(shrinker);
}

void free_prealloced_shrinker(struct shrinker *shrinker)
{
    kfree(shrinker->nr_deferred);
    shrinker->nr_deferred = nullptr;
}

void register_shrinker_prepared(struct shrinker *shrinker)
{
    down_write(&shrinker_rwsem);
    list_add_tail(&shrinker->list, &shrinker_list);
    shrinker->flags |= SHRINKER_FLAG_REGISTERED;
    up_write(&shrinker_rwsem);
}

int register_shrinker(struct shrinker *shrinker, const char *fmt, ...)
{
    (void)fmt;
    int err = __prealloc_shrinker(shrinker);
    if (err)
        return err;
    register_shrinker_prepared(shrinker);
    return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
    if (!(shrinker->flags & SHRINKER_FLAG_REGISTERED))
        return;
    down_write(&shrinker_rwsem);
    list_del(&shrinker->list);
    shrinker->flags &= ~SHRINKER_FLAG_REGISTERED;
    up_write(&shrinker_rwsem);
    kfree(shrinker->nr_deferred);
    shrinker->nr_deferred = nullptr;
}

void synchronize_shrinkers(void)
{
    down_write(&shrinker_rwsem);
    up_write(&shrinker_rwsem);
}

// A writer queued on the semaphore: reclaim steps aside for it.
static bool shrinker_rwsem_contended(void)
{
    return atomic_long_read(&shrinker_rwsem.count) & RWSEM_FLAG_WAITERS;
}

static atomic_long_t *deferred_counter(struct shrinker *shrinker, struct shrink_control *sc)
{
    int nid = (shrinker->flags & SHRINKER_FLAG_NUMA) ? sc->nid : 0;
    return &shrinker->nr_deferred[nid];
}

static unsigned long do_shrink_slab(struct shrink_control *sc, struct shrinker *shrinker, int priority)
{
    unsigned long freed = 0;
    long batch_size = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
    long scanned = 0;

    unsigned long count = shrinker->count_objects(shrinker, sc);
    if (count == 0 || count == SHRINK_RESULT_EMPTY)
        return count;
    long freeable = (long)count;

    atomic_long_t *deferred = deferred_counter(shrinker, sc);
    long nr = atomic_long_xchg(deferred, 0);

    u64 delta;
    if (shrinker->seeks) {
        delta = ((u64)(freeable >> priority) * 4) / (unsigned)shrinker->seeks;
    } else {
        // Objects that cost nothing to recreate are trimmed harder.
        delta = freeable / 2;
    }

    long total_scan = (long)min_t(u64, (u64)(nr >> priority) + delta, (u64)freeable * 2);

    // A cache smaller than a batch is still scanned when the whole of it
    // is due.
    while (total_scan >= batch_size || total_scan >= freeable) {
        unsigned long nr_to_scan = min_t(long, batch_size, total_scan);
        sc->nr_to_scan = nr_to_scan;
        sc->nr_scanned = nr_to_scan;
        unsigned long ret = shrinker->scan_objects(shrinker, sc);
        if (ret == SHRINK_RESULT_STOP)
            break;
        freed += ret;
        count_vm_events(SLABS_SCANNED, (long)sc->nr_scanned);
        total_scan -= (long)sc->nr_scanned;
        scanned += (long)sc->nr_scanned;
        if (sc->nr_scanned == 0 && ret == 0)
            break; // nothing looked at and nothing freed: no progress to make
    }

    long next_deferred = (long)min_t(s64, max_t(s64, (s64)nr + (s64)delta - scanned, 0), (s64)freeable * 2);
    atomic_long_add(next_deferred, deferred);
    return freed;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority)
{
    unsigned long freed = 0;

    // Cgroup reclaim walks a cgroup's shrinker bitmap; without memory
    // cgroups every call is root reclaim.
    if (!mem_cgroup_disabled() && memcg)
        return 0;

    if (!down_read_trylock(&shrinker_rwsem))
        return 0;

    struct shrinker *shrinker;
    list_for_each_entry(shrinker, &shrinker_list, list) {
        struct shrink_control sc = {};
        sc.gfp_mask = gfp_mask;
        sc.nid = nid;
        sc.memcg = memcg;
        unsigned long ret = do_shrink_slab(&sc, shrinker, priority);
        if (ret == SHRINK_RESULT_EMPTY)
            ret = 0;
        freed += ret;
        // Let a registration waiting for the lock through; report progress
        // so the caller does not conclude that nothing can be freed.
        if (shrinker_rwsem_contended()) {
            freed = freed ? freed : 1;
            break;
        }
    }
    up_read(&shrinker_rwsem);
    return freed;
}

void drop_slab(void)
{
    int shift = 0;
    unsigned long freed;

    do {
        freed = 0;
        for (int nid = 0; nid < MAX_NUMNODES; nid++) {
            if (__fatal_signal_pending(current))
                return;
            freed += shrink_slab(GFP_KERNEL, nid, nullptr, 0);
        }
    } while ((freed >> shift++) > 1);
}
