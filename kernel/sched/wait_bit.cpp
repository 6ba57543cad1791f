// Wait bits and variable waits on one shared table of 256 wait queues,
// hashed by the word's address and the bit number.
#include <norix/wait_bit.h>
#include <norix/sched/signal.h>
#include <norix/timer.h>
#include <norix/errno.h>
#include <norix/init.h>

#define WAIT_TABLE_BITS 8
#define WAIT_TABLE_SIZE (1 << WAIT_TABLE_BITS)

// Initialised at build time as well, so that waking a bit before
// wait_bit_init finds empty queues rather than zeroed ones.
struct bit_wait_table_t {
    wait_queue_head_t heads[WAIT_TABLE_SIZE];
    constexpr bit_wait_table_t() : heads()
    {
        for (auto &h : heads) {
            h.lock = __SPIN_LOCK_UNLOCKED(h.lock);
            h.head.next = &h.head;
            h.head.prev = &h.head;
        }
    }
};
static constinit bit_wait_table_t bit_wait_table_storage;
static wait_queue_head_t *const bit_wait_table = bit_wait_table_storage.heads;

// 8 bits of a 32-bit multiplicative hash.
static inline unsigned int wait_table_hash(u32 val) { return (val * 0x61C88647u) >> (32 - WAIT_TABLE_BITS); }

wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
    // 5: log2 of the bits in a word.
    const int shift = 5;
    unsigned long val = (unsigned long)word << shift | bit;

    return bit_wait_table + wait_table_hash((u32)val);
}

wait_queue_head_t *__var_waitqueue(void *p) { return bit_wait_table + wait_table_hash((u32)(unsigned long)p); }

// Declines (0) a wake-up for another word or bit, or for a bit that was
// set again meanwhile: the walk goes on to the next waiter.
int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = static_cast<struct wait_bit_key *>(arg);
    struct wait_bit_queue_entry *wait_bit = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

    if (wait_bit->key.flags != key->flags || wait_bit->key.bit_nr != key->bit_nr ||
        test_bit(key->bit_nr, static_cast<unsigned long *>(key->flags)))
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

// The waiter re-tests the variable itself.
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = static_cast<struct wait_bit_key *>(arg);
    struct wait_bit_queue_entry *wbq_entry = container_of(wq_entry, struct wait_bit_queue_entry, wq_entry);

    if (wbq_entry->key.flags != key->flags || wbq_entry->key.bit_nr != key->bit_nr)
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_bit_entry(struct wait_bit_queue_entry *wbq_entry, void *word, int bit)
{
    wbq_entry->key.flags = word;
    wbq_entry->key.bit_nr = bit;
    wbq_entry->key.timeout = 0;
    wbq_entry->wq_entry.flags = 0;
    wbq_entry->wq_entry.private_ = current;
    wbq_entry->wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
    *wbq_entry = {};
    wbq_entry->key.flags = var;
    wbq_entry->key.bit_nr = -1;
    wbq_entry->wq_entry.flags = flags;
    wbq_entry->wq_entry.private_ = current;
    wbq_entry->wq_entry.func = var_wake_function;
    INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

// The lock-free emptiness test relies on the caller's barrier after
// clearing the bit: a waiter queued before testing the bit is seen.
void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit)
{
    struct wait_bit_key key = { .flags = word, .bit_nr = bit, .timeout = 0 };

    if (waitqueue_active(wq_head))
        __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

void wake_up_var(void *var) { __wake_up_bit(__var_waitqueue(var), var, -1); }

int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
                  unsigned int mode)
{
    unsigned long *word = static_cast<unsigned long *>(wbq_entry->key.flags);
    int ret = 0;

    do {
        prepare_to_wait(wq_head, &wbq_entry->wq_entry, mode);
        if (test_bit(wbq_entry->key.bit_nr, word))
            ret = (*action)(&wbq_entry->key, mode);
    } while (test_bit_acquire(wbq_entry->key.bit_nr, word) && !ret);
    finish_wait(wq_head, &wbq_entry->wq_entry);
    return ret;
}

// Queued exclusively: one unlock wakes one would-be owner.
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
                       wait_bit_action_f *action, unsigned int mode)
{
    unsigned long *word = static_cast<unsigned long *>(wbq_entry->key.flags);
    int ret = 0;

    for (;;) {
        prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, mode);
        if (test_bit(wbq_entry->key.bit_nr, word)) {
            ret = action(&wbq_entry->key, mode);
            // Give up our place: a wake-up meant for us must go to the
            // next waiter instead.
            if (ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
        }
        if (!test_and_set_bit(wbq_entry->key.bit_nr, word)) {
            if (!ret)
                finish_wait(wq_head, &wbq_entry->wq_entry);
            return 0;
        } else if (ret) {
            return ret;
        }
    }
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
    struct wait_queue_head *wq_head = bit_waitqueue(word, bit);
    struct wait_bit_queue_entry wq_entry;

    init_wait_bit_entry(&wq_entry, word, bit);
    return __wait_on_bit(wq_head, &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
                                    unsigned long timeout)
{
    struct wait_queue_head *wq_head = bit_waitqueue(word, bit);
    struct wait_bit_queue_entry wq_entry;

    init_wait_bit_entry(&wq_entry, word, bit);
    wq_entry.key.timeout = jiffies + timeout;
    return __wait_on_bit(wq_head, &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
    struct wait_queue_head *wq_head = bit_waitqueue(word, bit);
    struct wait_bit_queue_entry wq_entry;

    init_wait_bit_entry(&wq_entry, word, bit);
    return __wait_on_bit_lock(wq_head, &wq_entry, action, mode);
}

int bit_wait(struct wait_bit_key *word, int mode)
{
    schedule();
    if (signal_pending_state(mode, current))
        return -EINTR;
    return 0;
}

int bit_wait_io(struct wait_bit_key *word, int mode)
{
    io_schedule();
    if (signal_pending_state(mode, current))
        return -EINTR;
    return 0;
}

int bit_wait_timeout(struct wait_bit_key *word, int mode)
{
    unsigned long now = READ_ONCE(jiffies);

    if (time_after_eq(now, word->timeout))
        return -EAGAIN;
    schedule_timeout(word->timeout - now);
    if (signal_pending_state(mode, current))
        return -EINTR;
    return 0;
}

int bit_wait_io_timeout(struct wait_bit_key *word, int mode)
{
    unsigned long now = READ_ONCE(jiffies);

    if (time_after_eq(now, word->timeout))
        return -EAGAIN;
    io_schedule_timeout(word->timeout - now);
    if (signal_pending_state(mode, current))
        return -EINTR;
    return 0;
}

void __init wait_bit_init(void)
{
    for (int i = 0; i < WAIT_TABLE_SIZE; i++)
        init_waitqueue_head(bit_wait_table + i);
}
