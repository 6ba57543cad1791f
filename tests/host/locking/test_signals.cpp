#include "test_signals.h"
#include <norix/sched/signal.h>

namespace {
std::mutex lock;
std::map<struct task_struct *, bool> pending; // task -> fatal
} // namespace

void test_send_signal(struct task_struct *p, bool fatal)
{
    std::lock_guard<std::mutex> g(lock);
    pending[p] = fatal;
}

void test_clear_signals()
{
    std::lock_guard<std::mutex> g(lock);
    pending.clear();
}

bool signal_pending(struct task_struct *p)
{
    std::lock_guard<std::mutex> g(lock);
    return pending.count(p) != 0;
}

bool __fatal_signal_pending(struct task_struct *p)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = pending.find(p);
    return it != pending.end() && it->second;
}
