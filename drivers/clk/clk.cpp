// The clock tree: registration of providers' clocks, parent resolution and
// orphans, handles and their reference counts, the two framework locks,
// gating (prepare and enable), reparenting, accuracy, phase and duty cycle.
#define pr_fmt(fmt) "clk: " fmt

#include "clk.h"
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/device.h>

static DEFINE_SPINLOCK(enable_lock);
static DEFINE_MUTEX(prepare_lock);
static struct task_struct *prepare_owner;
static struct task_struct *enable_owner;
static int prepare_refcnt;
static int enable_refcnt;

static HLIST_HEAD(clk_root_list);
static HLIST_HEAD(clk_orphan_list);
static struct hlist_head *all_lists[] = { &clk_root_list, &clk_orphan_list, nullptr };

// The operations of an unregistered clock, for handles still held.
extern const struct clk_ops clk_nodrv_ops;

// The prepare lock is reentrant for its owner, so provider operations
// may use consumer calls on other clocks.
void clk_prepare_lock(void)
{
    if (!mutex_trylock(&prepare_lock)) {
        if (prepare_owner == current) {
            prepare_refcnt++;
            return;
        }
        mutex_lock(&prepare_lock);
    }
    WARN_ON_ONCE(prepare_owner != nullptr);
    WARN_ON_ONCE(prepare_refcnt != 0);
    prepare_owner = current;
    prepare_refcnt = 1;
}

void clk_prepare_unlock(void)
{
    WARN_ON_ONCE(prepare_owner != current);
    WARN_ON_ONCE(prepare_refcnt == 0);
    if (--prepare_refcnt)
        return;
    prepare_owner = nullptr;
    mutex_unlock(&prepare_lock);
}

unsigned long clk_enable_lock(void)
{
    unsigned long flags;

    // Reentrancy must not depend on which CPU we were interrupted on.
    if (!spin_trylock_irqsave(&enable_lock, flags)) {
        if (enable_owner == current) {
            enable_refcnt++;
            return flags;
        }
        spin_lock_irqsave(&enable_lock, flags);
    }
    WARN_ON_ONCE(enable_owner != nullptr);
    WARN_ON_ONCE(enable_refcnt != 0);
    enable_owner = current;
    enable_refcnt = 1;
    return flags;
}

void clk_enable_unlock(unsigned long flags)
{
    WARN_ON_ONCE(enable_owner != current);
    WARN_ON_ONCE(enable_refcnt == 0);
    if (--enable_refcnt) {
        return;
    }
    enable_owner = nullptr;
    spin_unlock_irqrestore(&enable_lock, flags);
}

static int clk_pm_runtime_get(struct clk_core *core)
{
    // No provider device of this system uses runtime power management.
    return 0;
}

static void clk_pm_runtime_put(struct clk_core *core) {}

const char *__clk_get_name(const struct clk *clk) { return !clk ? nullptr : clk->core->name; }

const char *clk_hw_get_name(const struct clk_hw *hw) { return hw->core->name; }

struct clk_hw *__clk_get_hw(struct clk *clk) { return !clk ? nullptr : clk->core->hw; }

unsigned int clk_hw_get_num_parents(const struct clk_hw *hw) { return hw->core->num_parents; }

struct clk_hw *clk_hw_get_parent(const struct clk_hw *hw)
{
    return hw->core->parent ? hw->core->parent->hw : nullptr;
}

static struct clk_core *__clk_lookup_subtree(const char *name, struct clk_core *core)
{
    struct clk_core *child;
    struct clk_core *ret;

    if (!strcmp(core->name, name))
        return core;
    hlist_for_each_entry(child, &core->children, child_node) {
        ret = __clk_lookup_subtree(name, child);
        if (ret)
            return ret;
    }
    return nullptr;
}

static struct clk_core *clk_core_lookup(const char *name)
{
    struct clk_core *root_clk;
    struct clk_core *ret;

    if (!name)
        return nullptr;
    hlist_for_each_entry(root_clk, &clk_root_list, child_node) {
        ret = __clk_lookup_subtree(name, root_clk);
        if (ret)
            return ret;
    }
    hlist_for_each_entry(root_clk, &clk_orphan_list, child_node) {
        ret = __clk_lookup_subtree(name, root_clk);
        if (ret)
            return ret;
    }
    return nullptr;
}

// The firmware lookup of parent `p_index`: by the parent's "clock-names"
// entry or position in the provider's node, else by clkdev connection id.
static struct clk_core *clk_core_get(struct clk_core *core, u8 p_index)
{
    const char *name = core->parents[p_index].fw_name;
    int index = core->parents[p_index].index;
    struct clk_hw *hw = static_cast<struct clk_hw *>(ERR_PTR(-ENOENT));
    struct device *dev = core->dev;
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    struct device_node *np = core->of_node;
    struct of_phandle_args clkspec;

    if (np && (name || index >= 0) && !of_parse_clkspec(np, index, name, &clkspec)) {
        hw = of_clk_get_hw_from_clkspec(&clkspec);
        of_node_put(clkspec.np);
    } else if (name) {
        hw = clk_find_hw(dev_id, name);
    }
    if (IS_ERR(hw))
        return static_cast<struct clk_core *>(static_cast<void *>(hw));
    if (!hw)
        return nullptr;
    return hw->core;
}

static void clk_core_fill_parent_index(struct clk_core *core, u8 index)
{
    struct clk_parent_map *entry = &core->parents[index];
    struct clk_core *parent;

    if (entry->hw) {
        parent = entry->hw->core;
    } else {
        parent = clk_core_get(core, index);
        if (PTR_ERR(parent) == -ENOENT && entry->name)
            parent = clk_core_lookup(entry->name);
    }
    // Only a registered parent is remembered.
    if (!IS_ERR(parent))
        entry->core = parent;
}

struct clk_core *clk_core_get_parent_by_index(struct clk_core *core, u8 index)
{
    if (!core || index >= core->num_parents || !core->parents)
        return nullptr;
    if (!core->parents[index].core)
        clk_core_fill_parent_index(core, index);
    return core->parents[index].core;
}

struct clk_hw *clk_hw_get_parent_by_index(const struct clk_hw *hw, unsigned int index)
{
    struct clk_core *parent = clk_core_get_parent_by_index(hw->core, (u8)index);
    return !parent ? nullptr : parent->hw;
}

unsigned int __clk_get_enable_count(struct clk *clk) { return !clk ? 0 : clk->core->enable_count; }

static unsigned long clk_core_get_rate_nolock(struct clk_core *core)
{
    if (!core)
        return 0;
    if (!core->num_parents || core->parent)
        return core->rate;
    // An orphan with parents has no meaningful rate.
    return 0;
}

unsigned long clk_hw_get_rate(const struct clk_hw *hw) { return clk_core_get_rate_nolock(hw->core); }

static unsigned long clk_core_get_accuracy_no_lock(struct clk_core *core) { return !core ? 0 : core->accuracy; }

unsigned long clk_hw_get_flags(const struct clk_hw *hw) { return hw->core->flags; }

bool clk_hw_is_prepared(const struct clk_hw *hw)
{
    struct clk_core *core = hw->core;

    if (!core->ops->is_prepared)
        return core->prepare_count;
    if (clk_pm_runtime_get(core))
        return false;
    bool ret = core->ops->is_prepared(core->hw);
    clk_pm_runtime_put(core);
    return ret;
}

bool clk_hw_rate_is_protected(const struct clk_hw *hw) { return hw->core->protect_count; }

bool clk_core_is_enabled(struct clk_core *core)
{
    if (!core->ops->is_enabled)
        return core->enable_count;
    // A clock whose parent is off reads as off.
    if ((core->flags & CLK_OPS_PARENT_ENABLE) && core->parent && !clk_core_is_enabled(core->parent))
        return false;
    return core->ops->is_enabled(core->hw);
}

bool clk_hw_is_enabled(const struct clk_hw *hw) { return clk_core_is_enabled(hw->core); }

bool __clk_is_enabled(struct clk *clk)
{
    if (!clk)
        return false;
    return clk_core_is_enabled(clk->core);
}

bool clk_is_enabled_when_prepared(struct clk *clk)
{
    return clk && !(clk->core->ops->enable && clk->core->ops->disable);
}

struct clk *__clk_lookup(const char *name)
{
    struct clk_core *core = clk_core_lookup(name);
    return !core ? nullptr : core->hw->clk;
}

void clk_hw_set_rate_range(struct clk_hw *hw, unsigned long min_rate, unsigned long max_rate)
{
    hw->core->min_rate = min_rate;
    hw->core->max_rate = max_rate;
}

static void clk_core_get_boundaries(struct clk_core *core, unsigned long *min_rate, unsigned long *max_rate)
{
    struct clk *clk_user;

    *min_rate = core->min_rate;
    *max_rate = core->max_rate;
    hlist_for_each_entry(clk_user, &core->clks, clks_node)
        *min_rate = max(*min_rate, clk_user->min_rate);
    hlist_for_each_entry(clk_user, &core->clks, clks_node)
        *max_rate = min(*max_rate, clk_user->max_rate);
}

void clk_hw_get_rate_range(struct clk_hw *hw, unsigned long *min_rate, unsigned long *max_rate)
{
    clk_core_get_boundaries(hw->core, min_rate, max_rate);
}

static void clk_core_rate_protect(struct clk_core *core)
{
    if (!core)
        return;
    if (core->protect_count == 0)
        clk_core_rate_protect(core->parent);
    core->protect_count++;
}

static void clk_core_rate_unprotect(struct clk_core *core)
{
    if (!core)
        return;
    if (WARN(core->protect_count == 0, "%s already unprotected\n", core->name))
        return;
    if (--core->protect_count > 0)
        return;
    clk_core_rate_unprotect(core->parent);
}

static void clk_core_unprepare(struct clk_core *core)
{
    if (!core)
        return;
    if (WARN(core->prepare_count == 0, "%s already unprepared\n", core->name))
        return;
    if (WARN(core->prepare_count == 1 && core->flags & CLK_IS_CRITICAL, "Unpreparing critical %s\n", core->name))
        return;
    if (core->flags & CLK_SET_RATE_GATE)
        clk_core_rate_unprotect(core);
    if (--core->prepare_count > 0)
        return;
    WARN(core->enable_count > 0, "Unpreparing enabled %s\n", core->name);
    if (core->ops->unprepare)
        core->ops->unprepare(core->hw);
    clk_core_unprepare(core->parent);
    clk_pm_runtime_put(core);
}

static void clk_core_unprepare_lock(struct clk_core *core)
{
    clk_prepare_lock();
    clk_core_unprepare(core);
    clk_prepare_unlock();
}

void clk_unprepare(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    clk_core_unprepare_lock(clk->core);
}

static int clk_core_prepare(struct clk_core *core)
{
    int ret = 0;

    if (!core)
        return 0;
    if (core->prepare_count == 0) {
        ret = clk_pm_runtime_get(core);
        if (ret)
            return ret;
        ret = clk_core_prepare(core->parent);
        if (ret)
            goto runtime_put;
        if (core->ops->prepare)
            ret = core->ops->prepare(core->hw);
        if (ret)
            goto unprepare;
    }
    core->prepare_count++;
    // Every prepare of such a clock holds its rate.
    if (core->flags & CLK_SET_RATE_GATE)
        clk_core_rate_protect(core);
    return 0;
unprepare:
    clk_core_unprepare(core->parent);
runtime_put:
    clk_pm_runtime_put(core);
    return ret;
}

static int clk_core_prepare_lock(struct clk_core *core)
{
    clk_prepare_lock();
    int ret = clk_core_prepare(core);
    clk_prepare_unlock();
    return ret;
}

int clk_prepare(struct clk *clk)
{
    if (!clk)
        return 0;
    return clk_core_prepare_lock(clk->core);
}

static void clk_core_disable(struct clk_core *core)
{
    if (!core)
        return;
    if (WARN(core->enable_count == 0, "%s already disabled\n", core->name))
        return;
    if (WARN(core->enable_count == 1 && core->flags & CLK_IS_CRITICAL, "Disabling critical %s\n", core->name))
        return;
    if (--core->enable_count > 0)
        return;
    if (core->ops->disable)
        core->ops->disable(core->hw);
    clk_core_disable(core->parent);
}

static void clk_core_disable_lock(struct clk_core *core)
{
    unsigned long flags = clk_enable_lock();
    clk_core_disable(core);
    clk_enable_unlock(flags);
}

void clk_disable(struct clk *clk)
{
    if (IS_ERR_OR_NULL(clk))
        return;
    clk_core_disable_lock(clk->core);
}

static int clk_core_enable(struct clk_core *core)
{
    int ret = 0;

    if (!core)
        return 0;
    if (WARN(core->prepare_count == 0, "Enabling unprepared %s\n", core->name))
        return -ESHUTDOWN;
    if (core->enable_count == 0) {
        ret = clk_core_enable(core->parent);
        if (ret)
            return ret;
        if (core->ops->enable)
            ret = core->ops->enable(core->hw);
        if (ret) {
            clk_core_disable(core->parent);
            return ret;
        }
    }
    core->enable_count++;
    return 0;
}

static int clk_core_enable_lock(struct clk_core *core)
{
    unsigned long flags = clk_enable_lock();
    int ret = clk_core_enable(core);
    clk_enable_unlock(flags);
    return ret;
}

int clk_enable(struct clk *clk)
{
    if (!clk)
        return 0;
    return clk_core_enable_lock(clk->core);
}

int clk_core_prepare_enable(struct clk_core *core)
{
    int ret = clk_core_prepare_lock(core);
    if (ret)
        return ret;
    ret = clk_core_enable_lock(core);
    if (ret)
        clk_core_unprepare_lock(core);
    return ret;
}

void clk_core_disable_unprepare(struct clk_core *core)
{
    clk_core_disable_lock(core);
    clk_core_unprepare_lock(core);
}

int clk_prepare_enable(struct clk *clk)
{
    int ret = clk_prepare(clk);
    if (ret)
        return ret;
    ret = clk_enable(clk);
    if (ret)
        clk_unprepare(clk);
    return ret;
}

void clk_disable_unprepare(struct clk *clk)
{
    clk_disable(clk);
    clk_unprepare(clk);
}

static unsigned long clk_recalc(struct clk_core *core, unsigned long parent_rate)
{
    unsigned long rate = parent_rate;

    if (core->ops->recalc_rate && !clk_pm_runtime_get(core)) {
        rate = core->ops->recalc_rate(core->hw, parent_rate);
        clk_pm_runtime_put(core);
    }
    return rate;
}

// Rates of the subtree from `core` down, with `req_rate` following.
static void __clk_recalc_rates(struct clk_core *core, bool update_req)
{
    unsigned long parent_rate = 0;
    struct clk_core *child;

    if (core->parent)
        parent_rate = core->parent->rate;
    core->rate = clk_recalc(core, parent_rate);
    if (update_req)
        core->req_rate = core->rate;
    hlist_for_each_entry(child, &core->children, child_node)
        __clk_recalc_rates(child, update_req);
}

static void __clk_recalc_accuracies(struct clk_core *core)
{
    unsigned long parent_accuracy = 0;
    struct clk_core *child;

    if (core->parent)
        parent_accuracy = core->parent->accuracy;
    if (core->ops->recalc_accuracy)
        core->accuracy = core->ops->recalc_accuracy(core->hw, parent_accuracy);
    else
        core->accuracy = parent_accuracy;
    hlist_for_each_entry(child, &core->children, child_node)
        __clk_recalc_accuracies(child);
}

static unsigned long clk_core_get_rate_recalc(struct clk_core *core)
{
    if (core && (core->flags & CLK_GET_RATE_NOCACHE))
        __clk_recalc_rates(core, false);
    return clk_core_get_rate_nolock(core);
}

unsigned long clk_get_rate(struct clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    unsigned long rate = clk_core_get_rate_recalc(clk->core);
    clk_prepare_unlock();
    return rate;
}

long clk_hw_round_rate(struct clk_hw *hw, unsigned long rate)
{
    struct clk_core *core = hw->core;
    unsigned long parent_rate = core->parent ? core->parent->rate : 0;

    if (core->ops->determine_rate) {
        struct clk_rate_request req = {};
        req.core = core;
        req.rate = rate;
        clk_core_get_boundaries(core, &req.min_rate, &req.max_rate);
        req.best_parent_rate = parent_rate;
        req.best_parent_hw = core->parent ? core->parent->hw : nullptr;
        int ret = core->ops->determine_rate(hw, &req);
        return ret ? 0 : (long)req.rate;
    }
    if (core->ops->round_rate)
        return core->ops->round_rate(hw, rate, &parent_rate);
    if (core->flags & CLK_SET_RATE_PARENT && core->parent)
        return clk_hw_round_rate(core->parent->hw, rate);
    return (long)core->rate;
}

long clk_round_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    long ret = clk_hw_round_rate(clk->core->hw, rate);
    clk_prepare_unlock();
    return ret;
}

// A single-clock rate change: the clock's own set_rate, then the rates of
// its subtree recalculated. Rate negotiation across the tree and rate
// notifiers are not part of this framework yet.
int clk_set_rate(struct clk *clk, unsigned long rate)
{
    if (!clk)
        return 0;
    struct clk_core *core = clk->core;
    int ret = 0;

    clk_prepare_lock();
    if (clk_core_get_rate_nolock(core) == rate)
        goto out;
    if (core->protect_count) {
        ret = -EBUSY;
        goto out;
    }
    if (!core->ops->set_rate) {
        ret = -EINVAL;
        goto out;
    }
    {
        long rounded = clk_hw_round_rate(core->hw, rate);
        if (rounded <= 0) {
            ret = rounded ? (int)rounded : -EINVAL;
            goto out;
        }
        ret = core->ops->set_rate(core->hw, (unsigned long)rounded, core->parent ? core->parent->rate : 0);
        if (!ret) {
            __clk_recalc_rates(core, true);
            core->req_rate = rate;
        }
    }
out:
    clk_prepare_unlock();
    return ret;
}

static void clk_core_update_orphan_status(struct clk_core *core, bool is_orphan)
{
    struct clk_core *child;

    core->orphan = is_orphan;
    hlist_for_each_entry(child, &core->children, child_node)
        clk_core_update_orphan_status(child, is_orphan);
}

static void clk_reparent(struct clk_core *core, struct clk_core *new_parent)
{
    bool was_orphan = core->orphan;

    hlist_del(&core->child_node);
    if (new_parent) {
        bool becomes_orphan = new_parent->orphan;

        if (new_parent->new_child == core)
            new_parent->new_child = nullptr;
        hlist_add_head(&core->child_node, &new_parent->children);
        if (was_orphan != becomes_orphan)
            clk_core_update_orphan_status(core, becomes_orphan);
    } else {
        hlist_add_head(&core->child_node, &clk_orphan_list);
        if (!was_orphan)
            clk_core_update_orphan_status(core, true);
    }
    core->parent = new_parent;
}

static bool clk_core_is_unregistered(struct clk_core *core) { return core && core->ops == &clk_nodrv_ops; }

static struct clk_core *__clk_set_parent_before(struct clk_core *core, struct clk_core *parent)
{
    unsigned long flags;
    struct clk_core *old_parent = core->parent;

    if (core->flags & CLK_OPS_PARENT_ENABLE) {
        if (old_parent && !clk_core_is_unregistered(old_parent))
            clk_core_prepare_enable(old_parent);
        clk_core_prepare_enable(parent);
    }
    // The counts the clock holds on its old parent move to the new one.
    if (core->prepare_count) {
        clk_core_prepare_enable(parent);
        clk_core_enable_lock(core);
    }
    flags = clk_enable_lock();
    clk_reparent(core, parent);
    clk_enable_unlock(flags);
    return old_parent;
}

static void __clk_set_parent_after(struct clk_core *core, struct clk_core *parent, struct clk_core *old_parent)
{
    if (core->prepare_count) {
        clk_core_disable_lock(core);
        clk_core_disable_unprepare(old_parent);
    }
    if (core->flags & CLK_OPS_PARENT_ENABLE) {
        clk_core_disable_unprepare(parent);
        if (old_parent && !clk_core_is_unregistered(old_parent))
            clk_core_disable_unprepare(old_parent);
    }
}

static int __clk_set_parent(struct clk_core *core, struct clk_core *parent, u8 p_index)
{
    unsigned long flags;
    int ret = 0;
    struct clk_core *old_parent = __clk_set_parent_before(core, parent);

    if (parent && core->ops->set_parent)
        ret = core->ops->set_parent(core->hw, p_index);
    if (ret) {
        flags = clk_enable_lock();
        clk_reparent(core, old_parent);
        clk_enable_unlock(flags);
        __clk_set_parent_after(core, old_parent, parent);
        return ret;
    }
    __clk_set_parent_after(core, parent, old_parent);
    return 0;
}

int clk_fetch_parent_index(struct clk_core *core, struct clk_core *parent)
{
    int i;

    if (!parent)
        return -EINVAL;
    for (i = 0; i < core->num_parents; i++) {
        if (core->parents[i].core == parent)
            return i;
        if (core->parents[i].core)
            continue;
        if (core->parents[i].hw) {
            if (core->parents[i].hw == parent->hw)
                break;
            continue;
        }
        if (parent == clk_core_get(core, (u8)i))
            break;
        if (core->parents[i].name && !strcmp(parent->name, core->parents[i].name))
            break;
    }
    if (i == core->num_parents)
        return -EINVAL;
    core->parents[i].core = parent;
    return i;
}

int clk_hw_get_parent_index(struct clk_hw *hw)
{
    struct clk_hw *parent = clk_hw_get_parent(hw);
    if (WARN_ON(parent == nullptr))
        return -EINVAL;
    return clk_fetch_parent_index(hw->core, parent->core);
}

static int clk_core_set_parent_nolock(struct clk_core *core, struct clk_core *parent)
{
    int ret = 0;
    int p_index = 0;

    if (!core)
        return 0;
    if (core->parent == parent)
        return 0;
    if (core->num_parents > 1 && !core->ops->set_parent)
        return -EPERM;
    if ((core->flags & CLK_SET_PARENT_GATE) && core->prepare_count)
        return -EBUSY;
    if (core->protect_count)
        return -EBUSY;
    if (parent) {
        p_index = clk_fetch_parent_index(core, parent);
        if (p_index < 0) {
            pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, core->name);
            return p_index;
        }
    }
    ret = clk_pm_runtime_get(core);
    if (ret)
        return ret;
    ret = __clk_set_parent(core, parent, (u8)p_index);
    __clk_recalc_rates(core, true);
    if (!ret)
        __clk_recalc_accuracies(core);
    clk_pm_runtime_put(core);
    return ret;
}

int clk_hw_set_parent(struct clk_hw *hw, struct clk_hw *parent)
{
    return clk_core_set_parent_nolock(hw->core, parent ? parent->core : nullptr);
}

int clk_set_parent(struct clk *clk, struct clk *parent)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    int ret = clk_core_set_parent_nolock(clk->core, parent ? parent->core : nullptr);
    clk_prepare_unlock();
    return ret;
}

struct clk *clk_get_parent(struct clk *clk)
{
    if (!clk)
        return nullptr;
    clk_prepare_lock();
    struct clk *parent = !clk->core->parent ? nullptr : clk->core->parent->hw->clk;
    clk_prepare_unlock();
    return parent;
}

bool clk_has_parent(const struct clk *clk, const struct clk *parent)
{
    if (!clk || !parent)
        return true;
    struct clk_core *core = clk->core;
    struct clk_core *parent_core = parent->core;
    if (core->parent == parent_core)
        return true;
    for (int i = 0; i < core->num_parents; i++)
        if (clk_core_get_parent_by_index(core, (u8)i) == parent_core)
            return true;
    return false;
}

void clk_hw_reparent(struct clk_hw *hw, struct clk_hw *new_parent)
{
    if (!hw)
        return;
    clk_reparent(hw->core, !new_parent ? nullptr : new_parent->core);
    __clk_recalc_accuracies(hw->core);
    __clk_recalc_rates(hw->core, true);
}

long clk_get_accuracy(struct clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    if (clk->core->flags & CLK_GET_ACCURACY_NOCACHE)
        __clk_recalc_accuracies(clk->core);
    long accuracy = (long)clk_core_get_accuracy_no_lock(clk->core);
    clk_prepare_unlock();
    return accuracy;
}

static int clk_core_get_phase(struct clk_core *core)
{
    if (!core->ops->get_phase)
        return 0;
    int ret = core->ops->get_phase(core->hw);
    if (ret >= 0)
        core->phase = ret;
    return ret;
}

int clk_get_phase(struct clk *clk)
{
    if (!clk)
        return 0;
    clk_prepare_lock();
    int ret = clk_core_get_phase(clk->core);
    clk_prepare_unlock();
    return ret;
}

int clk_set_phase(struct clk *clk, int degrees)
{
    int ret = -EINVAL;

    if (!clk)
        return 0;
    degrees %= 360;
    if (degrees < 0)
        degrees += 360;
    clk_prepare_lock();
    struct clk_core *core = clk->core;
    if (core->protect_count) {
        ret = -EBUSY;
    } else if (core->ops->set_phase) {
        ret = core->ops->set_phase(core->hw, degrees);
        if (!ret)
            core->phase = degrees;
    }
    clk_prepare_unlock();
    return ret;
}

static void clk_core_reset_duty_cycle_nolock(struct clk_core *core)
{
    core->duty.num = 1;
    core->duty.den = 2;
}

static int clk_core_update_duty_cycle_nolock(struct clk_core *core);

static int clk_core_update_duty_cycle_parent_nolock(struct clk_core *core)
{
    struct clk_core *parent = core->parent;
    int ret = 0;

    if (parent && (core->flags & CLK_DUTY_CYCLE_PARENT)) {
        ret = clk_core_update_duty_cycle_nolock(parent);
        memcpy(&core->duty, &parent->duty, sizeof(core->duty));
    } else {
        clk_core_reset_duty_cycle_nolock(core);
    }
    return ret;
}

static int clk_core_update_duty_cycle_nolock(struct clk_core *core)
{
    struct clk_duty *duty = &core->duty;
    int ret = 0;

    if (!core->ops->get_duty_cycle)
        return clk_core_update_duty_cycle_parent_nolock(core);
    ret = core->ops->get_duty_cycle(core->hw, duty);
    if (!ret && (!duty->den || duty->num > duty->den))
        ret = -EINVAL;
    if (ret)
        clk_core_reset_duty_cycle_nolock(core);
    return ret;
}

static int clk_core_set_duty_cycle_nolock(struct clk_core *core, struct clk_duty *duty);

static int clk_core_set_duty_cycle_parent_nolock(struct clk_core *core, struct clk_duty *duty)
{
    int ret = 0;

    if (core->parent && core->flags & (CLK_DUTY_CYCLE_PARENT | CLK_SET_RATE_PARENT)) {
        ret = clk_core_set_duty_cycle_nolock(core->parent, duty);
        memcpy(&core->duty, &core->parent->duty, sizeof(core->duty));
    }
    return ret;
}

static int clk_core_set_duty_cycle_nolock(struct clk_core *core, struct clk_duty *duty)
{
    if (core->protect_count)
        return -EBUSY;
    if (!core->ops->set_duty_cycle)
        return clk_core_set_duty_cycle_parent_nolock(core, duty);
    int ret = core->ops->set_duty_cycle(core->hw, duty);
    if (!ret)
        memcpy(&core->duty, duty, sizeof(*duty));
    return ret;
}

int clk_set_duty_cycle(struct clk *clk, unsigned int num, unsigned int den)
{
    struct clk_duty duty;

    if (!clk)
        return 0;
    if (den == 0 || num > den)
        return -EINVAL;
    duty.num = num;
    duty.den = den;
    clk_prepare_lock();
    int ret = clk_core_set_duty_cycle_nolock(clk->core, &duty);
    clk_prepare_unlock();
    return ret;
}

static int clk_core_get_scaled_duty_cycle(struct clk_core *core, unsigned int scale)
{
    struct clk_duty *duty = &core->duty;

    clk_prepare_lock();
    int ret = clk_core_update_duty_cycle_nolock(core);
    if (!ret)
        ret = (int)(duty->num * (scale / duty->den) + (duty->num * (scale % duty->den)) / duty->den);
    clk_prepare_unlock();
    return ret;
}

int clk_get_scaled_duty_cycle(struct clk *clk, unsigned int scale)
{
    if (!clk)
        return 0;
    return clk_core_get_scaled_duty_cycle(clk->core, scale);
}

static void clk_core_reparent_orphans_nolock(void)
{
    struct clk_core *orphan;
    struct hlist_node *tmp2;

    hlist_for_each_entry_safe(orphan, tmp2, &clk_orphan_list, child_node) {
        struct clk_core *parent = __clk_init_parent(orphan);
        if (parent) {
            __clk_set_parent_before(orphan, parent);
            __clk_set_parent_after(orphan, parent, nullptr);
            __clk_recalc_accuracies(orphan);
            __clk_recalc_rates(orphan, true);
            orphan->req_rate = orphan->rate;
        }
    }
}

void clk_core_reparent_orphans(void)
{
    clk_prepare_lock();
    clk_core_reparent_orphans_nolock();
    clk_prepare_unlock();
}

struct clk_core *__clk_init_parent(struct clk_core *core)
{
    u8 index = 0;

    if (core->num_parents > 1 && core->ops->get_parent)
        index = core->ops->get_parent(core->hw);
    return clk_core_get_parent_by_index(core, index);
}

static int __clk_core_init(struct clk_core *core)
{
    int ret;
    struct clk_core *parent;
    unsigned long rate;
    int phase;

    clk_prepare_lock();
    core->hw->core = core;
    ret = clk_pm_runtime_get(core);
    if (ret)
        goto unlock;

    if (clk_core_lookup(core->name)) {
        pr_debug("%s: clk %s already initialized\n", __func__, core->name);
        ret = -EEXIST;
        goto out;
    }
    if (core->ops->set_rate && !((core->ops->round_rate || core->ops->determine_rate) && core->ops->recalc_rate)) {
        pr_err("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n", __func__,
               core->name);
        ret = -EINVAL;
        goto out;
    }
    if (core->ops->set_parent && !core->ops->get_parent) {
        pr_err("%s: %s must implement .get_parent & .set_parent\n", __func__, core->name);
        ret = -EINVAL;
        goto out;
    }
    if (core->ops->set_parent && !core->ops->determine_rate) {
        pr_err("%s: %s must implement .set_parent & .determine_rate\n", __func__, core->name);
        ret = -EINVAL;
        goto out;
    }
    if (core->num_parents > 1 && !core->ops->get_parent) {
        pr_err("%s: %s must implement .get_parent as it has multi parents\n", __func__, core->name);
        ret = -EINVAL;
        goto out;
    }
    if (core->ops->set_rate_and_parent && !(core->ops->set_parent && core->ops->set_rate)) {
        pr_err("%s: %s must implement .set_parent & .set_rate\n", __func__, core->name);
        ret = -EINVAL;
        goto out;
    }

    if (core->ops->init) {
        ret = core->ops->init(core->hw);
        if (ret)
            goto out;
    }

    parent = core->parent = __clk_init_parent(core);
    if (parent) {
        hlist_add_head(&core->child_node, &parent->children);
        core->orphan = parent->orphan;
    } else if (!core->num_parents) {
        hlist_add_head(&core->child_node, &clk_root_list);
        core->orphan = false;
    } else {
        hlist_add_head(&core->child_node, &clk_orphan_list);
        core->orphan = true;
    }

    if (core->ops->recalc_accuracy)
        core->accuracy = core->ops->recalc_accuracy(core->hw, clk_core_get_accuracy_no_lock(parent));
    else if (parent)
        core->accuracy = parent->accuracy;
    else
        core->accuracy = 0;

    phase = clk_core_get_phase(core);
    if (phase < 0) {
        ret = phase;
        pr_warn("%s: Failed to get phase for clk '%s'\n", __func__, core->name);
        goto out;
    }

    clk_core_update_duty_cycle_nolock(core);

    if (core->ops->recalc_rate)
        rate = core->ops->recalc_rate(core->hw, clk_core_get_rate_nolock(parent));
    else if (parent)
        rate = parent->rate;
    else
        rate = 0;
    core->rate = core->req_rate = rate;

    // A critical clock runs from registration on.
    if (core->flags & CLK_IS_CRITICAL) {
        ret = clk_core_prepare(core);
        if (ret) {
            pr_warn("%s: critical clk '%s' failed to prepare\n", __func__, core->name);
            goto out;
        }
        ret = clk_core_enable_lock(core);
        if (ret) {
            pr_warn("%s: critical clk '%s' failed to enable\n", __func__, core->name);
            clk_core_unprepare(core);
            goto out;
        }
    }

    clk_core_reparent_orphans_nolock();
out:
    clk_pm_runtime_put(core);
unlock:
    if (ret) {
        hlist_del_init(&core->child_node);
        core->hw->core = nullptr;
    }
    clk_prepare_unlock();
    return ret;
}

static void clk_core_link_consumer(struct clk_core *core, struct clk *clk)
{
    clk_prepare_lock();
    hlist_add_head(&clk->clks_node, &core->clks);
    clk_prepare_unlock();
}

static void clk_core_unlink_consumer(struct clk *clk)
{
    lockdep_assert_held(&prepare_lock);
    hlist_del(&clk->clks_node);
}

static struct clk *alloc_clk(struct clk_core *core, const char *dev_id, const char *con_id)
{
    auto *clk = static_cast<struct clk *>(kzalloc(sizeof(struct clk), GFP_KERNEL));
    if (!clk)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    clk->core = core;
    clk->dev_id = dev_id;
    clk->con_id = kstrdup_const(con_id, GFP_KERNEL);
    clk->max_rate = ULONG_MAX;
    return clk;
}

static void free_clk(struct clk *clk)
{
    kfree_const(clk->con_id);
    kfree(clk);
}

struct clk *clk_hw_create_clk(struct device *dev, struct clk_hw *hw, const char *dev_id, const char *con_id)
{
    struct clk *clk;
    struct clk_core *core;

    if (IS_ERR_OR_NULL(hw))
        return static_cast<struct clk *>(static_cast<void *>(hw));
    core = hw->core;
    clk = alloc_clk(core, dev_id, con_id);
    if (IS_ERR(clk))
        return clk;
    clk->dev = dev;
    // Built-in providers: there is no module to hold.
    kref_get(&core->ref);
    clk_core_link_consumer(core, clk);
    return clk;
}

struct clk *clk_hw_get_clk(struct clk_hw *hw, const char *con_id)
{
    struct device *dev = hw->core->dev;
    const char *name = dev ? dev_name(dev) : nullptr;
    return clk_hw_create_clk(dev, hw, name, con_id);
}

static int clk_cpy_name(const char **dst_p, const char *src, bool must_exist)
{
    const char *dst;

    if (!src) {
        if (must_exist)
            return -EINVAL;
        return 0;
    }
    *dst_p = dst = kstrdup_const(src, GFP_KERNEL);
    if (!dst)
        return -ENOMEM;
    return 0;
}

static int clk_core_populate_parent_map(struct clk_core *core, const struct clk_init_data *init)
{
    u8 num_parents = init->num_parents;
    const char *const *parent_names = init->parent_names;
    const struct clk_hw **parent_hws = init->parent_hws;
    const struct clk_parent_data *parent_data = init->parent_data;
    int i, ret = 0;
    struct clk_parent_map *parents, *parent;

    if (!num_parents)
        return 0;
    parents = static_cast<struct clk_parent_map *>(kcalloc(num_parents, sizeof(*parents), GFP_KERNEL));
    core->parents = parents;
    if (!parents)
        return -ENOMEM;

    for (i = 0, parent = parents; i < num_parents; i++, parent++) {
        parent->index = -1;
        if (parent_names) {
            if (!parent_names[i]) {
                WARN(1, "%s: invalid NULL in %s's .parent_names\n", __func__, core->name);
                ret = -EINVAL;
            } else {
                ret = clk_cpy_name(&parent->name, parent_names[i], true);
            }
        } else if (parent_data) {
            parent->hw = parent_data[i].hw;
            parent->index = parent_data[i].index;
            ret = clk_cpy_name(&parent->fw_name, parent_data[i].fw_name, false);
            if (!ret)
                ret = clk_cpy_name(&parent->name, parent_data[i].name, false);
        } else if (parent_hws) {
            parent->hw = parent_hws[i];
        } else {
            ret = -EINVAL;
            WARN(1, "Must specify parents if num_parents > 0\n");
        }
        if (ret) {
            do {
                kfree_const(parents[i].name);
                kfree_const(parents[i].fw_name);
            } while (--i >= 0);
            kfree(parents);
            core->parents = nullptr;
            return ret;
        }
    }
    return 0;
}

static void clk_core_free_parent_map(struct clk_core *core)
{
    int i = core->num_parents;

    if (!core->num_parents || !core->parents)
        return;
    while (--i >= 0) {
        kfree_const(core->parents[i].name);
        kfree_const(core->parents[i].fw_name);
    }
    kfree(core->parents);
}

static void __clk_release(struct kref *ref)
{
    struct clk_core *core = container_of(ref, struct clk_core, ref);

    clk_core_free_parent_map(core);
    kfree_const(core->name);
    kfree(core);
}

static struct clk *__clk_register(struct device *dev, struct device_node *np, struct clk_hw *hw)
{
    int ret;
    struct clk_core *core;
    const struct clk_init_data *init = hw->init;

    // The registration data may live on the provider's stack.
    hw->init = nullptr;

    core = static_cast<struct clk_core *>(kzalloc(sizeof(*core), GFP_KERNEL));
    if (!core) {
        ret = -ENOMEM;
        goto fail_out;
    }
    kref_init(&core->ref);
    core->name = kstrdup_const(init->name, GFP_KERNEL);
    if (!core->name) {
        ret = -ENOMEM;
        goto fail_name;
    }
    if (WARN_ON(!init->ops)) {
        ret = -EINVAL;
        goto fail_ops;
    }
    core->ops = init->ops;
    core->dev = dev;
    core->of_node = np;
    core->hw = hw;
    core->flags = init->flags;
    core->num_parents = init->num_parents;
    core->min_rate = 0;
    core->max_rate = ULONG_MAX;

    ret = clk_core_populate_parent_map(core, init);
    if (ret)
        goto fail_parents;

    INIT_HLIST_HEAD(&core->clks);

    // The registration's own handle takes no reference.
    hw->clk = alloc_clk(core, nullptr, nullptr);
    if (IS_ERR(hw->clk)) {
        ret = (int)PTR_ERR(hw->clk);
        goto fail_create_clk;
    }
    clk_core_link_consumer(core, hw->clk);

    ret = __clk_core_init(core);
    if (!ret)
        return hw->clk;

    clk_prepare_lock();
    clk_core_unlink_consumer(hw->clk);
    clk_prepare_unlock();
    free_clk(hw->clk);
    hw->clk = nullptr;
fail_create_clk:
fail_parents:
fail_ops:
fail_name:
    kref_put(&core->ref, __clk_release);
    return static_cast<struct clk *>(ERR_PTR(ret));
fail_out:
    return static_cast<struct clk *>(ERR_PTR(ret));
}

static struct device_node *dev_or_parent_of_node(struct device *dev)
{
    if (!dev)
        return nullptr;
    struct device_node *np = dev_of_node(dev);
    if (!np)
        np = dev_of_node(dev->parent);
    return np;
}

struct clk *clk_register(struct device *dev, struct clk_hw *hw)
{
    return __clk_register(dev, dev_or_parent_of_node(dev), hw);
}

int clk_hw_register(struct device *dev, struct clk_hw *hw)
{
    return PTR_ERR_OR_ZERO(__clk_register(dev, dev_or_parent_of_node(dev), hw));
}

int of_clk_hw_register(struct device_node *node, struct clk_hw *hw)
{
    return PTR_ERR_OR_ZERO(__clk_register(nullptr, node, hw));
}

static int clk_nodrv_prepare_enable(struct clk_hw *hw) { return -ENXIO; }

static void clk_nodrv_disable_unprepare(struct clk_hw *hw) { WARN_ON_ONCE(1); }

static int clk_nodrv_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) { return -ENXIO; }

static int clk_nodrv_set_parent(struct clk_hw *hw, u8 index) { return -ENXIO; }

static int clk_nodrv_determine_rate(struct clk_hw *hw, struct clk_rate_request *req) { return -ENXIO; }

const struct clk_ops clk_nodrv_ops = {
    .prepare = clk_nodrv_prepare_enable,
    .unprepare = clk_nodrv_disable_unprepare,
    .enable = clk_nodrv_prepare_enable,
    .disable = clk_nodrv_disable_unprepare,
    .determine_rate = clk_nodrv_determine_rate,
    .set_parent = clk_nodrv_set_parent,
    .set_rate = clk_nodrv_set_rate,
};

static void clk_core_evict_parent_cache_subtree(struct clk_core *root, struct clk_core *target)
{
    struct clk_core *child;

    for (int i = 0; i < root->num_parents; i++)
        if (root->parents[i].core == target)
            root->parents[i].core = nullptr;
    hlist_for_each_entry(child, &root->children, child_node)
        clk_core_evict_parent_cache_subtree(child, target);
}

static void clk_core_evict_parent_cache(struct clk_core *core)
{
    struct hlist_head **lists;
    struct clk_core *root;

    lockdep_assert_held(&prepare_lock);
    for (lists = all_lists; *lists; lists++)
        hlist_for_each_entry(root, *lists, child_node)
            clk_core_evict_parent_cache_subtree(root, core);
}

void clk_unregister(struct clk *clk)
{
    unsigned long flags;
    const struct clk_ops *ops;

    if (!clk || WARN_ON_ONCE(IS_ERR(clk)))
        return;

    clk_prepare_lock();
    ops = clk->core->ops;
    if (ops == &clk_nodrv_ops) {
        pr_err("%s: unregistered clock: %s\n", __func__, clk->core->name);
        clk_prepare_unlock();
        return;
    }
    // Outstanding consumers fail from now on instead of reaching the driver.
    flags = clk_enable_lock();
    clk->core->ops = &clk_nodrv_ops;
    clk_enable_unlock(flags);

    if (ops->terminate)
        ops->terminate(clk->core->hw);

    if (!hlist_empty(&clk->core->children)) {
        struct clk_core *child;
        struct hlist_node *t;

        hlist_for_each_entry_safe(child, t, &clk->core->children, child_node)
            clk_core_set_parent_nolock(child, nullptr);
    }
    clk_core_evict_parent_cache(clk->core);
    hlist_del_init(&clk->core->child_node);

    if (clk->core->prepare_count)
        pr_warn("%s: unregistering prepared clock: %s\n", __func__, clk->core->name);
    if (clk->core->protect_count)
        pr_warn("%s: unregistering protected clock: %s\n", __func__, clk->core->name);

    clk_core_unlink_consumer(clk);
    clk_prepare_unlock();
    kref_put(&clk->core->ref, __clk_release);
    free_clk(clk);
}

void clk_hw_unregister(struct clk_hw *hw) { clk_unregister(hw->clk); }

void __clk_put(struct clk *clk)
{
    if (!clk || WARN_ON_ONCE(IS_ERR(clk)))
        return;

    clk_prepare_lock();
    // A handle still holding exclusivity gives it up.
    if (WARN_ON(clk->exclusive_count)) {
        clk->core->protect_count -= (clk->exclusive_count - 1);
        clk_core_rate_unprotect(clk->core);
        clk->exclusive_count = 0;
    }
    clk_core_unlink_consumer(clk);
    if (clk->min_rate > 0 || clk->max_rate < ULONG_MAX) {
        clk->min_rate = 0;
        clk->max_rate = ULONG_MAX;
    }
    clk_prepare_unlock();

    kref_put(&clk->core->ref, __clk_release);
    free_clk(clk);
}

static void devm_clk_unregister_cb(struct device *dev, void *res)
{
    clk_unregister(*static_cast<struct clk **>(res));
}

static void devm_clk_hw_unregister_cb(struct device *dev, void *res)
{
    clk_hw_unregister(*static_cast<struct clk_hw **>(res));
}

struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw)
{
    auto *clkp = static_cast<struct clk **>(devres_alloc(devm_clk_unregister_cb, sizeof(struct clk *), GFP_KERNEL));
    if (!clkp)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = clk_register(dev, hw);
    if (!IS_ERR(clk)) {
        *clkp = clk;
        devres_add(dev, clkp);
    } else {
        devres_free(clkp);
    }
    return clk;
}

int devm_clk_hw_register(struct device *dev, struct clk_hw *hw)
{
    auto *hwp = static_cast<struct clk_hw **>(
        devres_alloc(devm_clk_hw_unregister_cb, sizeof(struct clk_hw *), GFP_KERNEL));
    if (!hwp)
        return -ENOMEM;
    int ret = clk_hw_register(dev, hw);
    if (!ret) {
        *hwp = hw;
        devres_add(dev, hwp);
    } else {
        devres_free(hwp);
    }
    return ret;
}

static void devm_clk_release(struct device *dev, void *res) { clk_put(*static_cast<struct clk **>(res)); }

struct clk *devm_clk_hw_get_clk(struct device *dev, struct clk_hw *hw, const char *con_id)
{
    WARN_ON_ONCE(dev != hw->core->dev);
    auto *clkp = static_cast<struct clk **>(devres_alloc(devm_clk_release, sizeof(struct clk *), GFP_KERNEL));
    if (!clkp)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = clk_hw_get_clk(hw, con_id);
    if (!IS_ERR(clk)) {
        *clkp = clk;
        devres_add(dev, clkp);
    } else {
        devres_free(clkp);
    }
    return clk;
}

bool clk_is_match(const struct clk *p, const struct clk *q)
{
    if (p == q)
        return true;
    if (!IS_ERR_OR_NULL(p) && !IS_ERR_OR_NULL(q))
        if (p->core == q->core)
            return true;
    return false;
}

// Children before their parent, the first error ends the walk.
static int clk_core_save_context(struct clk_core *core)
{
    struct clk_core *child;
    int ret = 0;

    hlist_for_each_entry(child, &core->children, child_node) {
        ret = clk_core_save_context(child);
        if (ret < 0)
            return ret;
    }
    if (core->ops && core->ops->save_context)
        ret = core->ops->save_context(core->hw);
    return ret;
}

static void clk_core_restore_context(struct clk_core *core)
{
    struct clk_core *child;

    if (core->ops && core->ops->restore_context)
        core->ops->restore_context(core->hw);
    hlist_for_each_entry(child, &core->children, child_node)
        clk_core_restore_context(child);
}

int clk_save_context(void)
{
    struct clk_core *clk;
    int ret;

    hlist_for_each_entry(clk, &clk_root_list, child_node) {
        ret = clk_core_save_context(clk);
        if (ret < 0)
            return ret;
    }
    hlist_for_each_entry(clk, &clk_orphan_list, child_node) {
        ret = clk_core_save_context(clk);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void clk_restore_context(void)
{
    struct clk_core *core;

    hlist_for_each_entry(core, &clk_root_list, child_node)
        clk_core_restore_context(core);
    hlist_for_each_entry(core, &clk_orphan_list, child_node)
        clk_core_restore_context(core);
}

void clk_gate_restore_context(struct clk_hw *hw)
{
    struct clk_core *core = hw->core;

    if (core->enable_count)
        core->ops->enable(hw);
    else
        core->ops->disable(hw);
}

// Walks every clock, children before their parent (clean-up order).
void clk_for_each_core_bottom_up(void (*fn)(struct clk_core *core))
{
    struct clk_core *core;

    for (struct hlist_head **lists = all_lists; *lists; lists++)
        hlist_for_each_entry(core, *lists, child_node)
            clk_core_walk_bottom_up(core, fn);
}

void clk_core_walk_bottom_up(struct clk_core *core, void (*fn)(struct clk_core *core))
{
    struct clk_core *child;

    hlist_for_each_entry(child, &core->children, child_node)
        clk_core_walk_bottom_up(child, fn);
    fn(core);
}

