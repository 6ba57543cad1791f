#pragma once
// The XArray: a sparse array of pointers indexed by unsigned long, read
// lock-free under RCU and modified under its own spinlock. Entries carry
// their kind in the two low bits (pointer, value, internal); three marks per
// entry; multi-index entries over aligned power-of-two ranges; allocating
// arrays that hand out free indices.
//
// Normal API (xa_*) takes the locks itself; the advanced API (xas_*) works on
// a cursor whose user holds xa_lock or the RCU read lock.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/kernel.h>
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/gfp_types.h>
#include <norix/list.h>
#include <norix/rcupdate.h>
#include <norix/spinlock.h>

// --- Entry encoding, shared with the maple tree ------------------------------
#ifndef NORIX_XA_ENTRY_ENCODING
#define NORIX_XA_ENTRY_ENCODING
static inline void *xa_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
static inline unsigned long xa_to_internal(const void *entry) { return (unsigned long)entry >> 2; }
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }
static inline bool xa_is_node(const void *entry) { return xa_is_internal(entry) && (unsigned long)entry > 4096; }
static inline void *xa_mk_value(unsigned long v) { return (void *)((v << 1) | 1); }
static inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
static inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }
#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)
static inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
static inline bool xa_is_advanced(const void *entry) { return xa_is_internal(entry) && entry <= XA_RETRY_ENTRY; }
static inline bool xa_is_err(const void *entry) { return xa_is_internal(entry) && entry >= xa_mk_internal(-MAX_ERRNO); }
static inline int xa_err(void *entry)
{
    if (xa_is_err(entry))
        return (int)((long)entry >> 2);
    return 0;
}
#endif

static inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
static inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
static inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
static inline bool xa_is_sibling(const void *entry) { return xa_is_internal(entry) && entry < xa_mk_sibling(63); }

// --- Geometry ----------------------------------------------------------------
#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS BITS_TO_LONGS(XA_CHUNK_SIZE)

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0U
#define XA_MARK_1 1U
#define XA_MARK_2 2U
#define XA_PRESENT 8U
#define XA_MARK_MAX XA_MARK_2
#define XA_FREE_MARK XA_MARK_0

// --- Array flags ---------------------------------------------------------------
#define XA_LOCK_IRQ 1U
#define XA_LOCK_BH 2U
#define XA_FLAGS_LOCK_IRQ XA_LOCK_IRQ
#define XA_FLAGS_LOCK_BH XA_LOCK_BH
#define XA_FLAGS_TRACK_FREE 4U
#define XA_FLAGS_ZERO_BUSY 8U
#define XA_FLAGS_ALLOC_WRAPPED 16U
#define XA_FLAGS_ACCOUNT 32U
#define XA_FLAG_TRACK_FREE XA_FLAGS_TRACK_FREE
#define XA_FLAG_ZERO_BUSY XA_FLAGS_ZERO_BUSY
#define XA_FLAG_ALLOC_WRAPPED XA_FLAGS_ALLOC_WRAPPED
#define XA_FLAG_ACCOUNT XA_FLAGS_ACCOUNT
#define XA_FLAGS_MARK_SHIFT 26
#define XA_FLAGS_MARK(mark) ((gfp_t)1U << (XA_FLAGS_MARK_SHIFT + (unsigned)(mark)))
#define XA_FLAGS_MARK_MASK ((gfp_t)7U << XA_FLAGS_MARK_SHIFT)
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

struct xarray {
    spinlock_t xa_lock;
    gfp_t xa_flags;
    void __rcu *xa_head;
};

#define XARRAY_INIT(name, flags) { __SPIN_LOCK_UNLOCKED(name.xa_lock), (flags), nullptr }
#define DEFINE_XARRAY_FLAGS(name, flags) struct xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

static inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
    spin_lock_init(&xa->xa_lock);
    xa->xa_flags = flags;
    xa->xa_head = nullptr;
}
static inline void xa_init(struct xarray *xa) { xa_init_flags(xa, 0); }
static inline bool xa_empty(const struct xarray *xa) { return READ_ONCE(xa->xa_head) == nullptr; }
static inline bool xa_marked(const struct xarray *xa, xa_mark_t mark) { return xa->xa_flags & XA_FLAGS_MARK(mark); }
static inline bool xa_track_free(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
static inline bool xa_zero_busy(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_ZERO_BUSY; }
static inline void xa_mark_set(struct xarray *xa, xa_mark_t mark)
{
    if (!(xa->xa_flags & XA_FLAGS_MARK(mark)))
        xa->xa_flags |= XA_FLAGS_MARK(mark);
}
static inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark)
{
    if (xa->xa_flags & XA_FLAGS_MARK(mark))
        xa->xa_flags &= ~XA_FLAGS_MARK(mark);
}

struct xa_limit {
    u32 max;
    u32 min;
};
#define XA_LIMIT(_min, _max) (struct xa_limit){ .max = (_max), .min = (_min) }
#define xa_limit_32b XA_LIMIT(0, UINT_MAX)
#define xa_limit_31b XA_LIMIT(0, INT_MAX)
#define xa_limit_16b XA_LIMIT(0, 0xFFFFU)

struct xa_node {
    u8 shift;
    u8 offset;
    u8 count;
    u8 nr_values;
    struct xa_node __rcu *parent;
    struct xarray *array;
    union {
        struct list_head private_list;
        struct callback_head callback_head;
    };
    void __rcu *slots[XA_CHUNK_SIZE];
    union {
        unsigned long tags[XA_MAX_MARKS][XA_MARK_LONGS];
        unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
    };
};

// The node cache shared with the radix tree and IDR (lib/radix-tree.cpp).
extern struct kmem_cache *radix_tree_node_cachep;
void radix_tree_node_rcu_free(struct callback_head *head);
void radix_tree_init(void);

static inline void *xa_mk_node(const struct xa_node *node) { return (void *)((unsigned long)node | 2); }
static inline struct xa_node *xa_to_node(const void *entry) { return (struct xa_node *)((unsigned long)entry - 2); }

// --- The cursor -----------------------------------------------------------------
struct list_lru;
typedef void (*xa_update_node_t)(struct xa_node *node);

struct xa_state {
    struct xarray *xa;
    unsigned long xa_index;
    unsigned char xa_shift;
    unsigned char xa_sibs;
    unsigned char xa_offset;
    unsigned char xa_pad;
    struct xa_node *xa_node;
    struct xa_node *xa_alloc;
    xa_update_node_t xa_update;
    struct list_lru *xa_lru;
};

#define XAS_STATE_BOUNDS ((struct xa_node *)1UL)
#define XAS_STATE_RESTART ((struct xa_node *)3UL)
#define XAS_BOUNDS XAS_STATE_BOUNDS
#define XAS_RESTART XAS_STATE_RESTART
#define XA_ERROR(errno) ((struct xa_node *)(((unsigned long)(errno) << 2) | 2UL))

#define __XA_STATE(array, index, shift, sibs) \
    { (array), (index), (unsigned char)(shift), (unsigned char)(sibs), 0, 0, XAS_RESTART, nullptr, nullptr, nullptr }
#define XA_STATE(name, array, index) struct xa_state name = __XA_STATE(array, index, 0, 0)
#define XA_STATE_ORDER(name, array, index, order)                                                   \
    struct xa_state name = __XA_STATE(array, (index) >> (order) << (order),                         \
                                      (order) - ((order) % XA_CHUNK_SHIFT),                           \
                                      (1U << ((order) % XA_CHUNK_SHIFT)) - 1)

static inline int xas_error(const struct xa_state *xas) { return xa_err(xas->xa_node); }
static inline void xas_set_err(struct xa_state *xas, long err) { xas->xa_node = XA_ERROR(err); }
static inline bool xas_invalid(const struct xa_state *xas) { return (unsigned long)xas->xa_node & 3; }
static inline bool xas_valid(const struct xa_state *xas) { return !xas_invalid(xas); }
static inline bool xas_frozen(const struct xa_node *node) { return (unsigned long)node & 2; }
static inline bool xas_top(const struct xa_node *node) { return node <= XAS_RESTART; }
static inline bool xas_not_node(const struct xa_node *node) { return ((unsigned long)node & 3) || !node; }
static inline bool xas_is_node(const struct xa_state *xas) { return xas_valid(xas) && xas->xa_node; }
static inline void xas_reset(struct xa_state *xas) { xas->xa_node = XAS_RESTART; }
static inline bool xas_retry(struct xa_state *xas, const void *entry)
{
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}
static inline void xas_set(struct xa_state *xas, unsigned long index)
{
    xas->xa_index = index;
    xas->xa_node = XAS_RESTART;
}
static inline void xas_advance(struct xa_state *xas, unsigned long index)
{
    unsigned char shift = xas_is_node(xas) ? xas->xa_node->shift : 0;
    xas->xa_index = index;
    xas->xa_offset = (index >> shift) & XA_CHUNK_MASK;
}
static inline void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
    xas->xa_index = order < BITS_PER_LONG ? (index >> order) << order : 0;
    xas->xa_shift = order - (order % XA_CHUNK_SHIFT);
    xas->xa_sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
    xas->xa_node = XAS_RESTART;
}
static inline void xas_set_update(struct xa_state *xas, xa_update_node_t update) { xas->xa_update = update; }
static inline void xas_set_lru(struct xa_state *xas, struct list_lru *lru) { xas->xa_lru = lru; }
static inline unsigned long xas_size(const struct xa_state *xas)
{
    return (xas->xa_sibs + 1UL) << xas->xa_shift;
}

// Internal helpers the inline steppers need.
static inline void *xa_head(const struct xarray *xa) { return rcu_dereference_raw(const_cast<struct xarray *>(xa)->xa_head); }
static inline void *xa_head_locked(const struct xarray *xa) { return xa->xa_head; }
static inline void *xa_entry(const struct xarray *, const struct xa_node *node, unsigned int offset)
{
    return rcu_dereference_raw(const_cast<struct xa_node *>(node)->slots[offset]);
}
static inline void *xa_entry_locked(const struct xarray *, const struct xa_node *node, unsigned int offset)
{
    return node->slots[offset];
}
static inline struct xa_node *xa_parent(const struct xarray *, const struct xa_node *node)
{
    return rcu_dereference_raw(const_cast<struct xa_node *>(node)->parent);
}
static inline struct xa_node *xa_parent_locked(const struct xarray *, const struct xa_node *node)
{
    return node->parent;
}

// --- Advanced API -----------------------------------------------------------------
void *xas_load(struct xa_state *xas);
void *xas_store(struct xa_state *xas, void *entry);
void *xas_find(struct xa_state *xas, unsigned long max);
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_state *xas);
void *__xas_next(struct xa_state *xas);
void *__xas_prev(struct xa_state *xas);
void xas_pause(struct xa_state *xas);
bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_state *xas);
bool xas_nomem(struct xa_state *xas, gfp_t gfp);
void xas_destroy(struct xa_state *xas);
void xas_create_range(struct xa_state *xas);
void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(struct xa_state *xas, void *entry, unsigned int order);
unsigned int xas_get_order(struct xa_state *xas);

static inline void *xas_reload(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;
    if (!node)
        return xa_head(xas->xa);
    void *entry = xa_entry(xas->xa, node, xas->xa_offset);
    if (!xa_is_sibling(entry))
        return entry;
    return xa_entry(xas->xa, node, xa_to_sibling(entry));
}

// Step one index forward or back; the slow paths cross node boundaries.
static inline void *xas_next(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;
    if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == XA_CHUNK_MASK))
        return __xas_next(xas);
    xas->xa_index++;
    xas->xa_offset++;
    return xa_entry(xas->xa, node, xas->xa_offset);
}
static inline void *xas_prev(struct xa_state *xas)
{
    struct xa_node *node = xas->xa_node;
    if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == 0))
        return __xas_prev(xas);
    xas->xa_index--;
    xas->xa_offset--;
    return xa_entry(xas->xa, node, xas->xa_offset);
}

static inline void *xas_find_next_present(struct xa_state *xas, unsigned long max, xa_mark_t filter)
{
    if (filter <= XA_MARK_MAX)
        return xas_find_marked(xas, max, filter);
    return xas_find(xas, max);
}

#define xas_for_each(xas, entry, max) \
    for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
    for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))
#define xas_for_each_conflict(xas, entry) \
    while ((entry = xas_find_conflict(xas)))

#define xas_lock(xas) spin_lock(&(xas)->xa->xa_lock)
#define xas_unlock(xas) spin_unlock(&(xas)->xa->xa_lock)
#define xas_lock_irq(xas) spin_lock_irq(&(xas)->xa->xa_lock)
#define xas_unlock_irq(xas) spin_unlock_irq(&(xas)->xa->xa_lock)
#define xas_lock_bh(xas) spin_lock_bh(&(xas)->xa->xa_lock)
#define xas_unlock_bh(xas) spin_unlock_bh(&(xas)->xa->xa_lock)
#define xas_lock_irqsave(xas, flags) spin_lock_irqsave(&(xas)->xa->xa_lock, flags)
#define xas_unlock_irqrestore(xas, flags) spin_unlock_irqrestore(&(xas)->xa->xa_lock, flags)

#define xa_lock(xa) spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa) spin_unlock(&(xa)->xa_lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->xa_lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)

// --- Normal API ---------------------------------------------------------------------
void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
                        unsigned int n, xa_mark_t filter);
int xa_get_order(struct xarray *xa, unsigned long index);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct xa_node *node, xa_update_node_t update);

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_erase(struct xarray *xa, unsigned long index);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
[[nodiscard]] int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
[[nodiscard]] int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp);
[[nodiscard]] int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit,
                                    u32 *next, gfp_t gfp);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);

#define xa_for_each_range(xa, index, entry, start, last)                        \
    for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); entry;   \
         entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ULONG_MAX)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, filter)                           \
    for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry;     \
         entry = xa_find_after(xa, &index, ULONG_MAX, filter))

// Lock-taking forms of the double-underscore operations.
#define __XA_LOCKED(lockpre, unlockpre, expr) \
    ({                                        \
        lockpre;                              \
        auto __xa_ret = (expr);               \
        unlockpre;                            \
        __xa_ret;                             \
    })

static inline void *xa_store_bh(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_store(xa, index, entry, gfp));
}
static inline void *xa_store_irq(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_store(xa, index, entry, gfp));
}
static inline void *xa_erase_bh(struct xarray *xa, unsigned long index)
{
    return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_erase(xa, index));
}
static inline void *xa_erase_irq(struct xarray *xa, unsigned long index)
{
    return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_erase(xa, index));
}
static inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_cmpxchg(xa, index, old, entry, gfp));
}
static inline void *xa_cmpxchg_bh(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_cmpxchg(xa, index, old, entry, gfp));
}
static inline void *xa_cmpxchg_irq(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_cmpxchg(xa, index, old, entry, gfp));
}
[[nodiscard]] static inline int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_insert(xa, index, entry, gfp));
}
[[nodiscard]] static inline int xa_insert_bh(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_insert(xa, index, entry, gfp));
}
[[nodiscard]] static inline int xa_insert_irq(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_insert(xa, index, entry, gfp));
}
[[nodiscard]] static inline int xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_alloc(xa, id, entry, limit, gfp));
}
[[nodiscard]] static inline int xa_alloc_bh(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_bh(xa), xa_unlock_bh(xa), __xa_alloc(xa, id, entry, limit, gfp));
}
[[nodiscard]] static inline int xa_alloc_irq(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_alloc(xa, id, entry, limit, gfp));
}
static inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next,
                                  gfp_t gfp)
{
    return __XA_LOCKED(xa_lock(xa), xa_unlock(xa), __xa_alloc_cyclic(xa, id, entry, limit, next, gfp));
}
static inline int xa_alloc_cyclic_irq(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next,
                                      gfp_t gfp)
{
    return __XA_LOCKED(xa_lock_irq(xa), xa_unlock_irq(xa), __xa_alloc_cyclic(xa, id, entry, limit, next, gfp));
}
// Reserve an index: it reads as NULL but is not free for allocation.
[[nodiscard]] static inline int xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
    return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
static inline void xa_release(struct xarray *xa, unsigned long index)
{
    xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0);
}
