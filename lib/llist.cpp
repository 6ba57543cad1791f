// Lock-less list operations. The compare-and-exchange steps are fully
// ordered, so a node's contents written before it is pushed are visible to
// whoever takes it.
#include <norix/llist.h>

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head)
{
    struct llist_node *first = READ_ONCE(head->first);

    do {
        new_last->next = first;
    } while (!try_cmpxchg(&head->first, &first, new_first));

    return first == nullptr;
}

struct llist_node *llist_del_first(struct llist_head *head)
{
    struct llist_node *entry = READ_ONCE(head->first);

    do {
        if (!entry)
            return nullptr;
    } while (!try_cmpxchg(&head->first, &entry, READ_ONCE(entry->next)));

    return entry;
}

struct llist_node *llist_reverse_order(struct llist_node *first)
{
    struct llist_node *reversed = nullptr;

    while (first) {
        struct llist_node *next = first->next;
        first->next = reversed;
        reversed = first;
        first = next;
    }
    return reversed;
}
