// The radix tree over the XArray's nodes: node cache, per-CPU preloads,
// insert, lookup, delete, tags, chunked iteration, and the IDR's free-slot
// search.
#include <norix/radix-tree.h>
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/find.h>
#include <norix/bitmap.h>
#include <norix/percpu.h>
#include <norix/cpuhotplug.h>
#include <norix/string.h>
#include <norix/printk.h>

struct kmem_cache *radix_tree_node_cachep;

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

// Nodes go back to the cache zeroed, so a fresh node needs no clearing.
void radix_tree_node_rcu_free(struct callback_head *head)
{
    struct xa_node *node = container_of(head, struct xa_node, callback_head);

    memset(node->slots, 0, sizeof(node->slots));
    memset(node->tags, 0, sizeof(node->tags));
    INIT_LIST_HEAD(&node->private_list);
    kmem_cache_free(radix_tree_node_cachep, node);
}

static void radix_tree_node_ctor(void *arg)
{
    struct xa_node *node = static_cast<struct xa_node *>(arg);
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_init(void)
{
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct xa_node), 0,
                                               SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    // A CPU that goes away leaves its preloaded nodes behind.
    WARN_ON(cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead));
}

static inline struct xa_node *entry_to_node(void *ptr)
{
    return (struct xa_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}
static inline void *node_to_entry(void *ptr) { return (void *)((unsigned long)ptr | RADIX_TREE_INTERNAL_NODE); }

static inline gfp_t root_gfp_mask(const struct radix_tree_root *root) { return root->xa_flags & 0x03FFFFF0U; }
static inline bool is_idr(const struct radix_tree_root *root) { return root->xa_flags & ROOT_IS_IDR; }

static inline void tag_set(struct xa_node *node, unsigned int tag, unsigned int offset)
{
    __set_bit(offset, node->tags[tag]);
}
static inline void tag_clear(struct xa_node *node, unsigned int tag, unsigned int offset)
{
    __clear_bit(offset, node->tags[tag]);
}
static inline bool tag_get(const struct xa_node *node, unsigned int tag, unsigned int offset)
{
    return test_bit(offset, node->tags[tag]);
}
static inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
    root->xa_flags |= (gfp_t)1 << (tag + ROOT_TAG_SHIFT);
}
static inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
    root->xa_flags &= ~((gfp_t)1 << (tag + ROOT_TAG_SHIFT));
}
static inline void root_tag_clear_all(struct radix_tree_root *root)
{
    root->xa_flags &= ((gfp_t)1 << ROOT_TAG_SHIFT) - 1;
}
static inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
    return root->xa_flags & ((gfp_t)1 << (tag + ROOT_TAG_SHIFT));
}
static inline unsigned int root_tags_get(const struct radix_tree_root *root)
{
    return root->xa_flags >> ROOT_TAG_SHIFT;
}
static inline bool any_tag_set(const struct xa_node *node, unsigned int tag)
{
    for (unsigned int i = 0; i < RADIX_TREE_TAG_LONGS; i++)
        if (node->tags[tag][i])
            return true;
    return false;
}
static inline void all_tag_set(struct xa_node *node, unsigned int tag)
{
    bitmap_fill(node->tags[tag], RADIX_TREE_MAP_SIZE);
}
static inline unsigned long radix_tree_find_next_bit(const struct xa_node *node, unsigned int tag,
                                                     unsigned long offset)
{
    return find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset);
}
static inline unsigned long shift_maxindex(unsigned int shift) { return (RADIX_TREE_MAP_SIZE << shift) - 1; }
static inline unsigned long node_maxindex(const struct xa_node *node) { return shift_maxindex(node->shift); }
static inline unsigned long next_index(unsigned long index, const struct xa_node *node, unsigned long offset)
{
    return (index & ~node_maxindex(node)) + (offset << node->shift);
}
static inline unsigned int get_slot_offset(const struct xa_node *parent, void __rcu **slot)
{
    return parent ? (unsigned int)(slot - parent->slots) : 0;
}

static unsigned int radix_tree_descend(const struct xa_node *parent, struct xa_node **nodep, unsigned long index)
{
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    *nodep = static_cast<struct xa_node *>(rcu_dereference_raw(const_cast<struct xa_node *>(parent)->slots[offset]));
    return offset;
}

// Returns the top node's shift plus one level (0 when the head is no node).
static unsigned int radix_tree_load_root(const struct radix_tree_root *root, struct xa_node **nodep,
                                         unsigned long *maxindex)
{
    auto *node = static_cast<struct xa_node *>(rcu_dereference_raw(const_cast<struct radix_tree_root *>(root)->xa_head));
    *nodep = node;
    if (likely(radix_tree_is_internal_node(node))) {
        node = entry_to_node(node);
        *maxindex = node_maxindex(node);
        return node->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

static struct xa_node *radix_tree_node_alloc(gfp_t gfp_mask, struct xa_node *parent, struct radix_tree_root *root,
                                             unsigned int shift, unsigned int offset, unsigned int count,
                                             unsigned int nr_values)
{
    struct xa_node *ret = nullptr;

    // Callers that cannot block fall back on the reserve a preload filled;
    // interrupt handlers never touch it.
    if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
        ret = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask | __GFP_NOWARN));
        if (!ret) {
            struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
            if (rtp->nr) {
                ret = rtp->nodes;
                rtp->nodes = ret->parent;
                rtp->nr--;
            }
        }
    } else {
        ret = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    }
    BUG_ON(radix_tree_is_internal_node(ret));
    if (ret) {
        ret->shift = shift;
        ret->offset = offset;
        ret->count = count;
        ret->nr_values = nr_values;
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

static void radix_tree_node_free(struct xa_node *node)
{
    WARN_ON_ONCE(!list_empty(&node->private_list));
    call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

static int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
    // Reserved nodes may end up serving another memory cgroup.
    gfp_mask &= ~__GFP_ACCOUNT;

    preempt_disable();
    struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
    while (rtp->nr < nr) {
        preempt_enable();
        auto *node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
        if (!node)
            return -ENOMEM;
        preempt_disable();
        rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr < nr) {
            node->parent = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            node->parent = nullptr;
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
    return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    if (gfpflags_allow_blocking(gfp_mask))
        return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
    preempt_disable();
    return 0;
}

void idr_preload(gfp_t gfp_mask)
{
    if (__radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE))
        preempt_disable();
}

int radix_tree_cpu_dead(unsigned int cpu)
{
    struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
    while (rtp->nr) {
        struct xa_node *node = rtp->nodes;
        rtp->nodes = node->parent;
        node->parent = nullptr;
        kmem_cache_free(radix_tree_node_cachep, node);
        rtp->nr--;
    }
    return 0;
}

static int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
    unsigned int maxshift = shift;

    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void *entry = rcu_dereference_raw(root->xa_head);
    if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
        goto out;

    do {
        struct xa_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
        if (!node)
            return -ENOMEM;

        if (is_idr(root)) {
            all_tag_set(node, IDR_FREE);
            if (!root_tag_get(root, IDR_FREE)) {
                tag_clear(node, IDR_FREE, 0);
                root_tag_set(root, IDR_FREE);
            }
        } else {
            for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                if (root_tag_get(root, tag))
                    tag_set(node, tag, 0);
        }

        if (radix_tree_is_internal_node(entry)) {
            entry_to_node(entry)->offset = 0;
            entry_to_node(entry)->parent = node;
        } else if (xa_is_value(entry)) {
            node->nr_values = 1;
        }
        node->slots[0] = entry;
        entry = node_to_entry(node);
        rcu_assign_pointer(root->xa_head, entry);
        shift += RADIX_TREE_MAP_SHIFT;
    } while (shift <= maxshift);
out:
    return maxshift + RADIX_TREE_MAP_SHIFT;
}

// Move a lone entry in slot 0 of the top node up into the head.
static bool radix_tree_shrink(struct radix_tree_root *root)
{
    bool shrunk = false;

    for (;;) {
        void *head = rcu_dereference_raw(root->xa_head);
        if (!radix_tree_is_internal_node(head))
            break;
        struct xa_node *node = entry_to_node(head);
        if (node->count != 1)
            break;
        void *child = rcu_dereference_raw(node->slots[0]);
        if (!child)
            break;
        // An IDR keeps index 0 in a node: a pointer stored there may look
        // like an internal entry.
        if (!node->shift && is_idr(root))
            break;

        if (radix_tree_is_internal_node(child))
            entry_to_node(child)->parent = nullptr;
        root->xa_head = child;
        if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
            root_tag_clear(root, IDR_FREE);

        node->count = 0;
        if (!radix_tree_is_internal_node(child))
            node->slots[0] = RADIX_TREE_RETRY;
        radix_tree_node_free(node);
        shrunk = true;
    }
    return shrunk;
}

static bool delete_node(struct radix_tree_root *root, struct xa_node *node)
{
    bool deleted = false;

    do {
        if (node->count) {
            if (node_to_entry(node) == rcu_dereference_raw(root->xa_head))
                deleted |= radix_tree_shrink(root);
            return deleted;
        }
        struct xa_node *parent = node->parent;
        if (parent) {
            parent->slots[node->offset] = nullptr;
            parent->count--;
        } else {
            if (!is_idr(root))
                root_tag_clear_all(root);
            root->xa_head = nullptr;
        }
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

static int __radix_tree_create(struct radix_tree_root *root, unsigned long index, struct xa_node **nodep,
                               void __rcu ***slotp)
{
    struct xa_node *node = nullptr, *child;
    void __rcu **slot = &root->xa_head;
    unsigned long maxindex;
    unsigned int offset = 0;
    gfp_t gfp = root_gfp_mask(root);

    unsigned int shift = radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex) {
        int error = radix_tree_extend(root, gfp, index, shift);
        if (error < 0)
            return error;
        shift = error;
        child = static_cast<struct xa_node *>(rcu_dereference_raw(root->xa_head));
    }

    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!child)
                return -ENOMEM;
            rcu_assign_pointer(*slot, node_to_entry(child));
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }

    *nodep = node;
    *slotp = slot;
    return 0;
}

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
    struct xa_node *node;
    void __rcu **slot;

    BUG_ON(radix_tree_is_internal_node(item));

    int error = __radix_tree_create(root, index, &node, &slot);
    if (error)
        return error;
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);

    if (node) {
        unsigned int offset = get_slot_offset(node, slot);
        node->count++;
        if (xa_is_value(item))
            node->nr_values++;
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            BUG_ON(tag_get(node, tag, offset));
    } else {
        BUG_ON(root_tags_get(root));
    }
    return 0;
}

void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index, struct xa_node **nodep,
                          void __rcu ***slotp)
{
    struct xa_node *node, *parent;
    unsigned long maxindex;
    void __rcu **slot;

restart:
    parent = nullptr;
    slot = &const_cast<struct radix_tree_root *>(root)->xa_head;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (radix_tree_is_internal_node(node)) {
        if (node == RADIX_TREE_RETRY)
            goto restart;
        parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        slot = parent->slots + offset;
        if (parent->shift == 0)
            break;
    }

    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void __rcu **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
    void __rcu **slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

static bool node_tag_get(const struct radix_tree_root *root, const struct xa_node *node, unsigned int tag,
                         unsigned int offset)
{
    if (node)
        return tag_get(node, tag, offset);
    return root_tag_get(root, tag);
}

static void node_tag_set(struct radix_tree_root *root, struct xa_node *node, unsigned int tag, unsigned int offset)
{
    while (node) {
        if (tag_get(node, tag, offset))
            return;
        tag_set(node, tag, offset);
        offset = node->offset;
        node = node->parent;
    }
    root_tag_set(root, tag);
}

static void node_tag_clear(struct radix_tree_root *root, struct xa_node *node, unsigned int tag,
                           unsigned int offset)
{
    while (node) {
        if (!tag_get(node, tag, offset))
            return;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return;
        offset = node->offset;
        node = node->parent;
    }
    root_tag_clear(root, tag);
}

// In an IDR an allocated slot counts whatever pointer it holds; only
// filling a free, empty slot adds to the count.
static int calculate_count(const struct radix_tree_root *root, const struct xa_node *node, void __rcu **slot,
                           void *item, void *old)
{
    if (is_idr(root)) {
        unsigned int offset = get_slot_offset(node, slot);
        if (!node_tag_get(root, node, IDR_FREE, offset))
            return 0;
        if (!old)
            return 1;
    }
    return !!item - !!old;
}

void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node, void __rcu **slot, void *item)
{
    void *old = rcu_dereference_raw(*slot);
    int values = !!xa_is_value(item) - !!xa_is_value(old);
    int count = calculate_count(root, node, slot, item, old);

    WARN_ON_ONCE(!node && slot != &root->xa_head && (count || values));
    if (node) {
        node->count += count;
        node->nr_values += values;
    }
    rcu_assign_pointer(*slot, item);
    if (!node)
        return;
    delete_node(root, node);
}

void radix_tree_replace_slot(struct radix_tree_root *root, void __rcu **slot, void *item)
{
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter, void __rcu **slot,
                             void *item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

static bool __radix_tree_delete(struct radix_tree_root *root, struct xa_node *node, void __rcu **slot)
{
    void *old = rcu_dereference_raw(*slot);
    int values = xa_is_value(old) ? -1 : 0;
    unsigned int offset = get_slot_offset(node, slot);

    if (is_idr(root)) {
        node_tag_set(root, node, IDR_FREE, offset);
    } else {
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            node_tag_clear(root, node, tag, offset);
    }
    if (node) {
        node->count--;
        node->nr_values += values;
    }
    rcu_assign_pointer(*slot, nullptr);
    return node && delete_node(root, node);
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter, void __rcu **slot)
{
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
    struct xa_node *node = nullptr;
    void __rcu **slot = nullptr;

    void *entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!slot)
        return nullptr;
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
        return nullptr;
    if (item && entry != item)
        return nullptr;

    __radix_tree_delete(root, node, slot);
    return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    struct xa_node *node;
    unsigned long maxindex;

    radix_tree_load_root(root, &node, &maxindex);
    BUG_ON(index > maxindex);

    while (radix_tree_is_internal_node(node)) {
        struct xa_node *parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        BUG_ON(!node);
        if (!tag_get(parent, tag, offset))
            tag_set(parent, tag, offset);
    }
    root_tag_set(root, tag);
    return node;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    struct xa_node *node, *parent = nullptr;
    unsigned long maxindex;
    unsigned int offset = 0;

    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (radix_tree_is_internal_node(node)) {
        parent = entry_to_node(node);
        offset = radix_tree_descend(parent, &node, index);
    }
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter, unsigned int tag)
{
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    struct xa_node *node;
    unsigned long maxindex;

    if (!root_tag_get(root, tag))
        return 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;

    while (radix_tree_is_internal_node(node)) {
        struct xa_node *parent = entry_to_node(node);
        unsigned int offset = radix_tree_descend(parent, &node, index);
        if (!tag_get(parent, tag, offset))
            return 0;
        if (node == RADIX_TREE_RETRY)
            break;
    }
    return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
    return root_tag_get(root, tag);
}

// The iterator's tags hold one word: a chunk that starts in an earlier word
// of the node ends after one word's worth of slots.
static void set_iter_tags(struct radix_tree_iter *iter, const struct xa_node *node, unsigned int offset,
                          unsigned int tag)
{
    unsigned int tag_long = offset / BITS_PER_LONG;
    unsigned int tag_bit = offset % BITS_PER_LONG;

    if (!node) {
        iter->tags = 1;
        return;
    }
    iter->tags = node->tags[tag][tag_long] >> tag_bit;
    if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
        if (tag_bit)
            iter->tags |= node->tags[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
        iter->next_index = iter->index + BITS_PER_LONG;
    }
}

void __rcu **radix_tree_iter_resume(void __rcu **, struct radix_tree_iter *iter)
{
    // Index 0 with next_index 0 would start over; past the top, stay put.
    iter->next_index = iter->index + 1;
    if (iter->next_index)
        iter->index = iter->next_index;
    iter->tags = 0;
    return nullptr;
}

static inline void __rcu **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

void __rcu **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter,
                                   unsigned int flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    struct xa_node *node, *child;
    unsigned long index, offset, maxindex;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    // The last chunk ended at the top of the index space.
    index = iter->next_index;
    if (!index && iter->index)
        return nullptr;

restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex)
        return nullptr;
    if (!child)
        return nullptr;

    if (!radix_tree_is_internal_node(child)) {
        iter->index = index;
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return &const_cast<struct radix_tree_root *>(root)->xa_head;
    }

    do {
        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, index);

        if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = radix_tree_find_next_bit(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE) {
                    if (rcu_dereference_raw(node->slots[offset]))
                        break;
                }
            }
            index &= ~node_maxindex(node);
            index += offset << node->shift;
            if (!index)
                return nullptr;
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = static_cast<struct xa_node *>(rcu_dereference_raw(node->slots[offset]));
        }

        if (!child)
            goto restart;
        if (child == RADIX_TREE_RETRY)
            break;
    } while (node->shift && radix_tree_is_internal_node(child));

    iter->index = (index & ~node_maxindex(node)) | offset;
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (flags & RADIX_TREE_ITER_TAGGED)
        set_iter_tags(iter, node, offset, tag);
    return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items)
{
    struct radix_tree_iter iter;
    void __rcu **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = rcu_dereference_raw(*slot);
        if (!results[ret])
            continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    struct radix_tree_iter iter;
    void __rcu **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = rcu_dereference_raw(*slot);
        if (!results[ret])
            continue;
        if (radix_tree_is_internal_node(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void __rcu ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    struct radix_tree_iter iter;
    void __rcu **slot;
    unsigned int ret = 0;

    if (unlikely(!max_items))
        return 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

// Find a free ID at or after iter->next_index and at most max, growing the
// tree and creating nodes (all free) on the way.
void __rcu **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp, unsigned long max_id)
{
    struct xa_node *node = nullptr, *child;
    void __rcu **slot = &root->xa_head;
    unsigned long maxindex, start = iter->next_index;
    unsigned int shift, offset = 0;

grow:
    shift = radix_tree_load_root(root, &child, &maxindex);
    if (!root_tag_get(root, IDR_FREE))
        start = max(start, maxindex + 1);
    if (start > max_id)
        return (void __rcu **)ERR_PTR(-ENOSPC);

    if (start > maxindex) {
        int error = radix_tree_extend(root, gfp, start, shift);
        if (error < 0)
            return (void __rcu **)ERR_PTR(error);
        shift = error;
        child = static_cast<struct xa_node *>(rcu_dereference_raw(root->xa_head));
    }
    // An IDR keeps even index 0 in a node.
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT;

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
            if (!child)
                return (void __rcu **)ERR_PTR(-ENOMEM);
            all_tag_set(child, IDR_FREE);
            rcu_assign_pointer(*slot, node_to_entry(child));
            if (node)
                node->count++;
        } else if (!radix_tree_is_internal_node(child)) {
            break;
        }

        node = entry_to_node(child);
        offset = radix_tree_descend(node, &child, start);
        if (!tag_get(node, IDR_FREE, offset)) {
            offset = radix_tree_find_next_bit(node, IDR_FREE, offset + 1);
            start = next_index(start, node, offset);
            if (start > max_id || start == 0)
                return (void __rcu **)ERR_PTR(-ENOSPC);
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1;
                node = node->parent;
                if (!node)
                    goto grow;
                shift = node->shift;
            }
            child = static_cast<struct xa_node *>(rcu_dereference_raw(node->slots[offset]));
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    if (node)
        iter->next_index = 1 + min(max_id, start | node_maxindex(node));
    else
        iter->next_index = 1;
    iter->node = node;
    set_iter_tags(iter, node, offset, IDR_FREE);
    return slot;
}

static void radix_tree_free_nodes(struct xa_node *top)
{
    unsigned int offset = 0;
    struct xa_node *node = top;

    for (;;) {
        void *entry = node->slots[offset];
        if (node->shift && radix_tree_is_internal_node(entry)) {
            node = entry_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        while (offset == RADIX_TREE_MAP_SIZE) {
            struct xa_node *old = node;
            offset = node->offset + 1;
            node = node->parent;
            radix_tree_node_free(old);
            if (old == top)
                return;
        }
    }
}

void idr_destroy(struct idr *idr)
{
    void *head = rcu_dereference_raw(idr->idr_rt.xa_head);
    if (radix_tree_is_internal_node(head))
        radix_tree_free_nodes(entry_to_node(head));
    idr->idr_rt.xa_head = nullptr;
    root_tag_set(&idr->idr_rt, IDR_FREE);
}
