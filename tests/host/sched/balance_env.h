#pragma once
// What the balancer asks of softirqs, cross-CPU calls and the stopper,
// recorded for the tests to inspect and run by hand.
#include <norix/interrupt.h>
#include <norix/smp.h>
#include <norix/stop_machine.h>

#include <vector>

struct BalanceEnv {
    void (*softirq_handler[NR_SOFTIRQS])(struct softirq_action *) = {};
    unsigned int raised = 0; // bit per softirq
    struct Call {
        int cpu;
        call_single_data_t *csd;
    };
    std::vector<Call> calls;
    struct Stop {
        unsigned int cpu;
        cpu_stop_fn_t fn;
        void *arg;
    };
    std::vector<Stop> stops;
};
extern BalanceEnv balance_env;
