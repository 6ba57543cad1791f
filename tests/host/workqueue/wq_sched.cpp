// Host wake-ups that call the workqueue's scheduler hooks as the real
// scheduler does: a worker task about to sleep (not in the running state)
// is reported with wq_worker_sleeping, and again with wq_worker_running
// once it runs again. This gives the host the concurrency management of a
// per-CPU pool: a callback that sleeps lets the next item start.
#include <norix/sched.h>
#include <norix/wait.h>
#include <norix/workqueue.h>
#include <host/current.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
// Never destroyed: detached kernel threads still wait on them at exit.
std::mutex &sched_lock = *new std::mutex;
std::condition_variable &sched_cv = *new std::condition_variable;

unsigned int task_state(struct task_struct *p) { return __atomic_load_n(&p->__state, __ATOMIC_SEQ_CST); }
} // namespace

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    std::lock_guard<std::mutex> g(sched_lock);
    if (!(task_state(p) & state))
        return 0;
    __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
    sched_cv.notify_all();
    return 1;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

static long sleep_until(struct task_struct *p, long timeout)
{
    using namespace std::chrono;
    bool worker = p->flags & PF_WQ_WORKER;

    if (worker)
        wq_worker_sleeping(p);
    long left = 0;
    {
        std::unique_lock<std::mutex> g(sched_lock);
        if (timeout == TIMEOUT_INFINITE) {
            sched_cv.wait(g, [p] { return task_state(p) == TASK_RUNNING; });
            left = timeout;
        } else {
            auto deadline = steady_clock::now() + milliseconds(10) * (timeout < 0 ? 0 : timeout);
            sched_cv.wait_until(g, deadline, [p] { return task_state(p) == TASK_RUNNING; });
            __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
            auto ms = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            left = ms > 0 ? (ms + 9) / 10 : 0;
        }
    }
    if (worker)
        wq_worker_running(p);
    return left;
}

void schedule(void)
{
    struct task_struct *p = current;
    if (task_state(p) == TASK_RUNNING)
        return;
    sleep_until(p, TIMEOUT_INFINITE);
}

long schedule_timeout(long timeout) { return sleep_until(current, timeout); }
