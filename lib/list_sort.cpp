// Bottom-up merge sort of a list. Pending sublists (each sorted and
// NULL-terminated, power-of-two sized, at most two of each size) hang off
// a chain linked through prev, newest first. The count of elements seen
// decides when two sublists merge, which keeps every merge at worst 2:1.
#include <norix/list_sort.h>
#include <norix/list.h>

namespace {

// Merge two NULL-terminated lists, taking from a on ties (stability); the
// prev links are left for the final merge to rebuild.
struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a, struct list_head *b)
{
    struct list_head *head, **tail = &head;

    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return head;
}

// The last merge also restores the prev links and closes the circle
// through head.
void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head, struct list_head *a,
                 struct list_head *b)
{
    struct list_head *tail = head;
    u8 count = 0;

    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }

    // Relink the rest. A long, already sorted tail takes no comparisons;
    // calling cmp every 256 nodes gives the caller a chance to yield.
    tail->next = b;
    do {
        if (unlikely(!++count))
            cmp(priv, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);

    tail->next = head;
    head->prev = tail;
}

} // namespace

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
    struct list_head *list = head->next, *pending = nullptr;
    size_t count = 0;

    if (list == head->prev)
        return;
    head->prev->next = nullptr;

    do {
        size_t bits;
        struct list_head **tail = &pending;

        // Find the lowest clear bit of count; if bits remain above it, the
        // two sublists there have equal size and are merged.
        for (bits = count; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        if (likely(bits)) {
            struct list_head *a = *tail, *b = a->prev;

            a = merge(priv, cmp, b, a);
            a->prev = b->prev;
            *tail = a;
        }

        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    list = pending;
    pending = pending->prev;
    for (;;) {
        struct list_head *next = pending->prev;

        if (!next)
            break;
        list = merge(priv, cmp, pending, list);
        pending = next;
    }
    merge_final(priv, cmp, head, pending, list);
}
