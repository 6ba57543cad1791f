// Host wake-ups where threads really sleep: each test thread runs as its own
// task_struct (host_current_task); schedule() blocks on the task's condition
// variable until its state is running, and try_to_wake_up sets it running
// and notifies. Weak, so that a test linking a scheduler of its own uses it.
#include <norix/sched.h>
#include <norix/wait.h>
#include <norix/timer.h>
#include <norix/sched/signal.h>
#include <norix/kthread.h>
#include <norix/preempt.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {
std::mutex sched_lock;
// One condition variable per task ever put to sleep; never erased, so a
// waker never notifies a destroyed one.
std::unordered_map<struct task_struct *, std::condition_variable> sleepers;

unsigned int task_state(struct task_struct *p) { return __atomic_load_n(&p->__state, __ATOMIC_SEQ_CST); }
} // namespace

__attribute__((weak)) int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    std::lock_guard<std::mutex> g(sched_lock);
    if (!(task_state(p) & state))
        return 0;
    __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
    auto it = sleepers.find(p);
    if (it != sleepers.end())
        it->second.notify_all();
    return 1;
}

__attribute__((weak)) int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

__attribute__((weak)) int wake_up_state(struct task_struct *p, unsigned int state)
{
    return try_to_wake_up(p, state, 0);
}

__attribute__((weak)) int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int wake_flags,
                                                void *key)
{
    return try_to_wake_up(static_cast<struct task_struct *>(wq_entry->private_), mode, wake_flags);
}

// Each test thread runs on a host thread of its own and is never in user
// mode: nothing needs kicking into the kernel.
__attribute__((weak)) void kick_process(struct task_struct *p) {}
__attribute__((weak)) bool task_curr(const struct task_struct *p) { return READ_ONCE(p->on_cpu); }

__attribute__((weak)) void schedule(void)
{
    struct task_struct *p = current;
    std::unique_lock<std::mutex> g(sched_lock);
    std::condition_variable &cv = sleepers[p];
    cv.wait(g, [p] { return task_state(p) == TASK_RUNNING; });
}

// Jiffy sleeps without a timer wheel: a jiffy is 10 ms of wall time.
// Tests that link the real wheel get its schedule_timeout instead.
__attribute__((weak)) long schedule_timeout(long timeout)
{
    using namespace std::chrono;
    struct task_struct *p = current;

    if (timeout == TIMEOUT_INFINITE) {
        schedule();
        return timeout;
    }
    if (timeout < 0)
        timeout = 0;
    auto deadline = steady_clock::now() + milliseconds(10) * timeout;
    {
        std::unique_lock<std::mutex> g(sched_lock);
        std::condition_variable &cv = sleepers[p];
        cv.wait_until(g, deadline, [p] { return task_state(p) == TASK_RUNNING; });
        __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    return left > 0 ? (left + 9) / 10 : 0;
}

__attribute__((weak)) void io_schedule(void) { schedule(); }
__attribute__((weak)) long io_schedule_timeout(long timeout) { return schedule_timeout(timeout); }

// Signals, as a test sets them with host_set_signal_pending.
namespace {
std::mutex signal_lock;
std::unordered_map<struct task_struct *, int> pending_signals; // 1: a signal, 2: SIGKILL
} // namespace

void host_set_signal_pending(struct task_struct *p, int kind)
{
    std::lock_guard<std::mutex> g(signal_lock);
    if (kind)
        pending_signals[p] = kind;
    else
        pending_signals.erase(p);
}

__attribute__((weak)) bool signal_pending(struct task_struct *p)
{
    std::lock_guard<std::mutex> g(signal_lock);
    return pending_signals.count(p) != 0;
}

__attribute__((weak)) bool __fatal_signal_pending(struct task_struct *p)
{
    std::lock_guard<std::mutex> g(signal_lock);
    auto it = pending_signals.find(p);
    return it != pending_signals.end() && it->second == 2;
}

// No kernel threads on the host.
__attribute__((weak)) bool kthread_should_stop_or_park(void) { return false; }

// The preemption count without the scheduler's checks, and no preemption:
// a test thread is never switched away.
__attribute__((weak)) void preempt_count_add_slow(int val, unsigned long ip) { __preempt_count_add(val); }
__attribute__((weak)) void preempt_count_sub_slow(int val) { __preempt_count_sub(val); }
extern "C" __attribute__((weak)) void preempt_schedule(void) {}
unsigned long *preempt_disable_ip_ptr(void) { return &current->preempt_disable_ip; }
extern "C" __attribute__((weak)) void preempt_schedule_notrace(void) {}

// A task's own user affinity mask, copied at fork and freed with the task
// (the scheduler's real copies when a test links it).
#include <norix/sched/attr.h>
#include <norix/slab.h>
__attribute__((weak)) int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int)
{
    dst->user_cpus_ptr = nullptr;
    if (!src->user_cpus_ptr)
        return 0;
    dst->user_cpus_ptr = static_cast<struct cpumask *>(kmalloc(sizeof(struct cpumask), GFP_KERNEL));
    if (!dst->user_cpus_ptr)
        return -ENOMEM;
    *dst->user_cpus_ptr = *src->user_cpus_ptr;
    return 0;
}

__attribute__((weak)) void release_user_cpus_ptr(struct task_struct *p)
{
    kfree(p->user_cpus_ptr);
    p->user_cpus_ptr = nullptr;
}
