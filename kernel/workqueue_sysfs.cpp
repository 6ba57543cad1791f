// The workqueue attribute files: "per_cpu" and "max_active" of every
// WQ_SYSFS workqueue, "nice", "cpumask", "affinity_scope" and
// "affinity_strict" of unbound ones, and the root "cpumask" with the mask
// of CPUs unbound work may use. Each show writes at most one page; a
// successful store returns the byte count written.
//
// There is no device model yet to hang the files on: the attribute logic
// is here, and workqueue_sysfs_register keeps only its refusal of
// explicitly ordered workqueues.
#include "workqueue_internal.h"
#include <norix/bug.h>
#include <norix/cpu.h>
#include <norix/errno.h>
#include <norix/kstrtox.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <asm/page.h>

ssize_t wq_per_cpu_show(struct workqueue_struct *wq, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", (bool)!(wq->flags & WQ_UNBOUND));
}

ssize_t wq_max_active_show(struct workqueue_struct *wq, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", wq->saved_max_active);
}

ssize_t wq_max_active_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
    int val;

    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(wq, val);
    return count;
}

ssize_t wq_nice_show(struct workqueue_struct *wq, char *buf)
{
    guard<struct mutex> g(&wq->mutex);
    return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
}

ssize_t wq_cpumask_show(struct workqueue_struct *wq, char *buf)
{
    guard<struct mutex> g(&wq->mutex);
    return scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(wq->unbound_attrs->cpumask));
}

ssize_t wq_affn_scope_show(struct workqueue_struct *wq, char *buf)
{
    guard<struct mutex> g(&wq->mutex);
    if (wq->unbound_attrs->affn_scope == WQ_AFFN_DFL)
        return scnprintf(buf, PAGE_SIZE, "%s (%s)\n", wq_affn_names[WQ_AFFN_DFL], wq_affn_names[wq_affn_dfl]);
    return scnprintf(buf, PAGE_SIZE, "%s\n", wq_affn_names[wq->unbound_attrs->affn_scope]);
}

ssize_t wq_affinity_strict_show(struct workqueue_struct *wq, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->affn_strict);
}

// One field of an unbound workqueue's attributes changed through a copy,
// all or nothing.
template <typename Change>
static ssize_t wq_change_attrs(struct workqueue_struct *wq, size_t count, Change change)
{
    struct workqueue_attrs *attrs;
    int ret;

    cpus_read_lock();
    mutex_lock(&wq_pool_mutex);
    attrs = alloc_workqueue_attrs();
    if (!attrs) {
        ret = -ENOMEM;
    } else {
        copy_workqueue_attrs(attrs, wq->unbound_attrs);
        ret = change(attrs);
        if (!ret)
            ret = apply_workqueue_attrs_locked(wq, attrs);
        free_workqueue_attrs(attrs);
    }
    mutex_unlock(&wq_pool_mutex);
    cpus_read_unlock();
    return ret ?: (ssize_t)count;
}

ssize_t wq_nice_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
    return wq_change_attrs(wq, count, [buf](struct workqueue_attrs *attrs) {
        if (sscanf(buf, "%d", &attrs->nice) != 1 || attrs->nice < MIN_NICE || attrs->nice > MAX_NICE)
            return -EINVAL;
        return 0;
    });
}

ssize_t wq_cpumask_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
    return wq_change_attrs(wq, count, [buf](struct workqueue_attrs *attrs) {
        return cpumask_parse(buf, attrs->cpumask) ? -EINVAL : 0;
    });
}

ssize_t wq_affn_scope_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
    return wq_change_attrs(wq, count, [buf](struct workqueue_attrs *attrs) {
        int affn = parse_affn_scope(buf);
        if (affn < 0)
            return affn;
        attrs->affn_scope = (enum wq_affn_scope)affn;
        return 0;
    });
}

ssize_t wq_affinity_strict_store(struct workqueue_struct *wq, const char *buf, size_t count)
{
    int v;

    if (sscanf(buf, "%d", &v) != 1)
        return -EINVAL;
    return wq_change_attrs(wq, count, [v](struct workqueue_attrs *attrs) {
        attrs->affn_strict = (bool)v;
        return 0;
    });
}

ssize_t wq_unbound_cpumask_show(char *buf)
{
    guard<struct mutex> g(&wq_pool_mutex);
    return scnprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(&wq_unbound_cpumask));
}

ssize_t wq_unbound_cpumask_store(const char *buf, size_t count)
{
    cpumask_var_t cpumask;
    int ret;

    ret = cpumask_parse(buf, cpumask);
    if (!ret)
        ret = workqueue_set_unbound_cpumask(cpumask);
    return ret ? ret : (ssize_t)count;
}

// An explicitly ordered workqueue's limit and attributes must not change.
int workqueue_sysfs_register(struct workqueue_struct *wq)
{
    if (WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
        return -EINVAL;
    return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq) { wq->wq_dev = nullptr; }
