#pragma once
// The hotplug state machine's table and per-CPU records, shared by the
// walkers (cpuhp.cpp) and state registration (cpuhp_state.cpp).
#include <norix/cpu.h>
#include <norix/completion.h>
#include <norix/mutex.h>
#include <norix/percpu.h>
#include <norix/types.h>

struct cpuhp_step {
    const char *name;
    union {
        int (*single)(unsigned int cpu);
        int (*multi)(unsigned int cpu, struct hlist_node *node);
    } startup;
    union {
        int (*single)(unsigned int cpu);
        int (*multi)(unsigned int cpu, struct hlist_node *node);
    } teardown;
    struct hlist_head list;
    bool cant_stop;
    bool multi_instance;
};

enum cpuhp_sync_state {
    SYNC_STATE_DEAD = 0,
    SYNC_STATE_KICKED = 1,
    SYNC_STATE_SHOULD_DIE = 2,
    SYNC_STATE_ALIVE = 3,
    SYNC_STATE_SHOULD_ONLINE = 4,
    SYNC_STATE_ONLINE = 5,
};

struct cpuhp_cpu_state {
    enum cpuhp_state state;
    enum cpuhp_state target;
    enum cpuhp_state fail;
    struct task_struct *thread;
    bool should_run;
    bool rollback;
    bool single;
    bool bringup;
    struct hlist_node *node;
    struct hlist_node *last;
    enum cpuhp_state cb_state;
    int result;
    atomic_t ap_sync_state;
    struct completion done_up;
    struct completion done_down;
};

#define CPUHP_NR_STATES (CPUHP_ONLINE + 1)

DECLARE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);
extern struct cpuhp_step cpuhp_hp_states[CPUHP_NR_STATES];
extern struct mutex cpuhp_state_mutex;

struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state);
bool cpuhp_is_ap_state(enum cpuhp_state state);
bool cpuhp_is_atomic_state(enum cpuhp_state state);
int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node,
                          struct hlist_node **lastp);
int __cpuhp_kick_ap(struct cpuhp_cpu_state *st);
int cpuhp_invoke_ap_callback(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node);
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
void cpuhp_thread_fun(unsigned int cpu);
extern int cpu_hotplug_disabled;
extern struct mutex cpu_add_remove_lock;
int cpuhp_rollback_to_offline(unsigned int cpu);
// Completions and failure injection of every possible CPU.
void cpuhp_init_state(void);
