#pragma once
// Scalable bitmaps: a fixed-depth set of tags spread over words that each
// sit on their own cache lines, allocated from per-CPU hints and freed
// through a second "cleared" word, so CPUs taking and releasing tags at
// once touch different lines. The queue form adds eight wait queues whose
// waiters are woken in batches as tags are freed.
#include <norix/atomic.h>
#include <norix/bitops.h>
#include <norix/gfp_types.h>
#include <norix/kernel.h>
#include <norix/percpu.h>
#include <norix/slab.h>
#include <norix/spinlock.h>
#include <norix/wait.h>

// At most 2^5 = 32 bits are used per word, whatever the width of long.
#define SBITMAP_MAX_SHIFT 5

struct sbitmap_word {
    // Bit set: allocated.
    alignas(64) unsigned long word;
    // Freed but still set in `word`, folded back in bulk when a search
    // finds the word full.
    alignas(64) unsigned long cleared;
    // Serialises folding `cleared` into `word`.
    spinlock_t swap_lock;
};

struct sbitmap {
    unsigned int depth;
    unsigned int shift; // bit n lives in word n >> shift
    unsigned int map_nr;
    bool round_robin; // allocate in strictly increasing order
    struct sbitmap_word *map;
    // Per CPU: where the next search starts; null without hints.
    unsigned int *alloc_hint;
};

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbq_wait_state {
    alignas(64) wait_queue_head_t wait;
};

struct sbitmap_queue {
    struct sbitmap sb;
    unsigned int wake_batch; // freed bits per wake-up
    atomic_t wake_index;     // the queue the next wake-up starts at
    struct sbq_wait_state *ws;
    atomic_t ws_active; // waiters registered through struct sbq_wait
    // The smallest shallow depth any user will ask for.
    unsigned int min_shallow_depth;
    atomic_t completion_cnt; // bits freed while waiters were present
    atomic_t wakeup_cnt;     // of those, already turned into wake-ups
};

// `sbq` is set while the entry counts in the queue's ws_active.
struct sbq_wait {
    struct sbitmap_queue *sbq;
    struct wait_queue_entry wait;
};

#define DEFINE_SBQ_WAIT(name)                                                                          \
    struct sbq_wait name = {                                                                           \
        .sbq = nullptr,                                                                                \
        .wait = {.flags = 0, .private_ = current, .func = autoremove_wake_function,                    \
                 .entry = LIST_HEAD_INIT((name).wait.entry)},                                          \
    }

#define SB_NR_TO_INDEX(sb, bitnr) ((bitnr) >> (sb)->shift)
#define SB_NR_TO_BIT(sb, bitnr) ((bitnr) & ((1U << (sb)->shift) - 1U))

// shift < 0 chooses one that spreads the bitmap over at least four words.
[[nodiscard]] int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
                                    bool round_robin, bool alloc_hint);

static inline void sbitmap_free(struct sbitmap *sb)
{
    free_percpu(sb->alloc_hint);
    kvfree(sb->map);
    sb->alloc_hint = nullptr;
    sb->map = nullptr;
}

// Usable bits of word `index`: only the last word may be short.
static inline unsigned int __map_depth(const struct sbitmap *sb, int index)
{
    if (index == (int)sb->map_nr - 1)
        return sb->depth - (index << sb->shift);
    return 1U << sb->shift;
}

// The deferred clears are applied first; the word array is not reallocated,
// so depth must fit the words allocated at init.
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
// The allocated bit number, or -1.
int sbitmap_get(struct sbitmap *sb);
// As sbitmap_get, using only the first shallow_depth bits of each word.
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int sbitmap_weight(const struct sbitmap *sb);

static inline unsigned long *__sbitmap_word(struct sbitmap *sb, unsigned int bitnr)
{
    return &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word;
}

static inline void sbitmap_set_bit(struct sbitmap *sb, unsigned int bitnr)
{
    set_bit(SB_NR_TO_BIT(sb, bitnr), __sbitmap_word(sb, bitnr));
}

static inline void sbitmap_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
    clear_bit(SB_NR_TO_BIT(sb, bitnr), __sbitmap_word(sb, bitnr));
}

static inline int sbitmap_test_bit(struct sbitmap *sb, unsigned int bitnr)
{
    return test_bit(SB_NR_TO_BIT(sb, bitnr), __sbitmap_word(sb, bitnr));
}

// Frees without touching `word`, which allocators are contending on.
static inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
    set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared);
}

// The freeing CPU's next search starts at the bit it freed: it is likely
// still in its cache.
static inline void sbitmap_update_cpu_hint(struct sbitmap *sb, int cpu, int tag)
{
    if (likely(!sb->round_robin && tag < (int)sb->depth))
        WRITE_ONCE(*per_cpu_ptr(sb->alloc_hint, cpu), tag);
}

static inline void sbitmap_put(struct sbitmap *sb, unsigned int bitnr)
{
    sbitmap_deferred_clear_bit(sb, bitnr);
    if (likely(sb->alloc_hint && !sb->round_robin && bitnr < sb->depth))
        *raw_cpu_ptr(sb->alloc_hint) = bitnr;
}

typedef bool (*sb_for_each_fn)(struct sbitmap *sb, unsigned int bitnr, void *data);

// Calls fn for each allocated bit, starting at `start` and wrapping round
// once, until fn returns false.
static inline void __sbitmap_for_each_set(struct sbitmap *sb, unsigned int start, sb_for_each_fn fn, void *data)
{
    unsigned int index, nr, scanned = 0;

    if (unlikely(start >= sb->depth))
        start = 0;
    index = SB_NR_TO_INDEX(sb, start);
    nr = SB_NR_TO_BIT(sb, start);
    while (scanned < sb->depth) {
        unsigned int depth = min_t(unsigned int, __map_depth(sb, index) - nr, sb->depth - scanned);
        unsigned long word = sb->map[index].word & ~sb->map[index].cleared;

        scanned += depth;
        depth += nr;
        while (word) {
            nr = find_next_bit(&word, depth, nr);
            if (nr >= depth)
                break;
            if (!fn(sb, (index << sb->shift) + nr, data))
                return;
            nr++;
        }
        nr = 0;
        if (++index >= sb->map_nr)
            index = 0;
    }
}

static inline void sbitmap_for_each_set(struct sbitmap *sb, sb_for_each_fn fn, void *data)
{
    __sbitmap_for_each_set(sb, 0, fn, data);
}

// Queue.

[[nodiscard]] int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
                                          bool round_robin, gfp_t flags, int node);

static inline void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
    kvfree(sbq->ws);
    sbq->ws = nullptr;
    sbitmap_free(&sbq->sb);
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);

static inline int __sbitmap_queue_get(struct sbitmap_queue *sbq) { return sbitmap_get(&sbq->sb); }

// A mask of up to nr_tags bits allocated in one word (bit k of the mask is
// tag *offset + k), or 0.
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);

// Notes the CPU the tag was taken on, for sbitmap_queue_clear.
static inline int sbitmap_queue_get(struct sbitmap_queue *sbq, unsigned int *cpu)
{
    int nr;

    *cpu = get_cpu();
    nr = __sbitmap_queue_get(sbq);
    put_cpu();
    return nr;
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);

// The bitmap's state, its allocated bits as a hex dump, and the queue's
// state, as text in a seq file.
struct seq_file;
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

static inline int sbq_index_inc(int index) { return (index + 1) & (SBQ_WAIT_QUEUES - 1); }

static inline void sbq_index_atomic_inc(atomic_t *index)
{
    int old = atomic_read(index);
    int n = sbq_index_inc(old);
    atomic_cmpxchg(index, old, n);
}

// The wait queue at *wait_index, which then moves on to the next.
static inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *sbq, atomic_t *wait_index)
{
    struct sbq_wait_state *ws = &sbq->ws[atomic_read(wait_index)];
    sbq_index_atomic_inc(wait_index);
    return ws;
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
                             int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
