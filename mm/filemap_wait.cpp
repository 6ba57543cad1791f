// Waiting on folio flags: the folio lock and the end of writeback. Waiters
// sleep on one of 256 hashed queues; an unlock wakes at most one locker,
// and a locker that has lost the lock too often asks for it to be handed
// over.
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/mm_fault.h>
#include <norix/mmap_lock.h>
#include <norix/wait.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/init.h>
#include <norix/bug.h>

#define PAGE_WAIT_TABLE_BITS 8
#define PAGE_WAIT_TABLE_SIZE (1 << PAGE_WAIT_TABLE_BITS)
static wait_queue_head_t folio_wait_table[PAGE_WAIT_TABLE_SIZE] __attribute__((aligned(64)));

unsigned int sysctl_page_lock_unfairness = 5;

static wait_queue_head_t *folio_waitqueue(struct folio *folio)
{
    u32 hash = (u32)(unsigned long)folio * 0x61C88647u;
    return &folio_wait_table[hash >> (32 - PAGE_WAIT_TABLE_BITS)];
}

void __init pagecache_init(void)
{
    for (int i = 0; i < PAGE_WAIT_TABLE_SIZE; i++)
        init_waitqueue_head(&folio_wait_table[i]);
    page_writeback_init();
}

struct wait_page_key {
    struct folio *folio;
    int bit_nr;
    int page_match;
};

enum behavior {
    EXCLUSIVE, // take the bit when woken, like locking
    SHARED,    // only wait for the bit to clear
    DROP,      // drop the caller's reference before sleeping
};

static inline bool test_and_set_flag(struct folio *folio, int bit)
{
    return __atomic_fetch_or(&folio->page.flags, 1UL << bit, __ATOMIC_ACQUIRE) & (1UL << bit);
}
static inline bool test_flag(struct folio *folio, int bit) { return test_page_flag(&folio->page, bit); }
static inline void set_waiters(struct folio *folio) { set_page_flag(&folio->page, PG_waiters); }
static inline void clear_waiters(struct folio *folio) { clear_page_flag(&folio->page, PG_waiters); }

static int wake_page_function(wait_queue_entry_t *wait, unsigned mode, int sync, void *arg)
{
    auto *key = (struct wait_page_key *)arg;
    auto *wait_page = container_of(wait, struct wait_page_queue, wait);

    if (wait_page->folio != key->folio)
        return 0;
    key->page_match = 1;
    if (wait_page->bit_nr != key->bit_nr)
        return 0;

    unsigned int flags = wait->flags;
    if (flags & WQ_FLAG_EXCLUSIVE) {
        // A locker cannot proceed while the bit is set: waking it would
        // only make it sleep again.
        if (test_flag(key->folio, key->bit_nr))
            return -1;
        if (flags & WQ_FLAG_CUSTOM) {
            if (test_and_set_flag(key->folio, key->bit_nr))
                return -1;
            flags |= WQ_FLAG_DONE;
        }
    }

    // The waiter reads the flags without the lock.
    __atomic_store_n(&wait->flags, flags | WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
    wake_up_state((struct task_struct *)wait->private_, mode);
    // Last: the waiter may free the entry once it is off the queue.
    list_del_init_careful(&wait->entry);
    return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}

static void folio_wake_bit(struct folio *folio, int bit_nr)
{
    wait_queue_head_t *q = folio_waitqueue(folio);
    struct wait_page_key key = {folio, bit_nr, 0};
    wait_queue_entry_t bookmark;
    unsigned long flags;

    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    INIT_LIST_HEAD(&bookmark.entry);

    spin_lock_irqsave(&q->lock, flags);
    __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    while (bookmark.flags & WQ_FLAG_BOOKMARK) {
        // Long queues are walked in chunks, with the lock dropped between.
        spin_unlock_irqrestore(&q->lock, flags);
        cpu_relax();
        spin_lock_irqsave(&q->lock, flags);
        __wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
    }
    // Others' waiters may keep the mark set spuriously; the next waker
    // clears it.
    if (!waitqueue_active(q) || !key.page_match)
        clear_waiters(folio);
    spin_unlock_irqrestore(&q->lock, flags);
}

static int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, enum behavior behavior)
{
    int unfairness = (int)sysctl_page_lock_unfairness;
    wait_queue_head_t *q = folio_waitqueue(folio);
    struct wait_page_queue wait_page;
    wait_queue_entry_t *wait = &wait_page.wait;
    unsigned int flags;

    init_wait_entry(wait, 0);
    wait->func = wake_page_function;
    wait_page.folio = folio;
    wait_page.bit_nr = bit_nr;

repeat:
    wait->flags = 0;
    if (behavior == EXCLUSIVE) {
        wait->flags = WQ_FLAG_EXCLUSIVE;
        // After enough steals, ask the unlocker to hand the lock over.
        if (--unfairness < 0)
            wait->flags |= WQ_FLAG_CUSTOM;
    }

    spin_lock_irq(&q->lock);
    set_waiters(folio);
    bool acquired = behavior == EXCLUSIVE ? !test_and_set_flag(folio, bit_nr) : !test_flag(folio, bit_nr);
    if (acquired)
        wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
    else
        __add_wait_queue_entry_tail(q, wait);
    spin_unlock_irq(&q->lock);

    if (behavior == DROP)
        folio_put(folio);

    for (;;) {
        set_current_state(state);
        flags = __atomic_load_n(&wait->flags, __ATOMIC_ACQUIRE);
        if (!(flags & WQ_FLAG_WOKEN)) {
            if (signal_pending_state(state, current))
                break;
            io_schedule();
            continue;
        }
        if (behavior != EXCLUSIVE)
            break;
        if (flags & WQ_FLAG_DONE)
            break;
        // Woken without a hand-off: try for the lock; if it was stolen,
        // queue again with one less chance.
        if (unlikely(test_and_set_flag(folio, bit_nr)))
            goto repeat;
        wait->flags |= WQ_FLAG_DONE;
        break;
    }

    finish_wait(q, wait);

    // Only after finish_wait are the flags stable.
    if (behavior == EXCLUSIVE)
        return (wait->flags & WQ_FLAG_DONE) ? 0 : -EINTR;
    return (wait->flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

int __folio_lock_async(struct folio *folio, struct wait_page_queue *wait)
{
    wait_queue_head_t *q = folio_waitqueue(folio);
    int ret = 0;

    wait->folio = folio;
    wait->bit_nr = PG_locked;
    spin_lock_irq(&q->lock);
    __add_wait_queue_entry_tail(q, &wait->wait);
    set_waiters(folio);
    // Queued first, so an unlock between the try and the return still
    // finds the entry and calls back.
    if (folio_trylock(folio))
        list_del_init(&wait->wait.entry);
    else
        ret = -EIOCBQUEUED;
    spin_unlock_irq(&q->lock);
    return ret;
}

void __folio_lock(struct folio *folio) { folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE); }

int __folio_lock_killable(struct folio *folio)
{
    return folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, EXCLUSIVE);
}

void folio_wait_bit(struct folio *folio, int bit_nr)
{
    folio_wait_bit_common(folio, bit_nr, TASK_UNINTERRUPTIBLE, SHARED);
}

int folio_wait_bit_killable(struct folio *folio, int bit_nr)
{
    return folio_wait_bit_common(folio, bit_nr, TASK_KILLABLE, SHARED);
}

// Wait for the unlock of a folio the caller holds only a reference to,
// giving the reference up; the caller looks the folio up again.
void folio_put_wait_locked(struct folio *folio, unsigned int state)
{
    folio_wait_bit_common(folio, PG_locked, state, DROP);
}

void folio_wait_locked(struct folio *folio)
{
    if (folio_test_locked(folio))
        folio_wait_bit(folio, PG_locked);
}

int folio_wait_locked_killable(struct folio *folio)
{
    if (!folio_test_locked(folio))
        return 0;
    return folio_wait_bit_killable(folio, PG_locked);
}

void folio_unlock(struct folio *folio)
{
    unsigned long old = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);
    WARN_ON_ONCE(!(old & (1UL << PG_locked)));
    if (old & (1UL << PG_waiters))
        folio_wake_bit(folio, PG_locked);
}

void folio_add_wait_queue(struct folio *folio, wait_queue_entry_t *waiter)
{
    wait_queue_head_t *q = folio_waitqueue(folio);
    unsigned long flags;

    spin_lock_irqsave(&q->lock, flags);
    __add_wait_queue_entry_tail(q, waiter);
    set_waiters(folio);
    spin_unlock_irqrestore(&q->lock, flags);
}

void folio_end_writeback(struct folio *folio)
{
    if (PageReclaim(&folio->page)) {
        __ClearPageReclaim(&folio->page);
        folio_rotate_reclaimable(folio);
    }
    // Writeback holds no reference: keep the folio until the wake-up.
    folio_get(folio);
    if (!__folio_end_writeback(folio))
        BUG();
    smp_mb__after_atomic();
    if (test_flag(folio, PG_waiters))
        folio_wake_bit(folio, PG_writeback);
    folio_put(folio);
}

void folio_wait_writeback(struct folio *folio)
{
    while (PageWriteback(&folio->page))
        folio_wait_bit(folio, PG_writeback);
}

void folio_end_private_2(struct folio *folio)
{
    __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_private_2), __ATOMIC_RELEASE);
    folio_wake_bit(folio, PG_private_2);
    folio_put(folio);
}

void folio_wait_private_2(struct folio *folio)
{
    while (test_flag(folio, PG_private_2))
        folio_wait_bit(folio, PG_private_2);
}

int folio_wait_private_2_killable(struct folio *folio)
{
    int ret = 0;
    while (test_flag(folio, PG_private_2)) {
        ret = folio_wait_bit_killable(folio, PG_private_2);
        if (ret < 0)
            break;
    }
    return ret;
}

vm_fault_t __folio_lock_or_retry(struct folio *folio, struct vm_fault *vmf)
{
    unsigned int flags = vmf->flags;

    if ((flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED)) == FAULT_FLAG_ALLOW_RETRY) {
        // The first attempt may give the address-space lock up and retry.
        if (flags & FAULT_FLAG_RETRY_NOWAIT)
            return VM_FAULT_RETRY;
        mmap_read_unlock(vmf->vma->vm_mm);
        if (flags & FAULT_FLAG_KILLABLE)
            folio_wait_locked_killable(folio);
        else
            folio_wait_locked(folio);
        return VM_FAULT_RETRY;
    }
    if (flags & FAULT_FLAG_KILLABLE) {
        if (__folio_lock_killable(folio)) {
            mmap_read_unlock(vmf->vma->vm_mm);
            return VM_FAULT_RETRY;
        }
    } else {
        __folio_lock(folio);
    }
    return 0;
}
