#include "sbitmap_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using SbitmapQueue = SbitmapEnv;
using namespace std::chrono_literals;

TEST_F(SbitmapQueue, WakeBatchFromDepthShallowDepthAndUsers)
{
    struct Case {
        unsigned depth, min_shallow;
        unsigned batch;
    };
    const Case cases[] = {
        {32, 0, 4}, {256, 0, 8}, {1, 0, 1}, {128, 1, 1}, {128, 16, 8}, {128, 8, 4}, {100, 2, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.depth);
        struct sbitmap_queue sbq;
        ASSERT_EQ(sbitmap_queue_init_node(&sbq, c.depth, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
        EXPECT_EQ(sbq.min_shallow_depth, 0xffffffffu);
        if (c.min_shallow)
            sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
        EXPECT_EQ(sbq.wake_batch, c.batch);
        sbitmap_queue_free(&sbq);
    }

    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 256, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    sbitmap_queue_recalculate_wake_batch(&sbq, 8); // 32 each
    EXPECT_EQ(sbq.wake_batch, 4u);
    sbitmap_queue_recalculate_wake_batch(&sbq, 100);
    EXPECT_EQ(sbq.wake_batch, 1u);
    sbitmap_queue_recalculate_wake_batch(&sbq, 0); // counts as one user
    EXPECT_EQ(sbq.wake_batch, 8u);
    sbitmap_queue_resize(&sbq, 16);
    EXPECT_EQ(sbq.wake_batch, 2u);
    sbitmap_queue_free(&sbq);

    host_fail_alloc_after(2); // the wait queues
    EXPECT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), -ENOMEM);
    host_fail_alloc_after(-1);
}

TEST_F(SbitmapQueue, ShallowGetBelowTheDeclaredMinimumWarnsOnce)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    sbitmap_queue_min_shallow_depth(&sbq, 4);
    unsigned long warns = host_warn_count();
    EXPECT_GE(sbitmap_queue_get_shallow(&sbq, 4), 0);
    EXPECT_EQ(host_warn_count(), warns);
    EXPECT_GE(sbitmap_queue_get_shallow(&sbq, 2), 0);
    EXPECT_GE(sbitmap_queue_get_shallow(&sbq, 2), 0);
    EXPECT_EQ(host_warn_count(), warns + 1);
    host_take_log();
    sbitmap_queue_free(&sbq);
}

TEST_F(SbitmapQueue, BatchGetAndBatchClear)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 128, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0); // 4 x 32
    unsigned offset = 0;
    unsigned long mask = __sbitmap_queue_get_batch(&sbq, 4, &offset);
    ASSERT_EQ(mask, 0xful);
    for (unsigned k = 0; k < 4; k++)
        EXPECT_TRUE(sbitmap_test_bit(&sbq.sb, offset + k));
    EXPECT_EQ(sbitmap_weight(&sbq.sb), 4u);

    // Bits another user holds inside the range are left out of the mask.
    unsigned word = SB_NR_TO_INDEX(&sbq.sb, offset);
    sbq.sb.map[word].word = ~0UL >> (BITS_PER_LONG - 30); // bits 0..29 taken
    host_set_cpu(0);
    *per_cpu_ptr(sbq.sb.alloc_hint, 0) = word << sbq.sb.shift;
    mask = __sbitmap_queue_get_batch(&sbq, 2, &offset);
    EXPECT_EQ(mask, 3ul);
    EXPECT_EQ(offset, (word << 5) + 30);
    // A word whose only free bit is its top one still gives one.
    sbq.sb.map[word].word = ~0UL >> (BITS_PER_LONG - 31);
    *per_cpu_ptr(sbq.sb.alloc_hint, 0) = word << sbq.sb.shift;
    mask = __sbitmap_queue_get_batch(&sbq, 1, &offset);
    EXPECT_EQ(mask, 1ul);
    EXPECT_EQ(offset, (word << 5) + 31);

    int tags[] = {int(word << 5) + 100 + 3, int(word << 5) + 100 + 31, ((int(word) + 1) % 4 << 5) + 100};
    sbitmap_set_bit(&sbq.sb, tags[2] - 100);
    unsigned before = sbitmap_weight(&sbq.sb);
    sbitmap_queue_clear_batch(&sbq, 100, tags, 3);
    EXPECT_EQ(sbitmap_weight(&sbq.sb), before - 3);
    EXPECT_FALSE(sbitmap_test_bit(&sbq.sb, tags[0] - 100)); // cleared in the word itself
    EXPECT_EQ(*per_cpu_ptr(sbq.sb.alloc_hint, 0), unsigned(tags[2] - 100));
    sbitmap_queue_clear_batch(&sbq, 0, tags, 0); // nothing to do

    struct sbitmap_queue rr;
    ASSERT_EQ(sbitmap_queue_init_node(&rr, 64, -1, true, GFP_KERNEL, NUMA_NO_NODE), 0);
    EXPECT_EQ(__sbitmap_queue_get_batch(&rr, 4, &offset), 0ul);
    sbitmap_queue_free(&rr);
    sbitmap_queue_free(&sbq);
}

TEST_F(SbitmapQueue, ClearIsDeferredAndBecomesTheCpuHint)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    unsigned cpu;
    int nr = sbitmap_queue_get(&sbq, &cpu);
    ASSERT_GE(nr, 0);
    EXPECT_EQ(cpu, 0u);
    sbitmap_queue_clear(&sbq, nr, 1);
    EXPECT_TRUE(sbitmap_test_bit(&sbq.sb, nr)); // still set in the word
    EXPECT_EQ(sbitmap_weight(&sbq.sb), 0u);
    EXPECT_EQ(*per_cpu_ptr(sbq.sb.alloc_hint, 1), unsigned(nr));
    sbitmap_queue_free(&sbq);
}

// Waiter threads registered through sbitmap_prepare_to_wait, spread over
// the eight queues; counts how many have been woken.
struct Waiters {
    struct sbitmap_queue *sbq;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    atomic_t wait_index = ATOMIC_INIT(0);

    void start(int n)
    {
        for (int i = 0; i < n; i++) {
            struct sbq_wait_state *ws = sbq_wait_ptr(sbq, &wait_index);
            threads.emplace_back([this, ws] {
                struct task_struct me {};
                host_current_task = &me;
                DEFINE_SBQ_WAIT(wait);
                sbitmap_prepare_to_wait(sbq, ws, &wait, TASK_UNINTERRUPTIBLE);
                schedule();
                sbitmap_finish_wait(sbq, ws, &wait);
                woken++;
            });
        }
        // All queued (and asleep, or about to find themselves woken).
        while (queued() < n)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(atomic_read(&sbq->ws_active), n);
    }
    int queued()
    {
        int n = 0;
        for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
            guard<spinlock_irqsave> g(&sbq->ws[i].wait.lock);
            n += list_count_nodes(&sbq->ws[i].wait.head);
        }
        return n;
    }
    // Waits a little for stragglers before reading the count.
    int settle(int expect)
    {
        for (int i = 0; i < 10000 && woken.load() < expect; i++)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        return woken.load();
    }
    void join()
    {
        for (auto &t : threads)
            t.join();
    }
};

TEST_F(SbitmapQueue, FreedBitsWakeWaitersInBatches)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    ASSERT_EQ(sbq.wake_batch, 8u);
    std::vector<int> bits;
    for (int i = 0; i < 24; i++)
        bits.push_back(sbitmap_queue_get(&sbq, (unsigned[]){0}));

    Waiters w;
    w.sbq = &sbq;
    w.start(10);
    for (int i = 0; i < 7; i++)
        sbitmap_queue_clear(&sbq, bits[i], 0);
    EXPECT_EQ(w.settle(0), 0);
    sbitmap_queue_clear(&sbq, bits[7], 0);
    EXPECT_EQ(w.settle(8), 8);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 2);
    // Eight more: one batch, of which two waiters are left to wake.
    int rest[8];
    for (int i = 0; i < 8; i++)
        rest[i] = bits[8 + i];
    sbitmap_queue_clear_batch(&sbq, 0, rest, 8);
    EXPECT_EQ(w.settle(10), 10);
    w.join();
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    sbitmap_queue_free(&sbq);
}

TEST_F(SbitmapQueue, NoCreditWhileNobodyWaits)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    sbitmap_queue_wake_up(&sbq, 100);
    EXPECT_EQ(atomic_read(&sbq.completion_cnt), 0);
    EXPECT_EQ(atomic_read(&sbq.wakeup_cnt), 0);
    sbitmap_queue_free(&sbq);
}

TEST_F(SbitmapQueue, WakeAllWakesOneWaiterPerQueue)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    Waiters w;
    w.sbq = &sbq;
    w.start(12); // queues 0..3 hold two each
    sbitmap_queue_wake_all(&sbq);
    EXPECT_EQ(w.settle(8), 8);
    sbitmap_queue_wake_all(&sbq);
    EXPECT_EQ(w.settle(12), 12);
    w.join();
    sbitmap_queue_free(&sbq);
}

TEST_F(SbitmapQueue, AddAndDelWaitQueueCountOnce)
{
    struct sbitmap_queue sbq;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    struct task_struct me {};
    host_current_task = &me;
    DEFINE_SBQ_WAIT(wait);
    sbitmap_add_wait_queue(&sbq, &sbq.ws[3], &wait);
    sbitmap_add_wait_queue(&sbq, &sbq.ws[3], &wait);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 1);
    EXPECT_EQ(wait.sbq, &sbq);
    EXPECT_EQ(me.__state, unsigned(TASK_RUNNING));
    EXPECT_EQ(list_count_nodes(&sbq.ws[3].wait.head), 1u);
    sbitmap_del_wait_queue(&wait);
    sbitmap_del_wait_queue(&wait);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    EXPECT_FALSE(waitqueue_active(&sbq.ws[3].wait));
    host_current_task = nullptr;
    sbitmap_queue_free(&sbq);
}

// Tag users on both CPUs: a tag is never handed out twice, and a getter
// that finds none sleeps until one is freed.
TEST_F(SbitmapQueue, ConcurrentGetClearWithSleepers)
{
    struct sbitmap_queue sbq;
    constexpr unsigned depth = 16;
    ASSERT_EQ(sbitmap_queue_init_node(&sbq, depth, -1, false, GFP_KERNEL, NUMA_NO_NODE), 0);
    std::atomic<int> owner[depth] = {};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            struct task_struct me {};
            host_current_task = &me;
            host_set_cpu(t % NR_CPUS);
            atomic_t wait_index = ATOMIC_INIT(t % SBQ_WAIT_QUEUES);
            for (int i = 0; i < 3000; i++) {
                unsigned cpu;
                int nr = sbitmap_queue_get(&sbq, &cpu);
                if (nr < 0) {
                    struct sbq_wait_state *ws = sbq_wait_ptr(&sbq, &wait_index);
                    DEFINE_SBQ_WAIT(wait);
                    for (;;) {
                        sbitmap_prepare_to_wait(&sbq, ws, &wait, TASK_UNINTERRUPTIBLE);
                        nr = sbitmap_queue_get(&sbq, &cpu);
                        if (nr >= 0)
                            break;
                        schedule();
                    }
                    sbitmap_finish_wait(&sbq, ws, &wait);
                }
                int expected = 0;
                if (!owner[nr].compare_exchange_strong(expected, t + 1))
                    failed = true;
                owner[nr] = 0;
                sbitmap_queue_clear(&sbq, nr, cpu);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(sbitmap_weight(&sbq.sb), 0u);
    EXPECT_EQ(atomic_read(&sbq.ws_active), 0);
    sbitmap_queue_free(&sbq);
}

} // namespace
