// IDR (IDs to pointers, on the radix tree) and IDA (bare IDs, on an
// allocating XArray of bitmaps).
#include <norix/idr.h>
#include <norix/slab.h>
#include <norix/find.h>
#include <norix/bitmap.h>
#include <norix/string.h>

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    struct radix_tree_iter iter;
    unsigned int base = idr->idr_base;
    unsigned int id = *nextid;

    if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
        idr->idr_rt.xa_flags |= IDR_RT_MARKER;
    if (max < base)
        return -ENOSPC;

    id = (id < base) ? 0 : id - base;
    radix_tree_iter_init(&iter, id);
    void __rcu **slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
    if (IS_ERR(slot))
        return (int)PTR_ERR(slot);

    *nextid = iter.index + base;
    radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
    radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
    return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = start;

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
    if (ret)
        return ret;
    return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    u32 id = idr->idr_next;
    int max = end > 0 ? end - 1 : INT_MAX;

    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    if ((int)id < start)
        id = start;
    int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    if (err == -ENOSPC && id > (u32)start) {
        id = start;
        err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    idr->idr_next = id + 1;
    return (int)id;
}

void *idr_remove(struct idr *idr, unsigned long id)
{
    return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
    return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
    struct radix_tree_iter iter;
    void __rcu **slot;
    unsigned long base = idr->idr_base;

    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
        unsigned long id = iter.index + base;
        if (WARN_ON_ONCE(id > INT_MAX))
            break;
        int ret = fn((int)id, rcu_dereference_raw(*slot), data);
        if (ret)
            return ret;
    }
    return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
    struct radix_tree_iter iter;
    void __rcu **slot;
    void *entry = nullptr;
    unsigned long base = idr->idr_base;
    unsigned long id = *nextid;

    id = (id < base) ? 0 : id - base;
    radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
        entry = rcu_dereference_raw(*slot);
        if (!entry)
            continue;
        if (!xa_is_internal(entry))
            break;
        // Below the head an internal-looking pointer is the caller's, unless
        // it is the retry entry or a node of a tree that changed under us.
        if (slot != &idr->idr_rt.xa_head && !xa_is_retry(entry) && !xa_is_node(entry))
            break;
        iter.next_index = iter.index;
        iter.tags = 0;
        slot = nullptr;
    }
    if (!slot)
        return nullptr;
    *nextid = iter.index + base;
    return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
    unsigned long id = *nextid;
    void *entry = idr_get_next_ul(idr, &id);

    if (WARN_ON_ONCE(id > INT_MAX))
        return nullptr;
    *nextid = (int)id;
    return entry;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
    struct xa_node *node;
    void __rcu **slot = nullptr;

    id -= idr->idr_base;
    void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
    if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
        return ERR_PTR(-ENOENT);
    __radix_tree_replace(&idr->idr_rt, node, slot, ptr);
    return entry;
}

// --- IDA --------------------------------------------------------------------------

// Undo a failed store of a bitmap: the pre-allocated one is kept (zeroed)
// for the retry, one allocated here is freed.
static void ida_drop_bitmap(struct ida_bitmap *bitmap, struct ida_bitmap *alloc)
{
    if (bitmap == alloc)
        memset(alloc, 0, sizeof(*alloc));
    else
        kfree(bitmap);
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
    XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
    unsigned int bit = min % IDA_BITMAP_BITS;
    struct ida_bitmap *bitmap, *alloc = nullptr;
    unsigned long flags;
    void *entry;

    if ((int)min < 0)
        return -ENOSPC;
    if ((int)max < 0)
        max = INT_MAX;

retry:
    xas_lock_irqsave(&xas, flags);
next:
    entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
    if (xas.xa_index > min / IDA_BITMAP_BITS)
        bit = 0;
    if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
        goto nospc;

    if (xa_is_value(entry)) {
        unsigned long tmp = xa_to_value(entry);

        if (bit < BITS_PER_XA_VALUE) {
            bit = find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
            if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
                goto nospc;
            if (bit < BITS_PER_XA_VALUE) {
                tmp |= 1UL << bit;
                xas_store(&xas, xa_mk_value(tmp));
                bitmap = nullptr;
                goto out;
            }
        }
        // The chunk outgrows its value entry.
        bitmap = alloc;
        if (!bitmap)
            bitmap = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
        if (!bitmap)
            goto alloc;
        bitmap->bitmap[0] = tmp;
        xas_store(&xas, bitmap);
        if (xas_error(&xas)) {
            ida_drop_bitmap(bitmap, alloc);
            bitmap = nullptr;
            goto out;
        }
    } else {
        bitmap = static_cast<struct ida_bitmap *>(entry);
    }

    if (bitmap) {
        bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
        if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
            goto nospc;
        if (bit == IDA_BITMAP_BITS)
            goto next;
        __set_bit(bit, bitmap->bitmap);
        if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } else {
        if (bit < BITS_PER_XA_VALUE) {
            xas_store(&xas, xa_mk_value(1UL << bit));
        } else {
            bitmap = alloc;
            if (!bitmap)
                bitmap = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
            if (!bitmap)
                goto alloc;
            __set_bit(bit, bitmap->bitmap);
            xas_store(&xas, bitmap);
            if (xas_error(&xas)) {
                ida_drop_bitmap(bitmap, alloc);
                bitmap = nullptr;
            }
        }
    }

out:
    xas_unlock_irqrestore(&xas, flags);
    if (xas_nomem(&xas, gfp)) {
        xas.xa_index = min / IDA_BITMAP_BITS;
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    if (bitmap != alloc)
        kfree(alloc);
    if (xas_error(&xas))
        return xas_error(&xas);
    return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);

alloc:
    xas_unlock_irqrestore(&xas, flags);
    alloc = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*bitmap), gfp));
    if (!alloc)
        return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;

nospc:
    xas_unlock_irqrestore(&xas, flags);
    kfree(alloc);
    return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
    XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
    unsigned int bit = id % IDA_BITMAP_BITS;
    unsigned long flags;

    if ((int)id < 0)
        return;

    xas_lock_irqsave(&xas, flags);
    void *entry = xas_load(&xas);

    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
            goto err;
        v &= ~(1UL << bit);
        if (v)
            xas_store(&xas, xa_mk_value(v));
        else
            xas_store(&xas, nullptr);
    } else {
        auto *bitmap = static_cast<struct ida_bitmap *>(entry);
        if (!bitmap || !test_bit(bit, bitmap->bitmap))
            goto err;
        __clear_bit(bit, bitmap->bitmap);
        xas_set_mark(&xas, XA_FREE_MARK);
        if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
            kfree(bitmap);
            xas_store(&xas, nullptr);
        }
    }
    xas_unlock_irqrestore(&xas, flags);
    return;
err:
    xas_unlock_irqrestore(&xas, flags);
    WARN(1, "ida_free called for id=%d which is not allocated.\n", id);
}

void ida_destroy(struct ida *ida)
{
    XA_STATE(xas, &ida->xa, 0);
    unsigned long flags;
    void *entry;

    xas_lock_irqsave(&xas, flags);
    xas_for_each(&xas, entry, ULONG_MAX) {
        if (!xa_is_value(entry))
            kfree(entry);
        xas_store(&xas, nullptr);
        // Erasing may free nodes on the cursor's path: resume from the top.
        xas_set(&xas, xas.xa_index + 1);
    }
    xas_unlock_irqrestore(&xas, flags);
}
