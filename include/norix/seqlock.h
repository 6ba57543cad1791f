#pragma once
// Sequence counts: one writer (serialised by its own lock) bumps the count
// around each change; lock-free readers retry when it was odd or moved.
// The latch form keeps two copies so that a reader interrupting the writer
// on the same CPU still finds a complete one.
#include <norix/compiler.h>
#include <norix/types.h>
#include <asm/barrier.h>
#include <asm/processor.h>

typedef struct seqcount {
    unsigned sequence;
} seqcount_t;

typedef seqcount_t seqcount_raw_spinlock_t;

typedef struct {
    seqcount_t seqcount;
} seqcount_latch_t;

#define SEQCNT_ZERO(name) { 0 }
#define SEQCNT_RAW_SPINLOCK_ZERO(name, lock) { 0 }
#define SEQCNT_LATCH_ZERO(name) { { 0 } }

static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

static __always_inline unsigned raw_read_seqcount(const seqcount_t *s)
{
    unsigned seq = READ_ONCE(s->sequence);
    smp_rmb();
    return seq;
}

// Waits out a writer in progress, then opens a read section.
static __always_inline unsigned read_seqcount_begin(const seqcount_t *s)
{
    unsigned seq;

    while ((seq = READ_ONCE(s->sequence)) & 1)
        cpu_relax();
    smp_rmb();
    return seq;
}
#define raw_read_seqcount_begin(s) read_seqcount_begin(s)

static __always_inline int read_seqcount_retry(const seqcount_t *s, unsigned start)
{
    smp_rmb();
    return unlikely(READ_ONCE(s->sequence) != start);
}

static __always_inline void write_seqcount_begin(seqcount_t *s)
{
    WRITE_ONCE(s->sequence, s->sequence + 1);
    smp_wmb();
}

static __always_inline void write_seqcount_end(seqcount_t *s)
{
    smp_wmb();
    WRITE_ONCE(s->sequence, s->sequence + 1);
}
#define raw_write_seqcount_begin(s) write_seqcount_begin(s)
#define raw_write_seqcount_end(s) write_seqcount_end(s)

// Latch: readers use copy (seq & 1); the writer flips readers to the other
// copy before touching one.
static __always_inline unsigned raw_read_seqcount_latch(const seqcount_latch_t *s)
{
    return READ_ONCE(s->seqcount.sequence);
}

static __always_inline int raw_read_seqcount_latch_retry(const seqcount_latch_t *s, unsigned start)
{
    smp_rmb();
    return unlikely(READ_ONCE(s->seqcount.sequence) != start);
}

static __always_inline void raw_write_seqcount_latch(seqcount_latch_t *s)
{
    smp_wmb();
    s->seqcount.sequence++;
    smp_wmb();
}

typedef seqcount_t seqcount_spinlock_t;
static inline void seqcount_spinlock_init(seqcount_spinlock_t *s, void *lock) { seqcount_init(s); }
