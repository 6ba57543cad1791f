// Maple tree node reserve, preallocation, node replacement and
// destruction. A store takes every node it needs from the reserve hung off
// its cursor, so it never allocates halfway through a change; nodes that
// leave the tree are freed after an RCU grace period in RCU mode and go
// back to the reserve otherwise.
#include "maple_rebuild.h"

// Reserve bookkeeping. The alloc word is NULL, an encoded request
// ((n << 1) | 1) or the head container. Slot 0 of a container that holds
// anything is the next container of the chain.

static inline bool mas_alloc_is_req(const struct ma_state *mas)
{
    return (unsigned long)mas->alloc & 1;
}

unsigned long mas_allocated(const struct ma_state *mas)
{
    if (!mas->alloc || mas_alloc_is_req(mas))
        return 0;
    return mas->alloc->total;
}

static unsigned long mas_alloc_req(const struct ma_state *mas)
{
    if (mas_alloc_is_req(mas))
        return (unsigned long)mas->alloc >> 1;
    if (mas->alloc)
        return mas->alloc->request_count;
    return 0;
}

static void mas_set_alloc_req(struct ma_state *mas, unsigned long count)
{
    if (!mas->alloc || mas_alloc_is_req(mas)) {
        mas->alloc = count ? (struct maple_alloc *)((count << 1) | 1) : nullptr;
        return;
    }
    mas->alloc->request_count = count;
}

static void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp)
{
    unsigned long requested = mas_alloc_req(mas);
    unsigned long allocated = mas_allocated(mas);

    if (!requested)
        return;
    mas_set_alloc_req(mas, 0);
    // A store's request is its worst case; a preallocating caller sized the
    // reserve for what the stores really take, and must never meet an
    // allocation (and its failure) in the middle of them. Only an empty
    // reserve, which the caller's sizing did not foresee, is topped up.
    if (mas->mas_flags & MAS_PREALLOC) {
        if (allocated)
            return;
        WARN_ON_ONCE(1);
    }

    while (requested) {
        struct maple_alloc *head = allocated ? mas->alloc : nullptr;
        if (!head || head->node_count == MAPLE_ALLOC_SLOTS) {
            struct maple_alloc *node = (struct maple_alloc *)kmem_cache_alloc(maple_node_cache, gfp);
            if (!node)
                goto nomem;
            node->request_count = 0;
            if (head) {
                node->slot[0] = head;
                node->node_count = 1;
            } else {
                node->node_count = 0;
            }
            mas->alloc = node;
            node->total = ++allocated;
            requested--;
            continue;
        }
        unsigned long max_req = MAPLE_ALLOC_SLOTS - head->node_count;
        if (max_req > requested)
            max_req = requested;
        void **slots = (void **)&head->slot[head->node_count];
        int count = kmem_cache_alloc_bulk(maple_node_cache, gfp, max_req, slots);
        if (!count) {
            memset(slots, 0, max_req * sizeof(void *));
            goto nomem;
        }
        if (head->node_count == 0) {
            head->slot[0]->node_count = 0;
            head->slot[0]->request_count = 0;
        }
        head->node_count += count;
        allocated += count;
        requested -= count;
        head->total = allocated;
    }
    return;

nomem:
    if (allocated)
        mas->alloc->total = allocated;
    mas_set_alloc_req(mas, requested);
    mas_set_err(mas, -ENOMEM);
}

void mas_node_count_gfp(struct ma_state *mas, int count, gfp_t gfp)
{
    unsigned long allocated = mas_allocated(mas);
    if (allocated < (unsigned long)count) {
        mas_set_alloc_req(mas, count - allocated);
        mas_alloc_nodes(mas, gfp);
    }
}

void mas_node_count(struct ma_state *mas, int count)
{
    mas_node_count_gfp(mas, count, GFP_NOWAIT | __GFP_NOWARN);
}

struct maple_node *mas_pop_node(struct ma_state *mas)
{
    unsigned long total = mas_allocated(mas);
    unsigned long req = mas_alloc_req(mas);
    struct maple_alloc *head = mas->alloc;
    struct maple_node *node;

    if (WARN_ON_ONCE(!total))
        return nullptr;
    if (total == 1) {
        mas->alloc = nullptr;
        node = (struct maple_node *)head;
    } else if (head->node_count == 1) {
        mas->alloc = head->slot[0];
        mas->alloc->total = total - 1;
        mas->alloc->request_count = 0;
        node = (struct maple_node *)head;
    } else {
        node = (struct maple_node *)head->slot[--head->node_count];
        head->slot[head->node_count] = nullptr;
        head->total--;
    }
    if (req)
        mas_set_alloc_req(mas, req + 1);
    memset(node, 0, sizeof(*node));
    return node;
}

void mas_push_node(struct ma_state *mas, struct maple_node *used)
{
    struct maple_alloc *reuse = (struct maple_alloc *)used;
    struct maple_alloc *head = mas->alloc;
    unsigned long count = mas_allocated(mas);
    unsigned long requested = mas_alloc_req(mas);

    reuse->request_count = 0;
    reuse->node_count = 0;
    if (count && head->node_count < MAPLE_ALLOC_SLOTS) {
        head->slot[head->node_count++] = reuse;
        head->total++;
    } else {
        if (count) {
            reuse->slot[0] = head;
            reuse->node_count = 1;
        }
        reuse->total = count + 1;
        mas->alloc = reuse;
    }
    if (requested > 1)
        mas_set_alloc_req(mas, requested - 1);
    else
        mas_set_alloc_req(mas, 0);
}

static void mas_free_reserve(struct ma_state *mas)
{
    unsigned long total = mas_allocated(mas);

    while (total) {
        struct maple_alloc *node = mas->alloc;
        mas->alloc = node->slot[0];
        if (node->node_count > 1) {
            size_t count = node->node_count - 1;
            kmem_cache_free_bulk(maple_node_cache, count, (void **)&node->slot[1]);
            total -= count;
        }
        kmem_cache_free(maple_node_cache, node);
        total--;
    }
    mas->alloc = nullptr;
}

void mas_destroy(struct ma_state *mas)
{
    if (mas->mas_flags & MAS_REBALANCE) {
        mas_destroy_rebalance(mas);
        mas->mas_flags &= ~MAS_REBALANCE;
    }
    mas->mas_flags &= ~(MAS_BULK | MAS_PREALLOC);
    mas_free_reserve(mas);
}

bool mas_nomem(struct ma_state *mas, gfp_t gfp)
{
    if (likely(mas->node != MA_ERROR(-ENOMEM))) {
        mas_destroy(mas);
        return false;
    }
    if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
        mtree_unlock(mas->tree);
        mas_alloc_nodes(mas, gfp);
        mtree_lock(mas->tree);
    } else {
        mas_alloc_nodes(mas, gfp);
    }
    if (!mas_allocated(mas))
        return false;
    mas->node = MAS_START;
    return true;
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
    MA_WR_STATE(wr_mas, mas, entry);
    int request = 1;

    mas_wr_store_setup(&wr_mas);
    wr_mas.content = mas_start(mas);
    if (mas_is_none(mas) || mas_is_ptr(mas))
        goto ask_now;
    if (!mas->index && mas->last == ULONG_MAX)
        goto ask_now;
    if (!mas_wr_walk(&wr_mas)) {
        request = 1 + 3 * mas_mt_height(mas);
        goto ask_now;
    }
    mas_wr_end_piv(&wr_mas);
    if (wr_mas.r_min == mas->index && wr_mas.r_max == mas->last)
        return 0;
    {
        unsigned char new_end = mas_wr_new_end(&wr_mas);
        if (new_end == wr_mas.node_end &&
            (!mt_in_rcu(mas->tree) || wr_mas.offset_end - mas->offset == 1))
            return 0;
        if (new_end >= mt_slots[wr_mas.type])
            request = 1 + 2 * mas_mt_height(mas);
        else if (mte_is_root(mas->node))
            request = 1;
        else if (new_end - 1 <= mt_min_slots[wr_mas.type])
            request = 2 * mas_mt_height(mas) - 1;
    }
ask_now:
    mas_node_count_gfp(mas, request, gfp);
    mas->mas_flags |= MAS_PREALLOC;
    if (likely(!mas_is_err(mas))) {
        mas_reset(mas);
        return 0;
    }
    int ret = xa_err(mas->node);
    mas_set_alloc_req(mas, 0);
    mas_reset(mas);
    mas_destroy(mas);
    mas_reset(mas);
    return ret;
}

int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
    int nonleaf_cap = MAPLE_ARANGE64_SLOTS - 2;
    struct maple_enode *enode = mas->node;
    unsigned long nr_nodes;

    mas->mas_flags |= MAS_BULK;
    // A gap between entries and a trailing NULL; the sum cannot wrap below n.
    nr_nodes = nr_entries * 2 + 1 > nr_entries ? nr_entries * 2 + 1 : nr_entries;
    if (!mt_is_alloc(mas->tree))
        nonleaf_cap = MAPLE_RANGE64_SLOTS - 2;
    // The stores of the load must find every node they take here: nothing
    // is allocated while the reserve holds nodes. Leaves of a bulk load end
    // up a little short of full, so they are counted at 29 ranges; every
    // level of internal nodes is counted; and on top of the root's 3, each
    // internal level adds the 2 nodes a split there holds before it gives
    // the old ones back.
    nr_nodes = DIV_ROUND_UP(nr_nodes, MAPLE_RANGE64_SLOTS - 3);
    unsigned long internal_levels = 0;
    for (unsigned long level = nr_nodes; level > 1; internal_levels++) {
        level = DIV_ROUND_UP(level, nonleaf_cap);
        nr_nodes += level;
    }
    nr_nodes += 2 * internal_levels;
    mas_node_count_gfp(mas, nr_nodes + 3, GFP_KERNEL);
    mas->mas_flags |= MAS_PREALLOC;
    if (!mas_is_err(mas))
        return 0;
    int ret = xa_err(mas->node);
    mas->node = enode;
    mas_destroy(mas);
    return ret;
}

// Node replacement.

static void mt_free_rcu(struct callback_head *head)
{
    struct maple_node *node = container_of(head, struct maple_node, rcu);
    kmem_cache_free(maple_node_cache, node);
}

static void ma_free_rcu(struct maple_node *node)
{
    WARN_ON_ONCE(node->parent != (struct maple_pnode *)node);
    call_rcu(&node->rcu, mt_free_rcu);
}

void mas_free(struct ma_state *mas, struct maple_enode *used)
{
    struct maple_node *tmp = mte_to_node(used);
    if (mt_in_rcu(mas->tree))
        ma_free_rcu(tmp);
    else
        mas_push_node(mas, tmp);
}

void mas_put_in_tree(struct ma_state *mas, struct maple_enode *old_enode)
{
    struct maple_enode *enode = mas->node;
    if (mte_is_root(enode)) {
        mte_to_node(enode)->parent = (struct maple_pnode *)((unsigned long)mas->tree | MAPLE_PARENT_ROOT);
        rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(enode));
        mas_set_height(mas);
    } else {
        struct maple_node *parent = mte_parent(enode);
        enum maple_type ptype = mas_parent_type(mas, enode);
        rcu_assign_pointer(ma_slots(parent, ptype)[mte_parent_slot(enode)], enode);
    }
    mte_set_node_dead(old_enode);
}

void mas_replace_node(struct ma_state *mas, struct maple_enode *old_enode)
{
    mas_put_in_tree(mas, old_enode);
    mas_free(mas, old_enode);
}

// Destruction. The walks keep their way back in the dead nodes themselves
// (piv_parent, parent_slot), so a tree of any height is torn down without
// a stack; children are freed in one bulk call per parent.

static void mt_destroy_walk(struct maple_enode *enode, struct maple_tree *mt, bool free)
{
    struct maple_node *top = mte_to_node(enode);
    enum maple_type ttype = mte_node_type(enode);

    top->type = ttype;
    top->piv_parent = enode;
    top->parent_slot = 0;
    mte_set_node_dead(enode);
    if (ma_is_leaf(ttype)) {
        if (free)
            kmem_cache_free(maple_node_cache, top);
        return;
    }

    struct maple_node *cur = top;
    unsigned char next = 0;
    for (;;) {
        enum maple_type type = cur->type;
        void __rcu **slots = ma_slots(cur, type);
        bool descended = false;
        while (next < mt_slots[type]) {
            void *s = slots[next];
            if (!mt_slot_is_node(s))
                break;
            struct maple_enode *child = (struct maple_enode *)s;
            struct maple_node *cnode = mte_to_node(child);
            enum maple_type ctype = mte_node_type(child);
            cnode->type = ctype;
            mte_set_node_dead(child);
            slots[next] = cnode;
            if (!ma_is_leaf(ctype)) {
                cnode->piv_parent = mt_mk_node(cur, type);
                cnode->parent_slot = next;
                cur = cnode;
                next = 0;
                descended = true;
                break;
            }
            next++;
        }
        if (descended)
            continue;
        cur->slot_len = next;
        if (free && next)
            kmem_cache_free_bulk(maple_node_cache, next, (void **)slots);
        if (cur == top)
            break;
        next = cur->parent_slot + 1;
        cur = mte_to_node(cur->piv_parent);
    }
    if (free)
        kmem_cache_free(maple_node_cache, top);
}

static void mt_free_walk(struct callback_head *head)
{
    struct maple_node *top = container_of(head, struct maple_node, rcu);

    if (ma_is_leaf(top->type)) {
        kmem_cache_free(maple_node_cache, top);
        return;
    }
    struct maple_node *cur = top;
    unsigned char next = 0;
    for (;;) {
        void __rcu **slots = ma_slots(cur, cur->type);
        if (next < cur->slot_len) {
            struct maple_node *child = (struct maple_node *)slots[next];
            if (!ma_is_leaf(child->type)) {
                cur = child;
                next = 0;
                continue;
            }
        }
        if (cur->slot_len)
            kmem_cache_free_bulk(maple_node_cache, cur->slot_len, (void **)slots);
        if (cur == top)
            break;
        next = cur->parent_slot + 1;
        cur = mte_to_node(cur->piv_parent);
    }
    kmem_cache_free(maple_node_cache, top);
}

void mte_destroy_walk(struct maple_enode *enode, struct maple_tree *mt)
{
    if (mt_in_rcu(mt)) {
        mt_destroy_walk(enode, mt, false);
        call_rcu(&mte_to_node(enode)->rcu, mt_free_walk);
    } else {
        mt_destroy_walk(enode, mt, true);
    }
}

void __mt_destroy(struct maple_tree *mt)
{
    void *root = mt->ma_root;

    rcu_assign_pointer(mt->ma_root, nullptr);
    if (xa_is_node(root))
        mte_destroy_walk(mte_safe_root(root), mt);
    mt->ma_flags = 0;
}

void mtree_destroy(struct maple_tree *mt)
{
    mtree_lock(mt);
    __mt_destroy(mt);
    mtree_unlock(mt);
}
