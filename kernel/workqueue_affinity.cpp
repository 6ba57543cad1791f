// Affinity scopes: CPUs grouped into pods per scope, the pod mask of each
// CPU for an unbound workqueue, the mask of CPUs unbound work may use, the
// engine's parameters and the logic behind its sysfs attributes.
#include "workqueue_internal.h"
#include <norix/bitmap.h>
#include <norix/bug.h>
#include <norix/cpu.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/kstrtox.h>
#include <norix/moduleparam.h>
#include <norix/panic.h>
#include <norix/printk.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/page.h>

struct wq_pod_type wq_pod_types[WQ_AFFN_NR_TYPES];
enum wq_affn_scope wq_affn_dfl = WQ_AFFN_CACHE;
struct cpumask wq_cmdline_cpumask;
struct workqueue_attrs *wq_update_pod_attrs_buf;
bool wq_debug_force_rr_cpu;
bool wq_power_efficient;

const char *const wq_affn_names[WQ_AFFN_NR_TYPES] = {
    "default", "cpu", "smt", "cache", "numa", "system",
};

// The first scope name that is a case-insensitive prefix of the text, so
// that a trailing newline is accepted; -EINVAL if none.
int parse_affn_scope(const char *val)
{
    for (int i = 0; i < WQ_AFFN_NR_TYPES; i++)
        if (!strncasecmp(val, wq_affn_names[i], strlen(wq_affn_names[i])))
            return i;
    return -EINVAL;
}

const struct wq_pod_type *wqattrs_pod_type(const struct workqueue_attrs *attrs)
{
    enum wq_affn_scope scope;
    const struct wq_pod_type *pt;

    if (attrs->affn_scope == WQ_AFFN_DFL)
        scope = wq_affn_dfl;
    else
        scope = attrs->affn_scope;

    pt = &wq_pod_types[scope];
    // Before workqueue_init_topology only the system type has pods.
    if (!WARN_ON_ONCE(attrs->affn_scope == WQ_AFFN_NR_TYPES) && likely(pt->nr_pods))
        return pt;

    pt = &wq_pod_types[WQ_AFFN_SYSTEM];
    BUG_ON(!pt->nr_pods);
    return pt;
}

void wq_calc_pod_cpumask(struct workqueue_attrs *attrs, int cpu, int cpu_going_down)
{
    const struct wq_pod_type *pt = wqattrs_pod_type(attrs);
    int pod = pt->cpu_pod[cpu];

    cpumask_and(attrs->__pod_cpumask, pt->pod_cpus[pod], attrs->cpumask);
    cpumask_and(attrs->__pod_cpumask, attrs->__pod_cpumask, cpu_online_mask);
    if (cpu_going_down >= 0)
        cpumask_clear_cpu(cpu_going_down, attrs->__pod_cpumask);

    // No usable CPU in the pod: fall back to all allowed CPUs.
    if (cpumask_empty(attrs->__pod_cpumask)) {
        cpumask_copy(attrs->__pod_cpumask, attrs->cpumask);
        return;
    }

    // Offline CPUs of the pod stay in, so that the pool need not change
    // when they come back.
    cpumask_and(attrs->__pod_cpumask, attrs->cpumask, pt->pod_cpus[pod]);
    if (cpumask_empty(attrs->__pod_cpumask))
        pr_warn_once("WARNING: workqueue cpumask: online intersect > possible intersect\n");
}

// Under wq_pool_mutex and the CPU-hotplug lock (the attribute buffer is
// shared).
void wq_update_pod(struct workqueue_struct *wq, int cpu, int hotplug_cpu, bool online)
{
    int off_cpu = online ? -1 : hotplug_cpu;
    struct pool_workqueue *old_pwq = nullptr, *pwq;
    struct workqueue_attrs *target_attrs = wq_update_pod_attrs_buf;

    if (!(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->ordered)
        return;

    copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
    if (!cpumask_and(target_attrs->cpumask, target_attrs->cpumask, &wq_unbound_cpumask))
        cpumask_copy(target_attrs->cpumask, &wq_unbound_cpumask);
    wq_calc_pod_cpumask(target_attrs, cpu, off_cpu);

    pwq = rcu_access_pointer(*per_cpu_pwq_slot(wq, cpu));
    if (wqattrs_equal(target_attrs, pwq->pool->attrs))
        return;

    pwq = alloc_unbound_pwq(wq, target_attrs);
    if (!pwq) {
        pr_warn("workqueue: allocation failed while updating CPU pod affinity of \"%s\"\n", wq->name);
        // The CPU event goes on with the default link.
        pwq = wq->dfl_pwq;
        raw_spin_lock_irq(&pwq->pool->lock);
        get_pwq(pwq);
        raw_spin_unlock_irq(&pwq->pool->lock);
    }

    mutex_lock(&wq->mutex);
    old_pwq = install_unbound_pwq(wq, cpu, pwq);
    mutex_unlock(&wq->mutex);
    put_pwq_unlocked(old_pwq);
}

// Start-up: pods in order of their lowest CPU; any allocation failure
// stops the kernel.
void init_pod_type(struct wq_pod_type *pt, bool (*cpus_share_pod)(int, int))
{
    int cur, pre, cpu, pod;

    pt->nr_pods = 0;
    pt->cpu_pod = static_cast<int *>(kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL));
    BUG_ON(!pt->cpu_pod);

    for_each_possible_cpu(cur) {
        for_each_possible_cpu(pre) {
            if (pre >= cur) {
                pt->cpu_pod[cur] = pt->nr_pods++;
                break;
            }
            if (cpus_share_pod(cur, pre)) {
                pt->cpu_pod[cur] = pt->cpu_pod[pre];
                break;
            }
        }
    }

    pt->pod_cpus = static_cast<cpumask_var_t *>(kcalloc(pt->nr_pods, sizeof(cpumask_var_t), GFP_KERNEL));
    pt->pod_node = static_cast<int *>(kcalloc(pt->nr_pods, sizeof(int), GFP_KERNEL));
    BUG_ON(!pt->pod_cpus || !pt->pod_node);

    for (pod = 0; pod < pt->nr_pods; pod++)
        cpumask_clear(pt->pod_cpus[pod]);
    for_each_possible_cpu(cpu) {
        cpumask_set_cpu(cpu, pt->pod_cpus[pt->cpu_pod[cpu]]);
        pt->pod_node[pt->cpu_pod[cpu]] = cpu_to_node(cpu);
    }
}

void restrict_unbound_cpumask(const char *name, const struct cpumask *mask)
{
    if (!cpumask_intersects(&wq_unbound_cpumask, mask)) {
        pr_warn("workqueue: Restricting unbound_cpumask (%*pb) with %s (%*pb) leaves no CPU, ignoring\n",
                cpumask_pr_args(&wq_unbound_cpumask), name, cpumask_pr_args(mask));
        return;
    }
    cpumask_and(&wq_unbound_cpumask, &wq_unbound_cpumask, mask);
}

int __init workqueue_unbound_cpus_setup(char *str)
{
    if (cpulist_parse(str, &wq_cmdline_cpumask) < 0) {
        cpumask_clear(&wq_cmdline_cpumask);
        pr_warn("workqueue.unbound_cpus: incorrect CPU range, using default\n");
    }
    return 1;
}
__setup("workqueue.unbound_cpus=", workqueue_unbound_cpus_setup);

static void wq_update_pod_all(void)
{
    struct workqueue_struct *wq;
    int cpu;

    list_for_each_entry(wq, &workqueues, list)
        for_each_online_cpu(cpu)
            wq_update_pod(wq, cpu, cpu, true);
}

static int wq_affn_dfl_set(const char *val, const struct kernel_param *kp)
{
    int affn = parse_affn_scope(val);

    if (affn < 0 || affn == WQ_AFFN_DFL)
        return -EINVAL;

    cpus_read_lock();
    mutex_lock(&wq_pool_mutex);
    wq_affn_dfl = (enum wq_affn_scope)affn;
    wq_update_pod_all();
    mutex_unlock(&wq_pool_mutex);
    cpus_read_unlock();
    return 0;
}

static int wq_affn_dfl_get(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PAGE_SIZE, "%s\n", wq_affn_names[wq_affn_dfl]);
}

static const struct kernel_param_ops wq_affn_dfl_ops = {
    .flags = 0,
    .set = wq_affn_dfl_set,
    .get = wq_affn_dfl_get,
    .free = nullptr,
};

static int wq_param_set_bool(const char *val, const struct kernel_param *kp)
{
    // A bare word means true.
    if (!val)
        val = "1";
    return kstrtobool(val, static_cast<bool *>(kp->arg));
}

static int wq_param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%c\n", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

static const struct kernel_param_ops wq_param_ops_bool = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG,
    .set = wq_param_set_bool,
    .get = wq_param_get_bool,
    .free = nullptr,
};

static int wq_param_set_ulong(const char *val, const struct kernel_param *kp)
{
    return val ? kstrtoul(val, 0, static_cast<unsigned long *>(kp->arg)) : -EINVAL;
}

static int wq_param_get_ulong(char *buffer, const struct kernel_param *kp)
{
    return sprintf(buffer, "%lu\n", *static_cast<unsigned long *>(kp->arg));
}

static const struct kernel_param_ops wq_param_ops_ulong = {
    .flags = 0,
    .set = wq_param_set_ulong,
    .get = wq_param_get_ulong,
    .free = nullptr,
};

#define WQ_PARAM(var, pname, pops, pperm)                                                          \
    static const struct kernel_param __param_##var __used __section("__param") __aligned(sizeof(void *)) = { \
        .name = "workqueue." pname, .mod = nullptr, .ops = &(pops), .perm = (pperm), .level = -1, .flags = 0, \
        { .arg = (void *)&(var) } }

WQ_PARAM(wq_affn_dfl, "default_affinity_scope", wq_affn_dfl_ops, 0644);
WQ_PARAM(wq_debug_force_rr_cpu, "debug_force_rr_cpu", wq_param_ops_bool, 0644);
WQ_PARAM(wq_power_efficient, "power_efficient", wq_param_ops_bool, 0444);
WQ_PARAM(wq_cpu_intensive_thresh_us, "cpu_intensive_thresh_us", wq_param_ops_ulong, 0644);

// The unbound mask at run time (the root "cpumask" file): every unordered
// unbound workqueue is rebuilt on the new mask, all or nothing.
int workqueue_set_unbound_cpumask(cpumask_var_t cpumask)
{
    LIST_HEAD(ctxs);
    struct apply_wqattrs_ctx *ctx, *n;
    struct workqueue_struct *wq;
    int ret = 0;

    cpumask_and(cpumask, cpumask, cpu_possible_mask);
    if (cpumask_empty(cpumask))
        return -EINVAL;

    cpus_read_lock();
    mutex_lock(&wq_pool_mutex);
    if (cpumask_equal(cpumask, &wq_unbound_cpumask))
        goto out_unlock;

    list_for_each_entry(wq, &workqueues, list) {
        if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
            continue;
        ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs, cpumask, &ret);
        if (!ctx)
            break;
        list_add_tail(&ctx->list, &ctxs);
    }

    list_for_each_entry_safe(ctx, n, &ctxs, list) {
        if (!ret)
            apply_wqattrs_commit(ctx);
        apply_wqattrs_cleanup(ctx);
    }

    if (!ret) {
        guard<struct mutex> g(&wq_pool_attach_mutex);
        cpumask_copy(&wq_unbound_cpumask, cpumask);
    }
out_unlock:
    mutex_unlock(&wq_pool_mutex);
    cpus_read_unlock();
    return ret;
}
