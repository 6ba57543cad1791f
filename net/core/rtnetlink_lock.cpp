// The RTNL mutex and the packets whose freeing waits for its release.
#include <norix/rtnetlink.h>
#include <norix/netdevice.h>
#include <norix/printk.h>

DEFINE_MUTEX(rtnl_mutex);
static struct sk_buff *defer_kfree_skb_list;

void netdev_run_todo(void);
bool netdev_todo_pending(void);

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
    if (head && tail) {
        tail->next = defer_kfree_skb_list;
        defer_kfree_skb_list = head;
    }
}

void __rtnl_unlock(void)
{
    struct sk_buff *head = defer_kfree_skb_list;
    defer_kfree_skb_list = nullptr;
    // Whoever releases the lock this way must have run the to-do list.
    WARN_ON(netdev_todo_pending());
    mutex_unlock(&rtnl_mutex);
    while (head) {
        struct sk_buff *next = head->next;
        kfree_skb(head);
        head = next;
    }
}

void rtnl_unlock(void) { netdev_run_todo(); }

int refcount_dec_and_rtnl_lock(refcount_t *r)
{
    if (refcount_dec_not_one(r))
        return 0;
    rtnl_lock();
    if (!refcount_dec_and_test(r)) {
        rtnl_unlock();
        return 0;
    }
    return 1;
}

