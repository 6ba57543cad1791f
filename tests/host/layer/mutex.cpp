// What the kernel's own lock code (spinlocks, mutexes, reader-writer and
// counting semaphores, linked into the layer) needs of the host: a task for
// every thread, the spin queue, the scheduler's small services. Weak, so
// that a test can put its own in place.
#include <norix/mutex.h>
#include <norix/sched.h>
#include <norix/jiffies.h>
#include <norix/bottom_half.h>
#include <chrono>

struct task_struct *host_thread_task(void)
{
    static thread_local struct task_struct task = [] {
        struct task_struct t{};
        t.prio = DEFAULT_PRIO;
        return t;
    }();
    return &task;
}

// Host threads are not pinned to the CPU they play, so the per-CPU spin
// queue nodes cannot be used: one spinner at a time, the others go straight
// to the wait list. A test of the spin queue links the real one.
__attribute__((weak)) bool osq_lock(struct optimistic_spin_queue *lock)
{
    int unlocked = OSQ_UNLOCKED_VAL;
    return atomic_try_cmpxchg_acquire(&lock->tail, &unlocked, 1);
}

__attribute__((weak)) void osq_unlock(struct optimistic_spin_queue *lock)
{
    atomic_set_release(&lock->tail, OSQ_UNLOCKED_VAL);
}

// No softirqs run on the host: the bottom-half lock forms only count.
__attribute__((weak)) void __local_bh_disable_ip(unsigned long ip, unsigned int cnt) { preempt_count_add(cnt); }
__attribute__((weak)) void __local_bh_enable_ip(unsigned long ip, unsigned int cnt) { preempt_count_sub(cnt); }

__attribute__((weak)) void schedule_preempt_disabled(void) { schedule(); }
__attribute__((weak)) int io_schedule_prepare(void) { return 0; }
__attribute__((weak)) void io_schedule_finish(int token) {}
__attribute__((weak)) struct task_struct *get_task_struct(struct task_struct *t) { return t; }
__attribute__((weak)) void put_task_struct(struct task_struct *t) {}

// Time stands still unless a test moves it.
__attribute__((weak)) volatile unsigned long jiffies;

// A writer spinning on readers bounds the spin by the scheduler clock.
__attribute__((weak)) u64 sched_clock(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
