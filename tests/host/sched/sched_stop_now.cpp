// The stopper runs a queued work at once on the calling thread, so that an
// affinity change that waits for its task to move returns.
#include "sched_services.h"
#include <norix/stop_machine.h>

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
    stopper_runs++;
    fn(arg);
    return true;
}
