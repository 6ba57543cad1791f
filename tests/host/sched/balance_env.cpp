#include "balance_env.h"

BalanceEnv balance_env;

void open_softirq(int nr, void (*action)(struct softirq_action *)) { balance_env.softirq_handler[nr] = action; }
void raise_softirq(unsigned int nr) { balance_env.raised |= 1u << nr; }
void raise_softirq_irqoff(unsigned int nr) { balance_env.raised |= 1u << nr; }
int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
    balance_env.calls.push_back({ cpu, csd });
    return 0;
}
// Weak: a test may run the work at once instead.
__attribute__((weak)) bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
    balance_env.stops.push_back({ cpu, fn, arg });
    return true;
}
