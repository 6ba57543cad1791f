// Associative array: lookup, iteration, edit preparation for insert,
// delete and clear, applying and cancelling edits, and destruction.
// and garbage collection.
//
// Readers run under RCU alone, so the writer never changes anything a
// reader can reach except by single pointer stores (and the one byte of a
// parent_slot), made in an order that keeps every state a reader can see
// consistent: new blocks are complete before they become reachable, and
// blocks that become unreachable are freed only after a grace period.
#include <norix/assoc_array_priv.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/rcupdate.h>
#include <norix/slab.h>
#include <norix/bitops.h>

namespace {

// Only the low 32 bits of a key chunk count, whatever the width of long.
constexpr unsigned long chunk_bits = 0xffffffffUL;

unsigned long index_chunk(const assoc_array_ops *ops, const void *index_key, int level)
{
    return ops->get_key_chunk(index_key, level) & chunk_bits;
}

unsigned long object_chunk(const assoc_array_ops *ops, const void *object, int level)
{
    return ops->get_object_key_chunk(object, level) & chunk_bits;
}

u8 segment_of(unsigned long chunk, int level)
{
    return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// Walk down the tree as far as the index key leads (see the header of this
// file for the reader rules: every pointer is loaded once and followed by
// address dependency).
assoc_array_walk_status assoc_array_walk(const assoc_array *array, const assoc_array_ops *ops,
                                         const void *index_key, assoc_array_walk_result *result)
{
    assoc_array_ptr *const root = READ_ONCE(array->root);
    assoc_array_ptr *cursor = root;
    if (!cursor)
        return assoc_array_walk_tree_empty;

    int level = 0;
    int chunk_level = 0; // first level of the chunk held in `segments`
    unsigned long segments = index_chunk(ops, index_key, 0);

    for (;;) {
        if (assoc_array_ptr_is_shortcut(cursor)) {
            assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
            int skip = shortcut->skip_to_level;
            // A shortcut at the root covers the levels from 0; one in a
            // node slot starts after that node's level.
            int sc_level = cursor == root ? 0 : level + ASSOC_ARRAY_LEVEL_STEP;

            // Whole chunks are compared; only the part of the last chunk
            // from skip_to_level on is ignored.
            while (sc_level < skip) {
                int this_chunk = round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE);
                if (this_chunk != chunk_level) {
                    chunk_level = this_chunk;
                    segments = index_chunk(ops, index_key, this_chunk);
                }
                unsigned long sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
                unsigned long dissimilarity = (segments ^ sc_segments) & chunk_bits;
                int next_level = this_chunk + ASSOC_ARRAY_KEY_CHUNK_SIZE;
                if (next_level > skip) {
                    dissimilarity &= (1UL << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1;
                    next_level = skip;
                }
                if (dissimilarity) {
                    result->wrong_shortcut.shortcut = shortcut;
                    result->wrong_shortcut.level = level;
                    result->wrong_shortcut.sc_level = sc_level;
                    result->wrong_shortcut.sc_segments = sc_segments;
                    result->wrong_shortcut.dissimilarity = dissimilarity;
                    return assoc_array_walk_found_wrong_shortcut;
                }
                sc_level = next_level;
            }
            level = skip;
            cursor = READ_ONCE(shortcut->next_node);
        }

        int this_chunk = round_down(level, ASSOC_ARRAY_KEY_CHUNK_SIZE);
        if (this_chunk != chunk_level) {
            chunk_level = this_chunk;
            segments = index_chunk(ops, index_key, this_chunk);
        }

        assoc_array_node *node = assoc_array_ptr_to_node(cursor);
        int slot = segment_of(segments, level);
        assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);

        if (!assoc_array_ptr_is_meta(ptr)) {
            result->terminal_node.node = node;
            result->terminal_node.level = level;
            result->terminal_node.slot = slot;
            return assoc_array_walk_found_terminal_node;
        }
        cursor = ptr;
        if (assoc_array_ptr_is_node(ptr))
            level += ASSOC_ARRAY_LEVEL_STEP;
        // A shortcut is matched at the top of the loop with this level.
    }
}

// Visit every leaf below `root`, climbing back up through the back
// pointers until the climb reaches `stop`. Each node is done in two
// passes, leaves first: a reader racing a split of this node then sees
// some leaves twice rather than missing any, and since the slot that
// covers a part of the key space never changes, continuing after the slot
// we climbed from always makes progress.
int assoc_array_subtree_iterate(const assoc_array_ptr *root, const assoc_array_ptr *stop,
                                int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
    const assoc_array_ptr *cursor = root;
    const assoc_array_node *node;
    int slot;

begin_node:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
    node = assoc_array_ptr_to_node(cursor);
    {
        bool has_meta = false;
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
            const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
            if (!ptr)
                continue;
            if (assoc_array_ptr_is_meta(ptr)) {
                has_meta = true;
                continue;
            }
            int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
            if (ret)
                return ret;
        }
        if (!has_meta)
            goto finished_node;
    }
    slot = 0;

continue_node:
    node = assoc_array_ptr_to_node(cursor);
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }

finished_node:
    {
        // The writer stores parent_slot before the back pointer, so the
        // slot read after the pointer belongs to it (or to a shortcut we
        // leave through, which ignores the node's slot).
        const assoc_array_ptr *parent = smp_load_acquire(&node->back_pointer);
        slot = READ_ONCE(node->parent_slot);
        if (parent == stop)
            return 0;
        if (assoc_array_ptr_is_shortcut(parent)) {
            const assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
            const assoc_array_ptr *up = smp_load_acquire(&shortcut->back_pointer);
            slot = READ_ONCE(shortcut->parent_slot);
            if (up == stop)
                return 0;
            parent = up;
        }
        cursor = parent;
        slot++;
        goto continue_node;
    }
}

// Free a subtree depth-first, without recursion (the depth grows with the
// key length), passing the objects to ops->free_object when ops are given.
// The subtree's root must have a NULL back pointer: the climb stops there.
void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
    assoc_array_ptr *cursor = root;
    assoc_array_node *node;
    int slot;

    if (!cursor)
        return;

move_to_meta:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = assoc_array_ptr_to_shortcut(cursor)->next_node;
    BUG_ON(!assoc_array_ptr_is_node(cursor));
    node = assoc_array_ptr_to_node(cursor);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto move_to_meta;
        }
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }

    {
        assoc_array_ptr *parent = node->back_pointer;
        slot = node->parent_slot;
        kfree(node);
        if (!parent)
            return;
        if (assoc_array_ptr_is_shortcut(parent)) {
            assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
            parent = shortcut->back_pointer;
            slot = shortcut->parent_slot;
            kfree(shortcut);
            if (!parent)
                return;
        }
        BUG_ON(!assoc_array_ptr_is_node(parent));
        cursor = parent;
        node = assoc_array_ptr_to_node(parent);
        slot++;
        goto continue_node;
    }
}

// The pointer through which a block with this back pointer and parent slot
// is reached: the root, a node slot or a shortcut's next_node.
assoc_array_ptr **assoc_array_link_to(struct assoc_array *array, struct assoc_array_ptr *back_pointer, int parent_slot)
{
    if (!back_pointer)
        return &array->root;
    if (assoc_array_ptr_is_shortcut(back_pointer))
        return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
    return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
}

// A shortcut with room for its key up to `skip_to_level`.
assoc_array_shortcut *assoc_array_alloc_shortcut(int skip_to_level)
{
    size_t keylen = round_up(skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
    return static_cast<assoc_array_shortcut *>(
        kzalloc(sizeof(assoc_array_shortcut) + keylen * sizeof(unsigned long), GFP_KERNEL));
}


assoc_array_node *alloc_node()
{
    return static_cast<assoc_array_node *>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL));
}

// Clear the key bits from `level` on in the last chunk of a shortcut key.
void trim_key(assoc_array_shortcut *shortcut, int level)
{
    if (level & ASSOC_ARRAY_KEY_CHUNK_MASK) {
        size_t last = level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        shortcut->index_key[last] &= (1UL << (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) - 1;
    }
}

bool insert_in_empty_tree(assoc_array_edit *edit)
{
    assoc_array_node *new_n0 = alloc_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    edit->leaf_p = &new_n0->slots[0];
    edit->adjust_count_on = new_n0;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    return true;
}

// Share out the old node's leaves and the new leaf between node A (which
// takes the old node's place) and node B (which goes into A's slot for the
// first segment that more than one leaf wants). segment_cache holds the
// segments at the level of A.
void split_node(assoc_array_edit *edit, assoc_array_node *node, assoc_array_node *new_n0, assoc_array_node *new_n1)
{
    const u8 *seg = edit->segment_cache;
    int i, j, slot = -1;

    new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    new_n1->nr_leaves_on_branch = 0;

    // N leaf slots hold N + 1 leaves, and no leaf can want a slot that
    // holds a meta pointer (it would live behind it), so two must share.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT && slot < 0; i++) {
        if (seg[i] == 0xff)
            continue;
        for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++) {
            if (seg[j] == seg[i]) {
                slot = seg[i];
                break;
            }
        }
    }
    BUG_ON(slot < 0);
    new_n1->parent_slot = slot;

    // Meta pointers keep their slots.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    BUG_ON(new_n0->slots[slot]);
    new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

    int free_slot = -1, next_slot = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (assoc_array_ptr_is_meta(node->slots[i]))
            continue;
        if (seg[i] == slot) {
            new_n1->slots[next_slot++] = node->slots[i];
            new_n1->nr_leaves_on_branch++;
        } else {
            do
                free_slot++;
            while (new_n0->slots[free_slot]);
            new_n0->slots[free_slot] = node->slots[i];
        }
    }

    if (seg[ASSOC_ARRAY_FAN_OUT] == slot) {
        edit->leaf_p = &new_n1->slots[next_slot++];
        edit->adjust_count_on = new_n1;
    } else {
        do
            free_slot++;
        while (new_n0->slots[free_slot]);
        edit->leaf_p = &new_n0->slots[free_slot];
        edit->adjust_count_on = new_n0;
    }
    BUG_ON(next_slot <= 1);

    // The children behind the meta pointers move to node A.
    edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!assoc_array_ptr_is_meta(ptr))
            continue;
        if (assoc_array_ptr_is_node(ptr))
            edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
        else
            edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
    }
}

bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_ops *ops, const void *index_key,
                               const assoc_array_walk_result *result)
{
    assoc_array_node *node = result->terminal_node.node;
    int level = result->terminal_node.level;
    int free_slot = -1;
    int i;

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            // Same key: the new object replaces the old one in place.
            edit->leaf_p = &node->slots[i];
            edit->dead_leaf = node->slots[i];
            edit->adjust_count_by = 0;
            return true;
        }
    }

    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    // The node is full: it is replaced by node A, with node B below it.
    assoc_array_node *new_n0 = alloc_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    assoc_array_node *new_n1 = alloc_node();
    if (!new_n1)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

    bool have_meta = false;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        assoc_array_ptr *ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            edit->segment_cache[i] = 0xff;
            have_meta = true;
        } else {
            edit->segment_cache[i] = segment_of(object_chunk(ops, assoc_array_ptr_to_leaf(ptr), level), level);
        }
    }
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = segment_of(index_chunk(ops, index_key, level), level);

    bool all_cluster = !have_meta;
    for (i = 1; i < ASSOC_ARRAY_FAN_OUT + 1 && all_cluster; i++)
        all_cluster = edit->segment_cache[i] == edit->segment_cache[0];

    if (!all_cluster) {
        new_n0->back_pointer = node->back_pointer;
        new_n0->parent_slot = node->parent_slot;
        new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
        split_node(edit, node, new_n0, new_n1);
        edit->set[0].ptr = assoc_array_link_to(edit->array, node->back_pointer, node->parent_slot);
        edit->set[0].to = assoc_array_node_to_ptr(new_n0);
        edit->excised_meta[0] = assoc_array_node_to_ptr(node);
        return true;
    }

    // All 17 keys share this level: skip the levels they all share with a
    // shortcut, then split at the level where they part. One pass over the
    // old leaves against the new key finds it, since any two keys that
    // differ at bit X have one of them differing from the new key at or
    // before X.
    int diff = INT_MAX;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
        BUG_ON(x < 0);
        if (x < diff)
            diff = x;
    }
    BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);
    level = round_down(diff, ASSOC_ARRAY_LEVEL_STEP);

    assoc_array_shortcut *new_s0 = assoc_array_alloc_shortcut(level);
    if (!new_s0)
        return false;
    edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

    // A node already behind a shortcut: the new shortcut replaces that one
    // too (its key covers every level from 0), since a shortcut may only
    // hang from a node or the root.
    assoc_array_ptr *back_pointer = node->back_pointer;
    int parent_slot = node->parent_slot;
    if (back_pointer && assoc_array_ptr_is_shortcut(back_pointer)) {
        assoc_array_shortcut *upper = assoc_array_ptr_to_shortcut(back_pointer);
        back_pointer = upper->back_pointer;
        parent_slot = upper->parent_slot;
        // Freed with the node after the grace period; the node's leaves stay.
        edit->excised_subtree = assoc_array_shortcut_to_ptr(upper);
    } else {
        edit->excised_meta[0] = assoc_array_node_to_ptr(node);
    }

    new_s0->back_pointer = back_pointer;
    new_s0->parent_slot = parent_slot;
    new_s0->skip_to_level = level;
    new_s0->next_node = assoc_array_node_to_ptr(new_n0);
    size_t keylen = round_up(level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
    for (size_t c = 0; c < keylen; c++)
        new_s0->index_key[c] = index_chunk(ops, index_key, c * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    trim_key(new_s0, level);

    new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
    new_n0->parent_slot = 0;
    new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        edit->segment_cache[i] = segment_of(object_chunk(ops, assoc_array_ptr_to_leaf(node->slots[i]), level), level);
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = segment_of(index_chunk(ops, index_key, level), level);
    split_node(edit, node, new_n0, new_n1);

    edit->set[0].ptr = assoc_array_link_to(edit->array, back_pointer, parent_slot);
    edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
    return true;
}

// The new key leaves the shortcut's path part way along: put a node (A) at
// the level where they part, with what remains of the shortcut on either
// side of it.
bool insert_mid_shortcut(assoc_array_edit *edit, const assoc_array_walk_result *result)
{
    assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    int sc_level = result->wrong_shortcut.sc_level;
    unsigned long sc_segments = result->wrong_shortcut.sc_segments;
    unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

    int diff = round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) +
               round_down((int)__ffs(dissimilarity), ASSOC_ARRAY_LEVEL_STEP);

    edit->set[0].ptr = assoc_array_link_to(edit->array, shortcut->back_pointer, shortcut->parent_slot);
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

    assoc_array_node *new_n0 = alloc_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    edit->adjust_count_on = new_n0;

    // The first level the shortcut covers: the one after its parent
    // node's, or level 0 for a shortcut at the root.
    int first_level = shortcut->back_pointer ? level + ASSOC_ARRAY_LEVEL_STEP : 0;
    if (diff > first_level) {
        assoc_array_shortcut *new_s0 = assoc_array_alloc_shortcut(diff);
        if (!new_s0)
            return false;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
        edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
        new_s0->back_pointer = shortcut->back_pointer;
        new_s0->parent_slot = shortcut->parent_slot;
        new_s0->next_node = assoc_array_node_to_ptr(new_n0);
        new_s0->skip_to_level = diff;
        size_t keylen = round_up(diff, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        for (size_t c = 0; c < keylen; c++)
            new_s0->index_key[c] = shortcut->index_key[c];
        trim_key(new_s0, diff);
        new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
        new_n0->parent_slot = 0;
    } else {
        edit->set[0].to = assoc_array_node_to_ptr(new_n0);
        new_n0->back_pointer = shortcut->back_pointer;
        new_n0->parent_slot = shortcut->parent_slot;
    }

    assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
    new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

    int sc_slot = segment_of(sc_segments, diff);

    if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to_level) {
        // A new trailing shortcut: reusing the old one would need its
        // parent_slot changed under readers.
        assoc_array_shortcut *new_s1 = assoc_array_alloc_shortcut(shortcut->skip_to_level);
        if (!new_s1)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
        new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
        new_s1->parent_slot = sc_slot;
        new_s1->next_node = shortcut->next_node;
        new_s1->skip_to_level = shortcut->skip_to_level;
        size_t keylen = round_up(shortcut->skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
        for (size_t c = 0; c < keylen; c++)
            new_s1->index_key[c] = shortcut->index_key[c];
        new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
    } else {
        // The target node moves straight under A: its parent_slot is
        // stored before its back pointer, and the old shortcut a reader
        // may still climb through ignores the node's slot.
        new_n0->slots[sc_slot] = shortcut->next_node;
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = sc_slot;
        edit->set_backpointers[0] = &side->back_pointer;
        edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
    }

    edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

struct delete_collapse_context {
    assoc_array_node *node;
    const void *skip_leaf;
    int slot;
};

int delete_collapse_iterator(const void *leaf, void *iterator_data)
{
    auto *collapse = static_cast<delete_collapse_context *>(iterator_data);
    if (leaf == collapse->skip_leaf)
        return 0;
    BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
    collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
    return 0;
}

assoc_array_edit *alloc_edit(assoc_array *array, const assoc_array_ops *ops)
{
    auto *edit = static_cast<assoc_array_edit *>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

void rcu_cleanup(struct callback_head *head)
{
    assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);

    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (assoc_array_ptr *meta : edit->excised_meta)
        if (meta)
            kfree(assoc_array_ptr_to_meta(meta));

    if (edit->excised_subtree) {
        // Cut it loose so that the destruction stops at its top.
        assoc_array_ptr *top = edit->excised_subtree;
        BUG_ON(assoc_array_ptr_is_leaf(top));
        if (assoc_array_ptr_is_node(top))
            assoc_array_ptr_to_node(top)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_shortcut(top)->back_pointer = nullptr;
        assoc_array_destroy_subtree(top, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

} // namespace

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key)
{
    assoc_array_walk_result result;

    if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
        return nullptr;

    // A leaf may sit in any free slot of its terminal node.
    const assoc_array_node *node = result.terminal_node.node;
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        const assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            void *leaf = assoc_array_ptr_to_leaf(ptr);
            if (ops->compare_object(leaf, index_key))
                return leaf;
        }
    }
    return nullptr;
}

int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
                        void *iterator_data)
{
    const assoc_array_ptr *root = READ_ONCE(array->root);
    if (!root)
        return 0;
    return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object)
{
    // NULL is allowed here: the caller may name the object later with
    // assoc_array_insert_set_object.
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

    assoc_array_edit *edit = alloc_edit(array, ops);
    if (!edit)
        return static_cast<assoc_array_edit *>(ERR_PTR(-ENOMEM));
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    assoc_array_walk_result result;
    bool ok;
    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case assoc_array_walk_tree_empty:
        ok = insert_in_empty_tree(edit);
        break;
    case assoc_array_walk_found_terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case assoc_array_walk_found_wrong_shortcut:
        ok = insert_mid_shortcut(edit, &result);
        break;
    default:
        BUG();
    }
    if (!ok) {
        assoc_array_cancel_edit(edit);
        return static_cast<assoc_array_edit *>(ERR_PTR(-ENOMEM));
    }
    return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key)
{
    assoc_array_walk_result result;
    assoc_array_node *node;
    int slot;

    assoc_array_edit *edit = alloc_edit(array, ops);
    if (!edit)
        return static_cast<assoc_array_edit *>(ERR_PTR(-ENOMEM));
    edit->adjust_count_by = -1;

    if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
        goto not_found;
    node = result.terminal_node.node;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        assoc_array_ptr *ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            goto found_leaf;
    }
not_found:
    assoc_array_cancel_edit(edit);
    return nullptr;

found_leaf:
    BUG_ON(array->nr_leaves_on_tree == 0);
    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    if (array->nr_leaves_on_tree == 1) {
        // The last leaf: the whole tree goes (the leaf itself is freed as
        // the dead leaf, not with the subtree).
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->adjust_count_on = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }

    // Counts still include the leaf being removed, hence FAN_OUT + 1.
    if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
        bool has_meta = false;
        for (assoc_array_ptr *ptr : node->slots)
            has_meta |= assoc_array_ptr_is_meta(ptr);

        // Climb as far as the ancestors are small enough to fold into one node.
        assoc_array_node *top = node;
        for (;;) {
            assoc_array_ptr *ptr = top->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            assoc_array_node *up = assoc_array_ptr_to_node(ptr);
            if (up->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
                break;
            top = up;
        }

        if (has_meta || top != node) {
            assoc_array_node *new_n0 = alloc_node();
            if (!new_n0) {
                assoc_array_cancel_edit(edit);
                return static_cast<assoc_array_edit *>(ERR_PTR(-ENOMEM));
            }
            edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
            new_n0->back_pointer = top->back_pointer;
            new_n0->parent_slot = top->parent_slot;
            new_n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
            edit->adjust_count_on = new_n0;

            delete_collapse_context collapse = {new_n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0};
            assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer, delete_collapse_iterator,
                                        &collapse);
            BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

            edit->set[1].ptr = assoc_array_link_to(array, top->back_pointer, top->parent_slot);
            edit->set[1].to = assoc_array_node_to_ptr(new_n0);
            // Its objects live on in the new node.
            edit->excised_subtree = assoc_array_node_to_ptr(top);
        }
    }
    return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    assoc_array_edit *edit = alloc_edit(array, ops);
    if (!edit)
        return static_cast<assoc_array_edit *>(ERR_PTR(-ENOMEM));
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
    // Each group is ordered after the one before: the new leaf and the
    // contents of new blocks first, then a moved node's parent_slot before
    // its back pointer, and last the pointers that make it all reachable.
    smp_wmb();
    if (edit->leaf_p)
        WRITE_ONCE(*edit->leaf_p, edit->leaf);

    smp_wmb();
    for (auto &s : edit->set_parent_slot)
        if (s.p)
            WRITE_ONCE(*s.p, s.to);

    smp_wmb();
    for (assoc_array_ptr **bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);

    smp_wmb();
    for (auto &s : edit->set)
        if (s.ptr)
            WRITE_ONCE(*s.ptr, s.to);

    assoc_array *array = edit->array;
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        assoc_array_node *node = edit->adjust_count_on;
        for (;;) {
            node->nr_leaves_on_branch += edit->adjust_count_by;
            assoc_array_ptr *ptr = node->back_pointer;
            if (ptr && assoc_array_ptr_is_shortcut(ptr))
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
            if (!ptr)
                break;
            node = assoc_array_ptr_to_node(ptr);
        }
        array->nr_leaves_on_tree += edit->adjust_count_by;
    }

    call_rcu(&edit->rcu, rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
    for (assoc_array_ptr *meta : edit->new_meta)
        if (meta)
            kfree(assoc_array_ptr_to_meta(meta));
    kfree(edit);
}

// Copy the tree, keeping only the leaves the iterator keeps, and tighten
// the copy on the way back up each node: fold small child nodes in, drop
// nodes that only lead to a shortcut and shortcuts that lead to a node
// with no more leaves than fit in one. The old tree stays untouched until
// the edit swaps the roots, and is then destroyed with the ops after a
// grace period (dropping the references the iterator took on the copy).
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
    assoc_array_shortcut *shortcut, *new_s;
    assoc_array_node *node, *new_n;
    assoc_array_ptr *cursor, *ptr;
    assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp = &new_root;
    unsigned long nr_leaves_on_tree = 0;
    int slot, nr_free, next_slot;
    bool retained, folded;

    if (!array->root)
        return 0;

    assoc_array_edit *edit = alloc_edit(array, ops);
    if (!edit)
        return -ENOMEM;
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;
    cursor = array->root;

descend:
    new_s = nullptr;
    if (assoc_array_ptr_is_shortcut(cursor)) {
        shortcut = assoc_array_ptr_to_shortcut(cursor);
        new_s = assoc_array_alloc_shortcut(shortcut->skip_to_level);
        if (!new_s)
            goto enomem;
        new_s->back_pointer = new_parent;
        new_s->parent_slot = shortcut->parent_slot;
        new_s->skip_to_level = shortcut->skip_to_level;
        for (int c = 0; c < round_up(shortcut->skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
             c++)
            new_s->index_key[c] = shortcut->index_key[c];
        *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }

    node = assoc_array_ptr_to_node(cursor);
    new_n = alloc_node();
    if (!new_n) {
        if (new_s) {
            // Unhook the shortcut that leads nowhere yet, so that the
            // partial copy can be destroyed like any tree.
            if (new_s->back_pointer)
                assoc_array_ptr_to_node(new_s->back_pointer)->slots[new_s->parent_slot] = nullptr;
            else
                new_root = nullptr;
            kfree(new_s);
        }
        goto enomem;
    }
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

retry_compress:
    new_n->nr_leaves_on_branch = 0;
    nr_free = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = new_n->slots[slot];
        if (!ptr)
            nr_free++;
        else if (assoc_array_ptr_is_leaf(ptr))
            new_n->nr_leaves_on_branch++;
    }

    retained = folded = false;
    next_slot = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = new_n->slots[slot];
        if (!ptr || assoc_array_ptr_is_leaf(ptr))
            continue;

        bool behind_shortcut = assoc_array_ptr_is_shortcut(ptr);
        if (behind_shortcut)
            ptr = assoc_array_ptr_to_shortcut(ptr)->next_node;
        assoc_array_node *child = assoc_array_ptr_to_node(ptr);
        new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;

        // A shortcut left below a finished node leads to more than a
        // node's worth of leaves, so only plain child nodes can fold.
        if (behind_shortcut || child->nr_leaves_on_branch > (unsigned long)nr_free + 1) {
            retained = true;
            continue;
        }
        new_n->slots[slot] = nullptr;
        nr_free++;
        if (slot < next_slot)
            next_slot = slot;
        for (assoc_array_ptr *p : child->slots) {
            if (!p)
                continue;
            BUG_ON(assoc_array_ptr_is_meta(p));
            while (new_n->slots[next_slot])
                next_slot++;
            BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
            new_n->slots[next_slot++] = p;
            nr_free--;
        }
        kfree(child);
        folded = true;
    }
    if (retained && folded && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT)
        goto retry_compress;

    nr_leaves_on_tree = new_n->nr_leaves_on_branch;

    // A node that only leads to a shortcut gives way to the shortcut
    // (whose key covers every level from 0), merging it with a shortcut
    // above if there is one.
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
            if ((ptr = new_n->slots[slot]))
                break;
        if (assoc_array_ptr_is_shortcut(ptr)) {
            new_s = assoc_array_ptr_to_shortcut(ptr);
            new_parent = new_n->back_pointer;
            slot = new_n->parent_slot;
            kfree(new_n);
            if (new_parent && assoc_array_ptr_is_shortcut(new_parent)) {
                assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
                new_parent = s->back_pointer;
                slot = s->parent_slot;
                kfree(s);
            }
            if (!new_parent) {
                new_s->back_pointer = nullptr;
                new_s->parent_slot = 0;
                new_root = ptr;
                goto gc_complete;
            }
            new_s->back_pointer = new_parent;
            new_s->parent_slot = slot;
            assoc_array_ptr_to_node(new_parent)->slots[slot] = ptr;
            goto ascend_old_tree;
        }
    }

    // A shortcut that leads to a node with only leaves left is not needed:
    // leaves may sit in any slot, so the node works at any level.
    ptr = new_n->back_pointer;
    if (!ptr)
        goto gc_complete;
    if (assoc_array_ptr_is_shortcut(ptr)) {
        new_s = assoc_array_ptr_to_shortcut(ptr);
        new_parent = new_s->back_pointer;
        slot = new_s->parent_slot;
        if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
            new_n->back_pointer = new_parent;
            new_n->parent_slot = slot;
            kfree(new_s);
            if (!new_parent) {
                new_root = assoc_array_node_to_ptr(new_n);
                goto gc_complete;
            }
            assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
        }
    } else {
        new_parent = ptr;
    }

ascend_old_tree:
    // Carry on in the old tree after the slot of the node just finished.
    ptr = node->back_pointer;
    if (ptr && assoc_array_ptr_is_shortcut(ptr)) {
        shortcut = assoc_array_ptr_to_shortcut(ptr);
        slot = shortcut->parent_slot;
        cursor = shortcut->back_pointer;
    } else {
        slot = node->parent_slot;
        cursor = ptr;
    }
    if (!cursor)
        goto gc_complete;
    node = assoc_array_ptr_to_node(cursor);
    new_n = assoc_array_ptr_to_node(new_parent);
    slot++;
    goto continue_node;

gc_complete:
    edit->set[0].to = new_root;
    assoc_array_apply_edit(edit);
    array->nr_leaves_on_tree = nr_leaves_on_tree;
    return 0;

enomem:
    assoc_array_destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}
