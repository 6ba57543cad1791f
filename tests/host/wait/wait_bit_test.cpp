// Wait bits and variable waits: the shared hashed queues, wake functions
// that decline wake-ups meant for others, the actions, and bit locks
// between real sleeping threads.
#include <norix/wait_bit.h>
#include <norix/errno.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Task {
    struct task_struct task {};
    Task() { host_current_task = &task; }
    ~Task()
    {
        host_set_signal_pending(&task, 0);
        host_current_task = nullptr;
    }
};

struct WaitBit : ::testing::Test {
    void SetUp() override { wait_bit_init(); }
};

int count_calls;
int counting_action(struct wait_bit_key *key, int mode)
{
    count_calls++;
    return 0;
}

TEST_F(WaitBit, HashesAreTheFixedOnes)
{
    // ((address << 5) | bit) * 0x61C88647, top 8 bits; the variable form
    // hashes the address alone.
    void *word = reinterpret_cast<void *>(0x1234560);
    u32 key = (u32)((0x1234560ul << 5) | 3);
    EXPECT_EQ(bit_waitqueue(word, 3) - bit_waitqueue(nullptr, 0), (ptrdiff_t)((key * 0x61C88647u) >> 24));
    EXPECT_EQ(__var_waitqueue(word) - bit_waitqueue(nullptr, 0), (ptrdiff_t)((0x1234560u * 0x61C88647u) >> 24));
}

TEST_F(WaitBit, WakeFunctionsDeclineOtherKeys)
{
    Task me;
    unsigned long word = 0, other = 0;
    struct wait_bit_queue_entry bit_entry = {}, var_entry;
    bit_entry.key = {&word, 2, 0};
    bit_entry.wq_entry.private_ = current;
    bit_entry.wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&bit_entry.wq_entry.entry);
    init_wait_var_entry(&var_entry, &word, 0);

    struct Case {
        struct wait_queue_entry *entry;
        struct wait_bit_key key;
        unsigned long word_value;
        int want;
    } cases[] = {
        {&bit_entry.wq_entry, {&other, 2, 0}, 0, 0},    // another word
        {&bit_entry.wq_entry, {&word, 3, 0}, 0, 0},     // another bit
        {&bit_entry.wq_entry, {&word, 2, 0}, 1ul << 2, 0}, // the bit is set again
        {&bit_entry.wq_entry, {&word, -1, 0}, 0, 0},    // a variable wake-up
        {&var_entry.wq_entry, {&word, 0, 0}, 0, 0},     // a bit wake-up
        {&bit_entry.wq_entry, {&word, 2, 0}, 0, 1},
        {&var_entry.wq_entry, {&word, -1, 0}, 0, 1},
    };
    for (auto &c : cases) {
        word = c.word_value;
        me.task.__state = TASK_UNINTERRUPTIBLE;
        EXPECT_EQ(c.entry->func(c.entry, TASK_NORMAL, 0, &c.key), c.want);
        EXPECT_EQ(me.task.__state, c.want ? (unsigned)TASK_RUNNING : (unsigned)TASK_UNINTERRUPTIBLE);
    }
    me.task.__state = TASK_RUNNING;
}

TEST_F(WaitBit, NoSleepWhenTheBitAllows)
{
    Task me;
    unsigned long word = 0;
    count_calls = 0;
    EXPECT_EQ(out_of_line_wait_on_bit(&word, 4, counting_action, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_EQ(out_of_line_wait_on_bit_lock(&word, 4, counting_action, TASK_UNINTERRUPTIBLE), 0);
    EXPECT_EQ(count_calls, 0);
    EXPECT_EQ(word, 1ul << 4);
    EXPECT_EQ(me.task.__state, (unsigned)TASK_RUNNING);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 4)));

    // The deadline has passed: -EAGAIN without sleeping, the bit still set.
    EXPECT_EQ(out_of_line_wait_on_bit_timeout(&word, 4, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);
    EXPECT_EQ(wait_on_bit_timeout(&word, 4, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);

    // Nobody waits: waking takes no lock.
    wait_queue_head_t *wq = bit_waitqueue(&word, 4);
    unsigned before = wq->lock.rlock.raw_lock.tickets.next;
    word = 0;
    wake_up_bit(&word, 4);
    EXPECT_EQ(wq->lock.rlock.raw_lock.tickets.next, before);
}

// Two words whose waiters share a queue.
void colliding_words(unsigned long *pool, size_t n, unsigned long **a, unsigned long **b)
{
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++)
            if (bit_waitqueue(&pool[i], 0) == bit_waitqueue(&pool[j], 0)) {
                *a = &pool[i];
                *b = &pool[j];
                return;
            }
    FAIL() << "no collision";
}

TEST_F(WaitBit, SharedQueueWakesOnlyTheRightWaiter)
{
    static unsigned long pool[64];
    unsigned long *a = nullptr, *b = nullptr;
    colliding_words(pool, 64, &a, &b);
    *a = *b = 1;

    std::atomic<bool> done{false};
    std::thread waiter([a, &done] {
        Task t;
        EXPECT_EQ(wait_on_bit(a, 0, TASK_UNINTERRUPTIBLE), 0);
        done = true;
    });
    while (!waitqueue_active(bit_waitqueue(a, 0)))
        std::this_thread::yield();

    // Another word on the same queue, and this word with its bit set again.
    *b = 0;
    wake_up_bit(b, 0);
    wake_up_bit(a, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done);

    clear_bit(0, a);
    smp_mb__after_atomic();
    wake_up_bit(a, 0);
    waiter.join();
    EXPECT_TRUE(done);
}

TEST_F(WaitBit, SignalEndsAnInterruptibleWait)
{
    unsigned long word = 1;
    Task me;
    struct task_struct *self = current;
    std::thread signaller([self] {
        while (__atomic_load_n(&self->__state, __ATOMIC_SEQ_CST) == TASK_RUNNING)
            std::this_thread::yield();
        host_set_signal_pending(self, 1);
        wake_up_process(self);
    });
    EXPECT_EQ(wait_on_bit(&word, 0, TASK_INTERRUPTIBLE), -EINTR);
    signaller.join();
    EXPECT_EQ(word, 1ul);
    EXPECT_FALSE(waitqueue_active(bit_waitqueue(&word, 0)));
}

TEST_F(WaitBit, BitLockBetweenThreads)
{
    static unsigned long lock_word;
    static int inside, total;
    lock_word = 0;
    inside = total = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; i++)
        threads.emplace_back([] {
            Task t;
            for (int k = 0; k < 200; k++) {
                EXPECT_EQ(wait_on_bit_lock(&lock_word, 1, TASK_UNINTERRUPTIBLE), 0);
                EXPECT_EQ(++inside, 1);
                total++;
                inside--;
                clear_bit_unlock(1, &lock_word);
                smp_mb__after_atomic();
                wake_up_bit(&lock_word, 1);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(total, 1200);
    EXPECT_EQ(lock_word, 0ul);
}

TEST_F(WaitBit, VariableWait)
{
    static std::atomic<int> var{0};
    var = 0;
    std::thread waiter([] {
        Task t;
        struct wait_bit_queue_entry e;
        wait_queue_head_t *wq = __var_waitqueue(&var);
        init_wait_var_entry(&e, &var, 0);
        for (;;) {
            prepare_to_wait_event(wq, &e.wq_entry, TASK_UNINTERRUPTIBLE);
            if (var.load() == 3)
                break;
            schedule();
        }
        finish_wait(wq, &e.wq_entry);
    });
    for (int i = 1; i <= 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        var = i;
        wake_up_var(&var);
    }
    waiter.join();
}

} // namespace
