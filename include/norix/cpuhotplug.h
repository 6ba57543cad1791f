#pragma once
// CPU hotplug states: an ordered table of callbacks run as a CPU comes up
// (startup, in table order) or goes down (teardown, in reverse order).
// States up to CPUHP_BRINGUP_CPU run on the control CPU; the atomic states
// (starting and dying) run on the target CPU with interrupts off and must
// not fail; the online states run in the target's "cpuhp/N" thread.
#include <norix/types.h>

enum cpuhp_state {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = 0,
    CPUHP_CREATE_THREADS = 1,
    CPUHP_PERF_PREPARE = 2,
    CPUHP_SLUB_DEAD = 12,
    CPUHP_MM_WRITEBACK_DEAD = 14,
    CPUHP_MM_VMSTAT_DEAD = 16,
    CPUHP_SOFTIRQ_DEAD = 17,
    CPUHP_BLOCK_SOFTIRQ_DEAD = 23,
    CPUHP_BIO_DEAD = 24,
    CPUHP_BLK_MQ_DEAD = 27,
    CPUHP_FS_BUFF_DEAD = 28,
    CPUHP_PRINTK_DEAD = 29,
    CPUHP_MM_MEMCQ_DEAD = 30,
    CPUHP_PERCPU_CNT_DEAD = 31,
    CPUHP_RADIX_DEAD = 32,
    CPUHP_PAGE_ALLOC = 33,
    CPUHP_NET_DEV_DEAD = 34,
    CPUHP_RANDOM_PREPARE = 41,
    CPUHP_WORKQUEUE_PREP = 42,
    CPUHP_HRTIMERS_PREPARE = 44,
    CPUHP_PROFILE_PREPARE = 45,
    CPUHP_SMPCFD_PREPARE = 47,
    CPUHP_RELAY_PREPARE = 48,
    CPUHP_SLAB_PREPARE = 49,
    CPUHP_RCUTREE_PREP = 51,
    CPUHP_TOPOLOGY_PREPARE = 60,
    CPUHP_TRACE_RB_PREPARE = 63,
    CPUHP_TIMERS_PREPARE = 69,
    CPUHP_BP_PREPARE_DYN = 71,
    CPUHP_BP_PREPARE_DYN_END = 91,
    CPUHP_BRINGUP_CPU = 93,
    CPUHP_AP_IDLE_DEAD = 94,
    CPUHP_AP_OFFLINE = 95,
    CPUHP_AP_SCHED_STARTING = 97,
    CPUHP_AP_RCUTREE_DYING = 98,
    CPUHP_AP_CPU_PM_STARTING = 99,
    CPUHP_AP_IRQ_GIC_STARTING = 100,
    CPUHP_AP_ARM_VFP_STARTING = 116,
    CPUHP_AP_PERF_ARM_STARTING = 122,
    CPUHP_AP_ARM_ARCH_TIMER_STARTING = 126,
    CPUHP_AP_DUMMY_TIMER_STARTING = 141,
    CPUHP_AP_SMPCFD_DYING = 147,
    CPUHP_AP_HRTIMERS_DYING = 148,
    CPUHP_AP_ONLINE = 151,
    CPUHP_TEARDOWN_CPU = 152,
    CPUHP_AP_ONLINE_IDLE = 153,
    CPUHP_AP_SCHED_WAIT_EMPTY = 156,
    CPUHP_AP_SMPBOOT_THREADS = 157,
    CPUHP_AP_IRQ_AFFINITY_ONLINE = 159,
    CPUHP_AP_BLK_MQ_ONLINE = 160,
    CPUHP_AP_PERF_ONLINE = 163,
    CPUHP_AP_WATCHDOG_ONLINE = 197,
    CPUHP_AP_WORKQUEUE_ONLINE = 198,
    CPUHP_AP_RANDOM_ONLINE = 199,
    CPUHP_AP_RCUTREE_ONLINE = 200,
    CPUHP_AP_BASE_CACHEINFO_ONLINE = 201,
    CPUHP_AP_ONLINE_DYN = 202,
    CPUHP_AP_ONLINE_DYN_END = 232,
    CPUHP_AP_ACTIVE = 236,
    CPUHP_ONLINE = 237,
};

struct hlist_node;

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
                                   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
                                   bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);
int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke);
int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke);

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

static inline int cpuhp_setup_state_multi(enum cpuhp_state state, const char *name,
                                          int (*startup)(unsigned int cpu, struct hlist_node *node),
                                          int (*teardown)(unsigned int cpu, struct hlist_node *node))
{
    return __cpuhp_setup_state(state, name, false, (int (*)(unsigned int))(void *)startup,
                               (int (*)(unsigned int))(void *)teardown, true);
}

static inline void cpuhp_remove_state(enum cpuhp_state state) { __cpuhp_remove_state(state, true); }
static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state) { __cpuhp_remove_state(state, false); }
static inline int cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node)
{
    return __cpuhp_state_add_instance(state, node, true);
}
static inline int cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node)
{
    return __cpuhp_state_remove_instance(state, node, true);
}

// Called by the architecture and the idle loop as a CPU starts and dies.
void notify_cpu_starting(unsigned int cpu);
// state is the one the idle loop was entered for (an enum cpuhp_state).
void cpuhp_online_idle(int state);
void cpuhp_report_idle_dead(void);
void cpuhp_ap_report_dead(void);
