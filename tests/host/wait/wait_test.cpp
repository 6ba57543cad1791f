#include <norix/wait.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// An entry whose wake function records the call and answers as told.
struct Probe {
    wait_queue_entry_t wq{};
    int id = 0;
    int answer = 1;
    std::vector<int> *log = nullptr;
    std::vector<unsigned> *tickets = nullptr;
    wait_queue_head_t *head = nullptr;
    int last_flags = -1;
    void *last_key = nullptr;
    unsigned last_mode = 0;
};

int probe_wake(wait_queue_entry_t *e, unsigned mode, int flags, void *key)
{
    Probe *p = container_of(e, Probe, wq);
    p->last_flags = flags;
    p->last_key = key;
    p->last_mode = mode;
    if (p->log)
        p->log->push_back(p->id);
    // The lock's next ticket counts its acquisitions: calls made under one
    // hold see the same value.
    if (p->tickets)
        p->tickets->push_back(p->head->lock.rlock.raw_lock.tickets.next);
    return p->answer;
}

struct WaitQueue : ::testing::Test {
    wait_queue_head_t wq;
    std::vector<int> log;
    std::vector<Probe> probes;
    void SetUp() override { init_waitqueue_head(&wq); }
    Probe &make(int n)
    {
        probes.reserve(512);
        probes.emplace_back();
        Probe &p = probes.back();
        p.id = n;
        p.log = &log;
        p.head = &wq;
        p.wq.func = probe_wake;
        INIT_LIST_HEAD(&p.wq.entry);
        return p;
    }
    std::vector<int> order()
    {
        std::vector<int> ids;
        wait_queue_entry_t *e;
        list_for_each_entry(e, &wq.head, entry)
            ids.push_back(container_of(e, Probe, wq)->id);
        return ids;
    }
};

TEST_F(WaitQueue, StaticInitialiserMatchesInit)
{
    static DECLARE_WAIT_QUEUE_HEAD(s);
    EXPECT_FALSE(waitqueue_active(&s));
    EXPECT_FALSE(spin_is_locked(&s.lock));
    EXPECT_EQ(__wake_up(&s, TASK_NORMAL, 1, nullptr), 0);
}

TEST_F(WaitQueue, InsertOrderPriorityThenNonExclusiveThenExclusive)
{
    add_wait_queue(&wq, &make(1).wq);
    add_wait_queue_exclusive(&wq, &make(10).wq);
    add_wait_queue(&wq, &make(2).wq);
    add_wait_queue_priority(&wq, &make(100).wq);
    add_wait_queue_exclusive(&wq, &make(11).wq);
    add_wait_queue_priority(&wq, &make(101).wq);
    EXPECT_EQ(order(), (std::vector<int>{100, 101, 2, 1, 10, 11}));
    EXPECT_EQ(probes[3].wq.flags, unsigned(WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY));

    // add_wait_queue clears a stale exclusive flag.
    Probe &p = make(3);
    p.wq.flags = WQ_FLAG_EXCLUSIVE;
    add_wait_queue(&wq, &p.wq);
    EXPECT_EQ(p.wq.flags, 0u);
    remove_wait_queue(&wq, &p.wq);

    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 0, nullptr), 4);
    EXPECT_EQ(log, (std::vector<int>{100, 101, 2, 1, 10, 11}));
}

TEST_F(WaitQueue, ExclusiveBudgetAndWakeResults)
{
    struct Case {
        const char *what;
        int budget;
        std::vector<int> answers; // for exclusive entries 10, 11, 12
        std::vector<int> called;
        int woken;
    };
    const Case cases[] = {
        {"budget 1", 1, {1, 1, 1}, {2, 1, 10}, 1},
        {"budget 2", 2, {1, 1, 1}, {2, 1, 10, 11}, 2},
        {"budget 0 wakes all", 0, {1, 1, 1}, {2, 1, 10, 11, 12}, 3},
        {"negative budget wakes all", -1, {1, 1, 1}, {2, 1, 10, 11, 12}, 3},
        {"refusal does not count", 1, {0, 1, 1}, {2, 1, 10, 11}, 1},
        {"negative stops the walk", 3, {1, -1, 1}, {2, 1, 10, 11}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        probes.clear();
        log.clear();
        init_waitqueue_head(&wq);
        for (int i = 0; i < 3; i++) {
            Probe &p = make(10 + i);
            p.answer = c.answers[i];
            add_wait_queue_exclusive(&wq, &p.wq);
        }
        add_wait_queue(&wq, &make(1).wq);
        add_wait_queue(&wq, &make(2).wq);
        EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, c.budget, nullptr), c.woken);
        EXPECT_EQ(log, c.called);
    }
}

// Each wake form: its budget (how many of three exclusive waiters it
// wakes), the wake flags and the key it passes through.
TEST_F(WaitQueue, WakeFormsPassTheirFlagsKeyAndBudget)
{
    void *const key = (void *)0x1234;
    struct Case {
        const char *what;
        void (*wake)(wait_queue_head_t *wq, void *key);
        size_t woken;
        int flags;
        bool keyed;
    };
    const Case cases[] = {
        {"__wake_up", [](wait_queue_head_t *wq, void *key) { __wake_up(wq, TASK_NORMAL, 2, key); }, 2, 0, true},
        {"on current cpu", [](wait_queue_head_t *wq, void *key) { __wake_up_on_current_cpu(wq, TASK_NORMAL, key); }, 1,
         WF_CURRENT_CPU, true},
        {"sync key", [](wait_queue_head_t *wq, void *key) { __wake_up_sync_key(wq, TASK_NORMAL, key); }, 1, WF_SYNC,
         true},
        {"sync", [](wait_queue_head_t *wq, void *) { __wake_up_sync(wq, TASK_NORMAL); }, 1, WF_SYNC, false},
        {"locked", [](wait_queue_head_t *wq, void *) {
             guard<spinlock_irqsave> g(&wq->lock);
             __wake_up_locked(wq, TASK_NORMAL, 0);
         }, 3, 0, false},
        {"locked key", [](wait_queue_head_t *wq, void *key) {
             guard<spinlock_irqsave> g(&wq->lock);
             __wake_up_locked_key(wq, TASK_NORMAL, key);
         }, 1, 0, true},
        {"locked sync key", [](wait_queue_head_t *wq, void *key) {
             guard<spinlock_irqsave> g(&wq->lock);
             __wake_up_locked_sync_key(wq, TASK_NORMAL, key);
         }, 1, WF_SYNC, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        probes.clear();
        log.clear();
        init_waitqueue_head(&wq);
        for (int i = 0; i < 3; i++)
            add_wait_queue_exclusive(&wq, &make(i).wq);
        c.wake(&wq, key);
        EXPECT_EQ(log.size(), c.woken);
        EXPECT_EQ(probes[0].last_flags, c.flags);
        EXPECT_EQ(probes[0].last_key, c.keyed ? key : nullptr);
        EXPECT_EQ(probes[0].last_mode, unsigned(TASK_NORMAL));
    }
    __wake_up_sync_key(nullptr, TASK_NORMAL, key); // no queue: nothing happens
    __wake_up_sync(nullptr, TASK_NORMAL);
}

TEST_F(WaitQueue, PriorityWaiterTakesTheOnlyWakeUp)
{
    add_wait_queue_exclusive(&wq, &make(10).wq);
    add_wait_queue(&wq, &make(1).wq);
    add_wait_queue_priority(&wq, &make(100).wq);
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
    EXPECT_EQ(log, std::vector<int>{100});
}

TEST_F(WaitQueue, LongWalkIsSlicedWithTheLockDroppedBetween)
{
    std::vector<unsigned> tickets;
    for (int i = 0; i < 200; i++) {
        Probe &p = make(i);
        p.tickets = &tickets;
        add_wait_queue(&wq, &p.wq);
    }
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 1, nullptr), 0);
    ASSERT_EQ(log.size(), 200u);
    std::vector<int> slices;
    for (size_t i = 0; i < tickets.size(); i++) {
        if (i == 0 || tickets[i] != tickets[i - 1])
            slices.push_back(0);
        slices.back()++;
    }
    EXPECT_EQ(slices, (std::vector<int>{65, 65, 65, 5}));
    EXPECT_EQ(order().size(), 200u); // the bookmark is gone again

    // The budget carries over from slice to slice.
    log.clear();
    probes.clear();
    init_waitqueue_head(&wq);
    for (int i = 0; i < 200; i++)
        add_wait_queue_exclusive(&wq, &make(i).wq);
    EXPECT_EQ(__wake_up(&wq, TASK_NORMAL, 150, nullptr), 150);
    EXPECT_EQ(log.size(), 150u);
    EXPECT_EQ(log.back(), 149);
}

TEST_F(WaitQueue, CallerBookmarkResumesWhereTheSliceStopped)
{
    for (int i = 0; i < 140; i++)
        add_wait_queue(&wq, &make(i).wq);
    wait_queue_entry_t bookmark{};
    INIT_LIST_HEAD(&bookmark.entry);
    std::vector<size_t> sizes;
    do {
        size_t before = log.size();
        spin_lock(&wq.lock);
        __wake_up_locked_key_bookmark(&wq, TASK_NORMAL, nullptr, &bookmark);
        spin_unlock(&wq.lock);
        sizes.push_back(log.size() - before);
        // Another waker meanwhile skips the bookmark.
        if (bookmark.flags & WQ_FLAG_BOOKMARK) {
            size_t n = log.size();
            spin_lock(&wq.lock);
            __wake_up_locked(&wq, TASK_NORMAL, 0);
            spin_unlock(&wq.lock);
            EXPECT_EQ(log.size() - n, 140u);
            log.resize(n);
        }
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
    EXPECT_EQ(sizes, (std::vector<size_t>{65, 65, 10}));
    for (int i = 0; i < 140; i++)
        EXPECT_EQ(log[i], 139 - i);
}

TEST_F(WaitQueue, PrepareToWaitExclusiveQueuesOnce)
{
    struct task_struct me {};
    host_current_task = &me;
    wait_queue_entry_t a, b;
    init_wait_entry(&a, 0);
    init_wait_entry(&b, 0);
    EXPECT_TRUE(prepare_to_wait_exclusive(&wq, &a, TASK_UNINTERRUPTIBLE));
    EXPECT_EQ(me.__state, unsigned(TASK_UNINTERRUPTIBLE));
    EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &b, TASK_INTERRUPTIBLE));
    EXPECT_FALSE(prepare_to_wait_exclusive(&wq, &a, TASK_INTERRUPTIBLE));
    EXPECT_EQ(wq.head.next, &a.entry);
    EXPECT_EQ(a.entry.next, &b.entry);
    // prepare_to_wait on a queued entry changes its flags, not its place.
    prepare_to_wait(&wq, &a, TASK_UNINTERRUPTIBLE);
    EXPECT_EQ(a.flags & WQ_FLAG_EXCLUSIVE, 0u);
    EXPECT_EQ(wq.head.next, &a.entry);
    finish_wait(&wq, &a);
    finish_wait(&wq, &b);
    EXPECT_EQ(me.__state, unsigned(TASK_RUNNING));
    EXPECT_FALSE(waitqueue_active(&wq));
    host_current_task = nullptr;
}

TEST_F(WaitQueue, AutoremoveLeavesFinishWaitNothingToLock)
{
    struct task_struct me {};
    host_current_task = &me;
    wait_queue_entry_t e;
    init_wait_entry(&e, 0);
    prepare_to_wait(&wq, &e, TASK_INTERRUPTIBLE);
    // A waker allowed only uninterruptible sleepers finds nothing to wake:
    // the entry stays queued.
    EXPECT_EQ(__wake_up(&wq, TASK_UNINTERRUPTIBLE, 0, nullptr), 0);
    EXPECT_TRUE(waitqueue_active(&wq));
    wake_up(&wq);
    EXPECT_EQ(me.__state, unsigned(TASK_RUNNING));
    EXPECT_TRUE(list_empty_careful(&e.entry));
    unsigned ticket = wq.lock.rlock.raw_lock.tickets.next;
    finish_wait(&wq, &e);
    EXPECT_EQ(wq.lock.rlock.raw_lock.tickets.next, ticket);
    host_current_task = nullptr;
}

TEST_F(WaitQueue, WokenFunctionMarksTheEntry)
{
    struct task_struct me {};
    host_current_task = &me;
    wait_queue_entry_t e;
    init_wait_entry(&e, 0);
    e.func = woken_wake_function;
    add_wait_queue(&wq, &e);
    wake_up(&wq);
    EXPECT_TRUE(e.flags & WQ_FLAG_WOKEN);
    EXPECT_TRUE(waitqueue_active(&wq)); // not removed
    remove_wait_queue(&wq, &e);
    host_current_task = nullptr;
}

int pollfree_wake(wait_queue_entry_t *e, unsigned mode, int flags, void *key)
{
    EXPECT_EQ((unsigned long)key, 0x4010ul);
    if ((unsigned long)key & 0x4000)
        list_del_init(&e->entry);
    return 1;
}

TEST_F(WaitQueue, PollfreeWarnsOnlyWhenAWaiterStays)
{
    for (int i = 0; i < 70; i++) {
        Probe &p = make(i);
        p.wq.func = pollfree_wake;
        add_wait_queue(&wq, &p.wq);
    }
    unsigned long warns = host_warn_count();
    __wake_up_pollfree(&wq);
    EXPECT_FALSE(waitqueue_active(&wq));
    EXPECT_EQ(host_warn_count(), warns);
    add_wait_queue(&wq, &make(99).wq);
    __wake_up_pollfree(&wq);
    EXPECT_EQ(host_warn_count(), warns + 1);
    host_take_log();
}

// Real sleepers: each thread waits exclusively for a token; every wake_up
// lets exactly one through.
TEST(WaitQueueThreads, ExclusiveWaitersWakeOneAtATime)
{
    static wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    static std::atomic<int> tokens{0}, done{0};
    tokens = 0;
    done = 0;
    constexpr int n = 6;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
        threads.emplace_back([] {
            struct task_struct me {};
            host_current_task = &me;
            wait_queue_entry_t e;
            init_wait_entry(&e, 0);
            for (;;) {
                prepare_to_wait_exclusive(&wq, &e, TASK_UNINTERRUPTIBLE);
                int t = tokens.load();
                if (t > 0 && tokens.compare_exchange_strong(t, t - 1))
                    break;
                schedule();
            }
            finish_wait(&wq, &e);
            done++;
        });
    }
    for (int i = 1; i <= n; i++) {
        tokens++;
        wake_up(&wq);
        while (done.load() < i)
            std::this_thread::yield();
        EXPECT_EQ(done.load(), i);
    }
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(waitqueue_active(&wq));
}

} // namespace
