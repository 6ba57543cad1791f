// Scalable bitmaps and sbitmap queues: lock-free tag allocation from
// per-CPU hints, deferred freeing, and batched wake-ups of the waiters.
#include <norix/sbitmap.h>
#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/errno.h>
#include <norix/random.h>

// The low `bits` bits (1 to BITS_PER_LONG) set.
static inline unsigned long low_mask(unsigned int bits) { return ~0UL >> (BITS_PER_LONG - bits); }

static void sb_word_andnot(unsigned long *word, unsigned long mask)
{
    __atomic_fetch_and(word, ~mask, __ATOMIC_SEQ_CST);
}

static unsigned int update_alloc_hint_before_get(struct sbitmap *sb, unsigned int depth)
{
    unsigned int hint = this_cpu_read(*sb->alloc_hint);

    if (unlikely(hint >= depth)) {
        hint = depth ? get_random_u32_below(depth) : 0;
        this_cpu_write(*sb->alloc_hint, hint);
    }
    return hint;
}

static void update_alloc_hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint, int nr)
{
    if (nr == -1) {
        // The map looked full: start over from the beginning next time.
        this_cpu_write(*sb->alloc_hint, 0);
    } else if (nr == (int)hint || unlikely(sb->round_robin)) {
        // Only move on when the hint itself was taken: otherwise other
        // CPUs share this word and the next search should start there.
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
        this_cpu_write(*sb->alloc_hint, hint);
    }
}

// Folds the word's deferred clears in. Without any, says whether a retry
// could find a free bit among the word's `depth` bits (from `alloc_hint`
// on when not wrapping).
static bool sbitmap_deferred_clear(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint, bool wrap)
{
    guard<spinlock_irqsave> g(&map->swap_lock);

    if (!READ_ONCE(map->cleared)) {
        if (depth == 0)
            return false;
        unsigned long word_mask = low_mask(depth);
        if (!wrap && alloc_hint)
            word_mask &= ~((1UL << alloc_hint) - 1);
        return (READ_ONCE(map->word) & word_mask) != word_mask;
    }
    unsigned long mask = xchg(&map->cleared, 0UL);
    sb_word_andnot(&map->word, mask);
    return true;
}

static unsigned int sbitmap_calculate_shift(unsigned int depth)
{
    unsigned int shift = SBITMAP_MAX_SHIFT;

    // Spread even small bitmaps over at least four words (cache lines).
    if (depth >= 4) {
        while ((4U << shift) > depth)
            shift--;
    }
    return shift;
}

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node, bool round_robin,
                      bool alloc_hint)
{
    if (shift < 0)
        shift = sbitmap_calculate_shift(depth);
    if (shift > SBITMAP_MAX_SHIFT)
        return -EINVAL;

    sb->shift = shift;
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(depth, 1U << shift);
    sb->round_robin = round_robin;
    // Set both so that sbitmap_free is safe on a depth-0 bitmap too.
    sb->map = nullptr;
    sb->alloc_hint = nullptr;
    if (depth == 0)
        return 0;

    if (alloc_hint) {
        sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
        if (!sb->alloc_hint)
            return -ENOMEM;
        if (!round_robin) {
            unsigned int cpu;
            for_each_possible_cpu(cpu)
                *per_cpu_ptr(sb->alloc_hint, cpu) = get_random_u32_below(depth);
        }
    }

    size_t bytes;
    if (!__builtin_mul_overflow((size_t)sb->map_nr, sizeof(*sb->map), &bytes))
        sb->map = static_cast<struct sbitmap_word *>(kvmalloc_node(bytes, flags | __GFP_ZERO, node));
    if (!sb->map) {
        free_percpu(sb->alloc_hint);
        sb->alloc_hint = nullptr;
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < sb->map_nr; i++)
        spin_lock_init(&sb->map[i].swap_lock);
    return 0;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
    unsigned int bits_per_word = 1U << sb->shift;

    for (unsigned int i = 0; i < sb->map_nr; i++)
        sbitmap_deferred_clear(&sb->map[i], 0, 0, false);
    sb->depth = depth;
    sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
}

// One word's first `depth` bits, from `hint` on; with `wrap` the search
// goes round once to the bits below the hint.
static int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
    int nr;

    // Starting at 0 there is nothing to wrap round to.
    wrap = wrap && hint;
    for (;;) {
        nr = find_next_zero_bit(word, depth, hint);
        if (unlikely(nr >= (int)depth)) {
            if (hint && wrap) {
                hint = 0;
                continue;
            }
            return -1;
        }
        if (!test_and_set_bit_lock(nr, word))
            break;
        // Another CPU took it: go on after it.
        hint = nr + 1;
        if (hint >= depth - 1)
            hint = 0;
    }
    return nr;
}

static int sbitmap_find_bit_in_word(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint,
                                    bool wrap)
{
    int nr;

    do {
        nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
        if (nr != -1)
            break;
    } while (sbitmap_deferred_clear(map, depth, alloc_hint, wrap));
    return nr;
}

// Visits every word once from `index`, searching at most `depth` bits of
// each; `alloc_hint` is the start bit in the first word only.
static int sbitmap_find_bit(struct sbitmap *sb, unsigned int depth, unsigned int index, unsigned int alloc_hint,
                            bool wrap)
{
    int nr = -1;

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        nr = sbitmap_find_bit_in_word(&sb->map[index], min_t(unsigned int, __map_depth(sb, index), depth),
                                      alloc_hint, wrap);
        if (nr != -1) {
            nr += index << sb->shift;
            break;
        }
        alloc_hint = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
    return nr;
}

static int __sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint)
{
    unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);

    // Round-robin allocation goes strictly upwards from the hint; otherwise
    // the hint only picks the word, and the search starts at its bit 0 to
    // keep allocations dense.
    if (sb->round_robin)
        alloc_hint = SB_NR_TO_BIT(sb, alloc_hint);
    else
        alloc_hint = 0;
    return sbitmap_find_bit(sb, UINT_MAX, index, alloc_hint, !sb->round_robin);
}

int sbitmap_get(struct sbitmap *sb)
{
    if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
        return -1;

    unsigned int depth = READ_ONCE(sb->depth);
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    int nr = __sbitmap_get(sb, hint);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
    if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
        return -1;

    unsigned int depth = READ_ONCE(sb->depth);
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    unsigned int index = SB_NR_TO_INDEX(sb, hint);
    unsigned int limit = min_t(unsigned long, shallow_depth, UINT_MAX);
    int nr = sbitmap_find_bit(sb, limit, index, SB_NR_TO_BIT(sb, hint), true);
    update_alloc_hint_after_get(sb, depth, hint, nr);
    return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
    for (unsigned int i = 0; i < sb->map_nr; i++) {
        if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
            return true;
    }
    return false;
}

static unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
    unsigned int weight = 0;

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        const struct sbitmap_word *word = &sb->map[i];
        unsigned long bits = set ? READ_ONCE(word->word) : READ_ONCE(word->cleared);
        weight += hweight_long(bits & low_mask(__map_depth(sb, i)));
    }
    return weight;
}

unsigned int sbitmap_weight(const struct sbitmap *sb)
{
    return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}

// Queue.

static unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
    unsigned int shift = sbq->sb.shift;
    // A shallow user can only ever free bits from the first
    // min_shallow_depth of each word: a batch larger than what such users
    // can hold would leave their waiters asleep.
    unsigned int shallow_depth = min(1U << shift, sbq->min_shallow_depth);
    unsigned int usable = (depth >> shift) * shallow_depth + min(depth & ((1U << shift) - 1), shallow_depth);

    return clamp_t(unsigned int, usable / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin, gfp_t flags,
                            int node)
{
    int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
    if (ret)
        return ret;

    sbq->min_shallow_depth = UINT_MAX;
    sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
    atomic_set(&sbq->wake_index, 0);
    atomic_set(&sbq->ws_active, 0);
    atomic_set(&sbq->completion_cnt, 0);
    atomic_set(&sbq->wakeup_cnt, 0);

    sbq->ws = static_cast<struct sbq_wait_state *>(
        kvmalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags | __GFP_ZERO, node));
    if (!sbq->ws) {
        sbitmap_free(&sbq->sb);
        return -ENOMEM;
    }
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
        init_waitqueue_head(&sbq->ws[i].wait);
    return 0;
}

static void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
    unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);

    if (sbq->wake_batch != wake_batch)
        WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
    // No users counts as one rather than dividing by zero.
    users = max(users, 1U);
    unsigned int depth = (sbq->sb.depth + users - 1) / users;

    WRITE_ONCE(sbq->wake_batch, clamp_t(unsigned int, depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH));
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
    sbitmap_queue_update_wake_batch(sbq, depth);
    sbitmap_resize(&sbq->sb, depth);
}

unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset)
{
    struct sbitmap *sb = &sbq->sb;

    if (unlikely(sb->round_robin) || nr_tags <= 0)
        return 0;

    unsigned int depth = READ_ONCE(sb->depth);
    unsigned int hint = update_alloc_hint_before_get(sb, depth);
    unsigned int index = SB_NR_TO_INDEX(sb, hint);

    for (unsigned int i = 0; i < sb->map_nr; i++) {
        struct sbitmap_word *map = &sb->map[index];
        unsigned int map_depth = __map_depth(sb, index);

        sbitmap_deferred_clear(map, 0, 0, true);
        unsigned long val = READ_ONCE(map->word);
        // A full word has nothing to give; a word whose only free bit is
        // its top one can still give a batch of one.
        if ((val & low_mask(map_depth)) != low_mask(map_depth)) {
            unsigned int nr = find_first_zero_bit(&val, map_depth);
            if (nr + nr_tags <= map_depth) {
                unsigned long get_mask = low_mask(nr_tags) << nr;

                while (!__atomic_compare_exchange_n(&map->word, &val, val | get_mask, false, __ATOMIC_SEQ_CST,
                                                    __ATOMIC_RELAXED))
                    ;
                // Keep only the bits this CPU set: others may have taken
                // some of the range meanwhile.
                get_mask = (get_mask & ~val) >> nr;
                if (get_mask) {
                    *offset = nr + (index << sb->shift);
                    update_alloc_hint_after_get(sb, depth, hint, *offset + nr_tags - 1);
                    return get_mask;
                }
            }
        }
        if (++index >= sb->map_nr)
            index = 0;
    }
    return 0;
}

int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
    WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
    return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
    sbq->min_shallow_depth = min_shallow_depth;
    sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

// Wakes up to nr exclusive waiters, round-robin over the queues from
// wake_index so that one busy queue does not take every wake-up.
static void __sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
    if (!atomic_read(&sbq->ws_active))
        return;

    int wake_index = atomic_read(&sbq->wake_index);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        struct sbq_wait_state *ws = &sbq->ws[wake_index];

        wake_index = sbq_index_inc(wake_index);
        if (waitqueue_active(&ws->wait)) {
            int woken = wake_up_nr(&ws->wait, nr);
            if (woken == nr)
                break;
            nr -= woken;
        }
    }
    if (wake_index != atomic_read(&sbq->wake_index))
        atomic_set(&sbq->wake_index, wake_index);
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
    unsigned int wake_batch = READ_ONCE(sbq->wake_batch);

    if (!atomic_read(&sbq->ws_active))
        return;

    // Only the CPU that moves wakeup_cnt on by a batch wakes that batch:
    // batches are neither lost nor woken twice.
    unsigned int cnt = atomic_add_return(nr, &sbq->completion_cnt);
    int wakeups = atomic_read(&sbq->wakeup_cnt);
    do {
        if (cnt - (unsigned int)wakeups < wake_batch)
            return;
    } while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + (int)wake_batch));

    __sbitmap_queue_wake_up(sbq, wake_batch);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
    // Orders the tag owner's stores before the release, and the release
    // before the waiter check, pairing with the waiter's state barrier.
    smp_mb__before_atomic();
    sbitmap_deferred_clear_bit(&sbq->sb, nr);
    smp_mb__after_atomic();
    sbitmap_queue_wake_up(sbq, 1);
    sbitmap_update_cpu_hint(&sbq->sb, cpu, nr);
}

void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
    struct sbitmap *sb = &sbq->sb;
    unsigned long *addr = nullptr;
    unsigned long mask = 0;

    if (nr_tags <= 0)
        return;

    smp_mb__before_atomic();
    for (int i = 0; i < nr_tags; i++) {
        const int tag = tags[i] - offset;
        unsigned long *this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;

        // One atomic per run of tags in the same word.
        if (addr && addr != this_addr) {
            sb_word_andnot(addr, mask);
            mask = 0;
        }
        addr = this_addr;
        mask |= 1UL << SB_NR_TO_BIT(sb, tag);
    }
    sb_word_andnot(addr, mask);
    smp_mb__after_atomic();
    sbitmap_queue_wake_up(sbq, nr_tags);
    sbitmap_update_cpu_hint(sb, raw_smp_processor_id(), tags[nr_tags - 1] - offset);
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
    // Pairs with the waiters' state barrier: a waiter registered before
    // this call is seen.
    smp_mb();
    int wake_index = atomic_read(&sbq->wake_index);
    for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
        struct sbq_wait_state *ws = &sbq->ws[wake_index];

        if (waitqueue_active(&ws->wait))
            wake_up(&ws->wait);
        wake_index = sbq_index_inc(wake_index);
    }
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
    if (!sbq_wait->sbq) {
        sbq_wait->sbq = sbq;
        atomic_inc(&sbq->ws_active);
        add_wait_queue(&ws->wait, &sbq_wait->wait);
    }
}

// The caller serialises with the wait queue (typically from the entry's own
// wake function, under the queue's lock).
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
    list_del_init(&sbq_wait->wait.entry);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq_wait->sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
                             int state)
{
    if (!sbq_wait->sbq) {
        atomic_inc(&sbq->ws_active);
        sbq_wait->sbq = sbq;
    }
    prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
    finish_wait(&ws->wait, &sbq_wait->wait);
    if (sbq_wait->sbq) {
        atomic_dec(&sbq->ws_active);
        sbq_wait->sbq = nullptr;
    }
}
