#pragma once
// Sequence locks: a sequence count whose writers serialise on a spin lock.
// Readers retry; an exclusive reader takes the lock without bumping the
// count, excluding writers but not lock-free readers.
#include <norix/seqlock.h>
#include <norix/spinlock.h>

typedef struct {
    seqcount_t seqcount;
    spinlock_t lock;
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) { SEQCNT_ZERO(name), __SPIN_LOCK_UNLOCKED(name.lock) }
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline void seqlock_init(seqlock_t *sl)
{
    seqcount_init(&sl->seqcount);
    spin_lock_init(&sl->lock);
}
static inline unsigned read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
static inline unsigned read_seqretry(const seqlock_t *sl, unsigned start)
{
    return read_seqcount_retry(&sl->seqcount, start);
}
static inline void write_seqlock(seqlock_t *sl)
{
    spin_lock(&sl->lock);
    write_seqcount_begin(&sl->seqcount);
}
static inline void write_sequnlock(seqlock_t *sl)
{
    write_seqcount_end(&sl->seqcount);
    spin_unlock(&sl->lock);
}
static inline void read_seqlock_excl(seqlock_t *sl) { spin_lock(&sl->lock); }
static inline void read_sequnlock_excl(seqlock_t *sl) { spin_unlock(&sl->lock); }

// First pass lock-free (even seq), second pass exclusive (odd seq).
static inline void read_seqbegin_or_lock(seqlock_t *lock, unsigned *seq)
{
    if (!(*seq & 1))
        *seq = read_seqbegin(lock);
    else
        read_seqlock_excl(lock);
}
static inline int need_seqretry(seqlock_t *lock, unsigned seq) { return !(seq & 1) && read_seqretry(lock, seq); }
static inline void done_seqretry(seqlock_t *lock, unsigned seq)
{
    if (seq & 1)
        read_sequnlock_excl(lock);
}
