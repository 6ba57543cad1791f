// Registering hotplug states: a subsystem installs its per-CPU set-up and
// clean-up into a fixed slot or a dynamic one, and may have it run at once
// for the CPUs already past that state.
#include "cpuhp_internal.h"

#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/list.h>
#include <norix/printk.h>

// States 1 to 236 can be registered.
static int cpuhp_cb_check(enum cpuhp_state state)
{
    if (state <= CPUHP_OFFLINE || state >= CPUHP_ONLINE)
        return -EINVAL;
    return 0;
}

static bool cpuhp_is_dynamic_request(enum cpuhp_state state)
{
    return state == CPUHP_BP_PREPARE_DYN || state == CPUHP_AP_ONLINE_DYN;
}

// For a dynamic request, the first free slot of its range.
static int cpuhp_reserve_state(enum cpuhp_state state)
{
    enum cpuhp_state i, end;

    if (state == CPUHP_AP_ONLINE_DYN)
        end = CPUHP_AP_ONLINE_DYN_END;
    else
        end = CPUHP_BP_PREPARE_DYN_END;
    for (i = state; i <= end; i = (enum cpuhp_state)(i + 1)) {
        if (!cpuhp_get_step(i)->name)
            return i;
    }
    WARN(1, "No more dynamic states available for CPU hotplug\n");
    return -ENOSPC;
}

static int cpuhp_store_callbacks(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
                                 int (*teardown)(unsigned int cpu), bool multi_instance)
{
    struct cpuhp_step *sp;
    int ret = 0;

    // Clearing a slot names it exactly: the first dynamic slot must not be
    // taken for a new request to reserve.
    if (name && cpuhp_is_dynamic_request(state)) {
        ret = cpuhp_reserve_state(state);
        if (ret < 0)
            return ret;
        state = (enum cpuhp_state)ret;
    }
    sp = cpuhp_get_step(state);
    if (name && sp->name)
        return -EBUSY;

    sp->startup.single = startup;
    sp->teardown.single = teardown;
    sp->name = name;
    sp->multi_instance = multi_instance;
    INIT_HLIST_HEAD(&sp->list);
    return ret;
}

static void *cpuhp_get_teardown_cb(enum cpuhp_state state) { return (void *)cpuhp_get_step(state)->teardown.single; }

// Runs one callback for one CPU where it belongs: in the CPU's thread for
// an online state, here for the others.
static int cpuhp_issue_call(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
    struct cpuhp_step *sp = cpuhp_get_step(state);
    int ret;

    if ((bringup && !sp->startup.single) || (!bringup && !sp->teardown.single))
        return 0;
    if (cpuhp_is_ap_state(state))
        ret = cpuhp_invoke_ap_callback(cpu, state, bringup, node);
    else
        ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
    // Teardowns are not allowed to fail.
    BUG_ON(ret && !bringup);
    return ret;
}

// Undoes a partial installation on the CPUs before the one that failed.
static void cpuhp_rollback_install(int failedcpu, enum cpuhp_state state, struct hlist_node *node)
{
    int cpu;
    for_each_present_cpu(cpu) {
        int cpustate = per_cpu_ptr(&cpuhp_state, cpu)->state;
        if (cpu >= failedcpu)
            break;
        if (cpustate >= state)
            cpuhp_issue_call(cpu, state, false, node);
    }
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
                                   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
                                   bool multi_instance)
{
    int cpu, ret = 0;
    bool dynstate;

    lockdep_assert_cpus_held();
    if (cpuhp_cb_check(state) || !name)
        return -EINVAL;

    mutex_lock(&cpuhp_state_mutex);
    ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
    dynstate = cpuhp_is_dynamic_request(state);
    if (ret > 0 && dynstate) {
        state = (enum cpuhp_state)ret;
        ret = 0;
    }
    if (ret || !invoke || !startup)
        goto out;

    // Every CPU already past the state gets the startup now.
    for_each_present_cpu(cpu) {
        int cpustate = per_cpu_ptr(&cpuhp_state, cpu)->state;
        if (cpustate < state)
            continue;
        ret = cpuhp_issue_call(cpu, state, true, nullptr);
        if (ret) {
            if (teardown)
                cpuhp_rollback_install(cpu, state, nullptr);
            cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
            goto out;
        }
    }
out:
    mutex_unlock(&cpuhp_state_mutex);
    // A dynamic request returns the slot it got.
    if (!ret && dynstate)
        return state;
    return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    cpus_read_lock();
    int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
    struct cpuhp_step *sp = cpuhp_get_step(state);
    int cpu, ret;

    lockdep_assert_cpus_held();
    if (sp->multi_instance == false)
        return -EINVAL;

    mutex_lock(&cpuhp_state_mutex);
    if (!invoke || !sp->startup.multi)
        goto add_node;

    for_each_present_cpu(cpu) {
        int cpustate = per_cpu_ptr(&cpuhp_state, cpu)->state;
        if (cpustate < state)
            continue;
        ret = cpuhp_issue_call(cpu, state, true, node);
        if (ret) {
            if (sp->teardown.multi)
                cpuhp_rollback_install(cpu, state, node);
            goto unlock;
        }
    }
add_node:
    ret = 0;
    hlist_add_head(node, &sp->list);
unlock:
    mutex_unlock(&cpuhp_state_mutex);
    return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
    cpus_read_lock();
    int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
    struct cpuhp_step *sp = cpuhp_get_step(state);
    int cpu;

    BUG_ON(cpuhp_cb_check(state));
    if (!sp->multi_instance)
        return -EINVAL;

    cpus_read_lock();
    mutex_lock(&cpuhp_state_mutex);
    if (invoke && cpuhp_get_teardown_cb(state)) {
        for_each_present_cpu(cpu) {
            int cpustate = per_cpu_ptr(&cpuhp_state, cpu)->state;
            if (cpustate >= state)
                cpuhp_issue_call(cpu, state, false, node);
        }
    }
    hlist_del(node);
    mutex_unlock(&cpuhp_state_mutex);
    cpus_read_unlock();
    return 0;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
    struct cpuhp_step *sp = cpuhp_get_step(state);
    int cpu;

    BUG_ON(cpuhp_cb_check(state));
    lockdep_assert_cpus_held();

    mutex_lock(&cpuhp_state_mutex);
    if (sp->multi_instance) {
        WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
        goto remove;
    }
    if (!invoke || !cpuhp_get_teardown_cb(state))
        goto remove;

    // Teardowns are not allowed to fail (cpuhp_issue_call checks).
    for_each_present_cpu(cpu) {
        int cpustate = per_cpu_ptr(&cpuhp_state, cpu)->state;
        if (cpustate >= state)
            cpuhp_issue_call(cpu, state, false, nullptr);
    }
remove:
    cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
    mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
    cpus_read_lock();
    __cpuhp_remove_state_cpuslocked(state, invoke);
    cpus_read_unlock();
}

// The failure-injection write of a CPU's control files: only states whose
// failure can be rolled back are accepted.
int cpuhp_set_fail(unsigned int cpu, int fail)
{
    struct cpuhp_cpu_state *st = per_cpu_ptr(&cpuhp_state, cpu);

    if (fail == CPUHP_INVALID) {
        st->fail = CPUHP_INVALID;
        return 0;
    }
    if (fail < CPUHP_OFFLINE || fail > CPUHP_ONLINE)
        return -EINVAL;
    // Atomic states cannot be rolled back; nor can the control CPU's
    // preparation and dead states once the CPU is past them.
    if (cpuhp_is_atomic_state((enum cpuhp_state)fail))
        return -EINVAL;
    if (fail <= CPUHP_BRINGUP_CPU && st->state > CPUHP_BRINGUP_CPU)
        return -EINVAL;

    int ret = 0;
    mutex_lock(&cpuhp_state_mutex);
    struct cpuhp_step *sp = cpuhp_get_step((enum cpuhp_state)fail);
    if (!sp->startup.single && !sp->teardown.single)
        ret = -EINVAL;
    mutex_unlock(&cpuhp_state_mutex);
    if (ret)
        return ret;
    st->fail = (enum cpuhp_state)fail;
    return 0;
}
