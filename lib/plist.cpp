// Priority-sorted lists.
#include <norix/plist.h>

void plist_add(struct plist_node *node, struct plist_head *head)
{
    struct list_head *node_next = &head->node_list;

    // A node that is still queued somewhere would leave its old neighbours
    // pointing at it once relinked here.
    WARN_ON_ONCE(!plist_node_empty(node));
    WARN_ON_ONCE(!list_empty(&node->prio_list));

    if (!plist_head_empty(head)) {
        struct plist_node *first = plist_first(head);
        struct plist_node *iter = first;
        struct plist_node *prev = nullptr;

        // Find the first group leader of a higher priority; the node goes
        // in front of it, or at the end when there is none.
        do {
            if (node->prio < iter->prio) {
                node_next = &iter->node_list;
                break;
            }
            prev = iter;
            iter = list_entry(iter->prio_list.next, struct plist_node, prio_list);
        } while (iter != first);

        // A new priority leads its own group; an existing one keeps its
        // leader and the newcomer queues behind its equals.
        if (!prev || prev->prio != node->prio)
            list_add_tail(&node->prio_list, &iter->prio_list);
    }

    list_add_tail(&node->node_list, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head)
{
    if (!list_empty(&node->prio_list)) {
        if (node->node_list.next != &head->node_list) {
            struct plist_node *next = list_entry(node->node_list.next, struct plist_node, node_list);

            // The next node of the same priority inherits the leader's place.
            if (list_empty(&next->prio_list))
                list_add(&next->prio_list, &node->prio_list);
        }
        list_del_init(&node->prio_list);
    }

    list_del_init(&node->node_list);
}

void plist_requeue(struct plist_node *node, struct plist_head *head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));

    if (node == plist_last(head))
        return;

    struct plist_node *iter = plist_next(node);
    if (node->prio != iter->prio)
        return;

    plist_del(node, head);

    // iter now leads the group (or already followed node in it): move node
    // behind the last of its equals.
    struct list_head *node_next = &head->node_list;
    plist_for_each_continue(iter, head) {
        if (node->prio != iter->prio) {
            node_next = &iter->node_list;
            break;
        }
    }
    list_add_tail(&node->node_list, node_next);
}
