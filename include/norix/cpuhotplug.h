#pragma once
// CPU hotplug states: callbacks run as a CPU comes up or goes down.
#include <norix/types.h>

enum cpuhp_state {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_AP_IRQ_GIC_STARTING = 100,
    CPUHP_AP_ARM_ARCH_TIMER_STARTING = 126,
    CPUHP_AP_DUMMY_TIMER_STARTING = 141,
    CPUHP_AP_ONLINE_IDLE = 153,
    CPUHP_ONLINE = 237,
};

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
                                    int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
                                            int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
    return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
