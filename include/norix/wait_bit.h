#pragma once
// Waiting for a bit of a word to clear (or to own it), and for a variable
// to change. All such waiters share 256 wait queues hashed by address and
// bit; each waiter's wake function declines wake-ups meant for others.
#include <norix/wait.h>
#include <norix/bitops.h>

struct wait_bit_key {
    void *flags;        // the word, or the variable of a variable wait
    int bit_nr;         // -1 for a variable wait
    unsigned long timeout; // absolute jiffies deadline of the timeout actions
};

struct wait_bit_queue_entry {
    struct wait_bit_key key;
    struct wait_queue_entry wq_entry;
};

// 0 to keep waiting, non-zero to give up with that value.
typedef int wait_bit_action_f(struct wait_bit_key *key, int mode);

void wait_bit_init(void);
wait_queue_head_t *bit_waitqueue(void *word, int bit);
wait_queue_head_t *__var_waitqueue(void *p);

// The caller clears the bit, then issues a full barrier, then wakes.
void __wake_up_bit(struct wait_queue_head *wq_head, void *word, int bit);
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);

int wake_bit_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int var_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
void init_wait_var_entry(struct wait_bit_queue_entry *wbq_entry, void *var, int flags);
// An entry that waits for `bit` of `word`, woken by wake_up_bit.
void init_wait_bit_entry(struct wait_bit_queue_entry *wbq_entry, void *word, int bit);

int __wait_on_bit(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action,
                  unsigned int mode);
int __wait_on_bit_lock(struct wait_queue_head *wq_head, struct wait_bit_queue_entry *wbq_entry,
                       wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
                                    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);

int bit_wait(struct wait_bit_key *key, int mode);
int bit_wait_io(struct wait_bit_key *key, int mode);
int bit_wait_timeout(struct wait_bit_key *key, int mode);
int bit_wait_io_timeout(struct wait_bit_key *key, int mode);

// The usual forms: return at once when the bit is already clear (or was
// taken), else sleep in `mode`; non-zero (-EINTR) when a signal ended it.
static inline int wait_on_bit(unsigned long *word, int bit, unsigned mode)
{
    if (!test_bit_acquire(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_io(unsigned long *word, int bit, unsigned mode)
{
    if (!test_bit_acquire(bit, word))
        return 0;
    return out_of_line_wait_on_bit(word, bit, bit_wait_io, mode);
}

// -EAGAIN when the bit is still set after `timeout` jiffies.
static inline int wait_on_bit_timeout(unsigned long *word, int bit, unsigned mode, unsigned long timeout)
{
    if (!test_bit_acquire(bit, word))
        return 0;
    return out_of_line_wait_on_bit_timeout(word, bit, bit_wait_timeout, mode, timeout);
}

static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned mode)
{
    if (!test_and_set_bit(bit, word))
        return 0;
    return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
