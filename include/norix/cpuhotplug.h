#pragma once
// CPU hotplug states: callbacks run as a CPU comes up or goes down.
#include <norix/types.h>

enum cpuhp_state {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_AP_OFFLINE,
    CPUHP_AP_IRQ_GIC_STARTING,
    CPUHP_AP_ONLINE,
    CPUHP_AP_ONLINE_DYN,
    CPUHP_ONLINE,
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
