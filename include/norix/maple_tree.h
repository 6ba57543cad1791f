#pragma once
// Maple tree: an RCU-safe B-tree of ranges. Every index of [0, ULONG_MAX]
// maps to one entry (NULL when empty); a slot of a node covers a whole run
// of indices. Readers walk under rcu_read_lock alone; writers hold the
// tree's lock and, in RCU mode, build new nodes and publish them instead of
// changing what a reader may be looking at.
//
// The node geometry is the same for 32- and 64-bit words: a node is 64
// words (256 bytes on a 32-bit machine), so the slot counts below, and with
// them every split and rebalance decision, do not depend on the word size.
#include <norix/kernel.h>
#include <norix/spinlock.h>
#include <norix/rcupdate.h>
#include <norix/gfp_types.h>
#include <norix/errno.h>

// The entry encoding (xa_mk_internal, xa_is_node, xa_err, ...) is the XArray's.
#include <norix/xarray.h>

#define MAPLE_NODE_SLOTS 63     // dense layout: every word after the parent
#define MAPLE_RANGE64_SLOTS 32
#define MAPLE_ARANGE64_SLOTS 21
#define MAPLE_ARANGE64_META_MAX 15
#define MAPLE_ALLOC_SLOTS (MAPLE_NODE_SLOTS - 2)
#define MAPLE_NODE_MASK 255UL
#define MAPLE_HEIGHT_MAX 31
#define MAPLE_BIG_NODE_SLOTS (MAPLE_RANGE64_SLOTS * 2 + 2)
#define MAPLE_BIG_NODE_GAPS (MAPLE_ARANGE64_SLOTS * 2 + 1)
#define MAPLE_NODE_BYTES (64 * sizeof(void *))

// Tree flags (ma_flags).
#define MT_FLAGS_ALLOC_RANGE 0x01u
#define MT_FLAGS_USE_RCU 0x02u
#define MT_FLAGS_HEIGHT_OFFSET 0x02u
#define MT_FLAGS_HEIGHT_MASK 0x7Cu
#define MT_FLAGS_LOCK_MASK 0x300u
#define MT_FLAGS_LOCK_IRQ 0x100u
#define MT_FLAGS_LOCK_BH 0x200u
#define MT_FLAGS_LOCK_EXTERN 0x300u
#define MAPLE_ALLOC_TREE MT_FLAGS_ALLOC_RANGE
#define MAPLE_USE_RCU MT_FLAGS_USE_RCU
#define MAPLE_LOCK_EXTERNAL MT_FLAGS_LOCK_EXTERN

enum maple_type : unsigned int {
    maple_dense = 0,
    maple_leaf_64 = 1,
    maple_range_64 = 2,
    maple_arange_64 = 3,
};

// Opaque handles: an encoded node pointer and an encoded parent word.
struct maple_enode;
struct maple_pnode;

struct maple_metadata {
    u8 end;
    u8 gap;
};

struct maple_range_64 {
    struct maple_pnode *parent;
    unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
    union {
        void __rcu *slot[MAPLE_RANGE64_SLOTS];
        struct {
            void __rcu *pad[MAPLE_RANGE64_SLOTS - 1];
            struct maple_metadata meta;
        };
    };
};

struct maple_arange_64 {
    struct maple_pnode *parent;
    unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
    void __rcu *slot[MAPLE_ARANGE64_SLOTS];
    unsigned long gap[MAPLE_ARANGE64_SLOTS];
    struct maple_metadata meta;
};

// A node held in a cursor's reserve.
struct maple_alloc {
    unsigned long total;
    u8 node_count;
    unsigned int request_count;
    struct maple_alloc *slot[MAPLE_ALLOC_SLOTS];
};

struct maple_topiary {
    struct maple_pnode *parent;
    struct maple_enode *next;
};

struct maple_node {
    union {
        struct {
            struct maple_pnode *parent;
            void __rcu *slot[MAPLE_NODE_SLOTS];
        };
        struct {
            void *pad;
            struct callback_head rcu;
            struct maple_enode *piv_parent;
            u8 parent_slot;
            enum maple_type type;
            u8 slot_len;
            unsigned int ma_flags;
        };
        struct maple_range_64 mr64;
        struct maple_arange_64 ma64;
        struct maple_alloc alloc;
    };
};
static_assert(sizeof(struct maple_node) == MAPLE_NODE_BYTES);
static_assert(sizeof(struct maple_arange_64) <= MAPLE_NODE_BYTES);
static_assert(sizeof(struct maple_alloc) <= MAPLE_NODE_BYTES);

struct lockdep_map_p {};

struct maple_tree {
    union {
        spinlock_t ma_lock;
        struct lockdep_map_p ma_external_lock;
    };
    unsigned int ma_flags;
    void __rcu *ma_root;
};

#define MTREE_INIT(name, flags) { .ma_lock = __SPIN_LOCK_UNLOCKED((name).ma_lock), .ma_flags = (flags), .ma_root = nullptr }
#define DEFINE_MTREE(name) struct maple_tree name = MTREE_INIT(name, 0)

// Set up a tree: its own lock (unless a lock of the caller's protects it),
// its flags and an empty root.
static inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
    mt->ma_flags = flags;
    if ((flags & MT_FLAGS_LOCK_MASK) != MT_FLAGS_LOCK_EXTERN)
        spin_lock_init(&mt->ma_lock);
    rcu_assign_pointer(mt->ma_root, nullptr);
}
static inline void mt_init(struct maple_tree *mt) { mt_init_flags(mt, 0); }

static inline bool mt_is_alloc(const struct maple_tree *mt) { return mt->ma_flags & MT_FLAGS_ALLOC_RANGE; }
static inline bool mt_in_rcu(const struct maple_tree *mt) { return mt->ma_flags & MT_FLAGS_USE_RCU; }
static inline bool mt_external_lock(const struct maple_tree *mt)
{
    return (mt->ma_flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}
static inline unsigned int mt_height(const struct maple_tree *mt)
{
    return (mt->ma_flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET;
}
static inline bool mtree_empty(const struct maple_tree *mt) { return mt->ma_root == nullptr; }

static inline void mtree_lock(struct maple_tree *mt) { spin_lock(&mt->ma_lock); }
static inline void mtree_unlock(struct maple_tree *mt) { spin_unlock(&mt->ma_lock); }

// Switch RCU mode; callers hold the tree lock or own the tree exclusively.
static inline void mt_set_in_rcu(struct maple_tree *mt) { mt->ma_flags |= MT_FLAGS_USE_RCU; }
static inline void mt_clear_in_rcu(struct maple_tree *mt) { mt->ma_flags &= ~MT_FLAGS_USE_RCU; }

// Cursor states: values of ma_state.node that are not node pointers.
#define MAS_START ((struct maple_enode *)1UL)
#define MAS_ROOT ((struct maple_enode *)5UL)
#define MAS_NONE ((struct maple_enode *)9UL)
#define MAS_PAUSE ((struct maple_enode *)17UL)
#define MAS_OVERFLOW ((struct maple_enode *)33UL)
#define MAS_UNDERFLOW ((struct maple_enode *)65UL)
#define MA_ERROR(err) ((struct maple_enode *)(((unsigned long)(err) << 2) | 2UL))

// Cursor flags (mas_flags).
#define MAS_BULK 0x1u
#define MAS_REBALANCE 0x2u
#define MAS_PREALLOC 0x4u

struct ma_state {
    struct maple_tree *tree;
    unsigned long index;
    unsigned long last;
    struct maple_enode *node;
    unsigned long min;
    unsigned long max;
    struct maple_alloc *alloc;
    u8 depth;
    u8 offset;
    u8 mas_flags;
};

struct ma_wr_state {
    struct ma_state *mas;
    struct maple_node *node;
    unsigned long r_min;
    unsigned long r_max;
    enum maple_type type;
    u8 offset_end;
    u8 node_end;
    unsigned long *pivots;
    unsigned long end_piv;
    void __rcu **slots;
    void *entry;
    void *content;
};

#define MA_STATE_INIT(mt, first, end)                                                           \
    {.tree = (mt), .index = (first), .last = (end), .node = MAS_START, .min = 0, .max = ULONG_MAX,  \
     .alloc = nullptr, .depth = 0, .offset = 0, .mas_flags = 0}
#define MA_STATE(name, mt, first, end) struct ma_state name = MA_STATE_INIT(mt, first, end)
#define MA_WR_STATE(name, ma_state, wr_entry)                                                   \
    struct ma_wr_state name = {.mas = (ma_state), .node = nullptr, .r_min = 0, .r_max = 0,     \
                               .type = maple_dense, .offset_end = 0, .node_end = 0,            \
                               .pivots = nullptr, .end_piv = 0, .slots = nullptr,              \
                               .entry = (wr_entry), .content = nullptr}

struct maple_big_node {
    struct maple_pnode *parent;
    unsigned long pivot[MAPLE_BIG_NODE_SLOTS - 1];
    union {
        struct maple_enode *slot[MAPLE_BIG_NODE_SLOTS];
        struct {
            unsigned long padding[MAPLE_BIG_NODE_GAPS];
            unsigned long gap[MAPLE_BIG_NODE_GAPS];
        };
    };
    u8 b_end;
    enum maple_type type;
};

extern const unsigned char mt_slots[];
extern const unsigned char mt_pivots[];
extern const unsigned char mt_min_slots[];

// Cursor state tests.
static inline bool mas_is_start(const struct ma_state *mas) { return mas->node == MAS_START; }
static inline bool mas_is_ptr(const struct ma_state *mas) { return mas->node == MAS_ROOT; }
static inline bool mas_is_none(const struct ma_state *mas) { return mas->node == MAS_NONE; }
static inline bool mas_is_paused(const struct ma_state *mas) { return mas->node == MAS_PAUSE; }
static inline bool mas_is_overflow(const struct ma_state *mas) { return mas->node == MAS_OVERFLOW; }
static inline bool mas_is_underflow(const struct ma_state *mas) { return mas->node == MAS_UNDERFLOW; }
static inline bool mas_is_err(const struct ma_state *mas)
{
    return xa_is_err(mas->node);
}
static inline bool mas_is_active(const struct ma_state *mas) { return (unsigned long)mas->node >= 4096; }
static inline bool mas_searchable(const struct ma_state *mas) { return !mas_is_none(mas) && !mas_is_ptr(mas); }
static inline void mas_set_err(struct ma_state *mas, long err) { mas->node = MA_ERROR(err); }

static inline void mas_reset(struct ma_state *mas) { mas->node = MAS_START; }
static inline void __mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
    mas->index = start;
    mas->last = last;
}
static inline void mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
    __mas_set_range(mas, start, last);
    mas_reset(mas);
}
static inline void mas_set(struct ma_state *mas, unsigned long index) { mas_set_range(mas, index, index); }
static inline void mas_pause(struct ma_state *mas) { mas->node = MAS_PAUSE; }

static inline void mas_lock(struct ma_state *mas) { mtree_lock(mas->tree); }
static inline void mas_unlock(struct ma_state *mas) { mtree_unlock(mas->tree); }

void maple_tree_init(void);

// Locking interface.
void *mtree_load(struct maple_tree *mt, unsigned long index);
[[nodiscard]] int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry,
                                    gfp_t gfp);
[[nodiscard]] int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
[[nodiscard]] int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry,
                                     gfp_t gfp);
[[nodiscard]] int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);
[[nodiscard]] int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                                    unsigned long min, unsigned long max, gfp_t gfp);
[[nodiscard]] int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
                                     unsigned long min, unsigned long max, gfp_t gfp);
void mtree_destroy(struct maple_tree *mt);
void __mt_destroy(struct maple_tree *mt);
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);

// Cursor interface (caller holds the tree lock or the RCU read lock).
void *mas_walk(struct ma_state *mas);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);
void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
[[nodiscard]] int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
[[nodiscard]] int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
                                     unsigned long size);

// Writing cursor interface (caller holds the tree lock).
void *mas_store(struct ma_state *mas, void *entry);
[[nodiscard]] int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(struct ma_state *mas, void *entry);
void *mas_erase(struct ma_state *mas);
[[nodiscard]] int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
[[nodiscard]] int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries);
bool mas_nomem(struct ma_state *mas, gfp_t gfp);
void mas_destroy(struct ma_state *mas);
unsigned long mas_allocated(const struct ma_state *mas);

#define mas_for_each(__mas, __entry, __max) while (((__entry) = mas_find((__mas), (__max))) != nullptr)
#define mt_for_each(__tree, __entry, __index, __max) \
    for (__entry = mt_find(__tree, &(__index), __max); __entry; __entry = mt_find_after(__tree, &(__index), __max))

