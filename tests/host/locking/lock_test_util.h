#pragma once
// Helpers for the lock tests: threads that run as tasks of their own, and
// waiting for a condition another thread brings about.
#include <norix/sched.h>
#include <norix/list.h>
#include <norix/spinlock.h>
#include <chrono>
#include <functional>
#include <thread>

// Polls cond for up to ten seconds.
inline bool eventually(const std::function<bool()> &cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline unsigned int task_state(struct task_struct *t) { return __atomic_load_n(&t->__state, __ATOMIC_SEQ_CST); }

// Entries on a wait list, counted under its lock.
inline size_t wait_list_length(raw_spinlock_t *lock, struct list_head *head)
{
    size_t n = 0;
    struct list_head *pos;
    raw_spin_lock_irq(lock);
    list_for_each(pos, head)
        n++;
    raw_spin_unlock_irq(lock);
    return n;
}

// A task of nice 0 (a zeroed task has real-time priority 0).
struct test_task : task_struct {
    test_task() : task_struct{} { prio = DEFAULT_PRIO; }
};

// A thread running fn as task `task`.
inline std::thread task_thread(struct task_struct *task, std::function<void()> fn)
{
    return std::thread([task, fn] {
        host_current_task = task;
        fn();
        host_current_task = nullptr;
    });
}
