// Neighbours of the scheduler's policy, affinity and accounting code in the
// host tests: stop_one_cpu runs its work at once on the calling thread,
// pids name the tests' tasks, and user memory is the host's, with
// addresses below 4096 faulting.
#include "sched_services.h"
#include <norix/stop_machine.h>
#include <norix/sched/task.h>
#include <norix/time64.h>
#include <norix/errno.h>
#include <cstring>
#include <map>

namespace {
std::map<pid_t, struct task_struct *> &pid_table()
{
    static std::map<pid_t, struct task_struct *> table;
    return table;
}
bool user_fault(const void *p) { return reinterpret_cast<unsigned long>(p) < 4096; }
} // namespace

bool test_capable = true;
int stopper_runs;

void host_pid_register(struct task_struct *p) { pid_table()[p->pid] = p; }
void host_pid_forget_all() { pid_table().clear(); }

struct task_struct *find_task_by_vpid(pid_t nr)
{
    auto it = pid_table().find(nr);
    return it == pid_table().end() ? nullptr : it->second;
}

struct task_struct *find_get_task_by_vpid(pid_t nr) { return find_task_by_vpid(nr); }

bool capable(int cap) { return test_capable; }

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    stopper_runs++;
    return fn(arg);
}


unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    if (user_fault(from)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, from, n);
    return 0;
}

unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
    if (user_fault(to))
        return n;
    memcpy(to, from, n);
    return 0;
}

int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts)
{
    return _copy_to_user(uts, ts, sizeof(*ts)) ? -EFAULT : 0;
}

int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts) { return -EFAULT; }

spinlock_t tasklist_lock;
