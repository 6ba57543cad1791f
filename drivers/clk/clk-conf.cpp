// Clock start-up: the parent and rate assignments of the device tree, the
// early providers of the clock table, and switching off at the end of
// start-up every clock that nobody claimed.
#define pr_fmt(fmt) "clk: " fmt

#include "clk.h"
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/init.h>

static int __set_clk_parents(struct device_node *node, bool clk_supplier)
{
    struct of_phandle_args clkspec;
    int index, rc, num_parents;
    struct clk *clk, *pclk;

    num_parents = of_count_phandle_with_args(node, "assigned-clock-parents", "#clock-cells");
    if (num_parents == -EINVAL)
        pr_err("invalid value of clock-parents property at %pOF\n", node);

    for (index = 0; index < num_parents; index++) {
        rc = of_parse_phandle_with_args(node, "assigned-clock-parents", "#clock-cells", index, &clkspec);
        if (rc < 0) {
            // An empty entry skips that clock.
            if (rc == -ENOENT)
                continue;
            return rc;
        }
        // A provider applies its own node's assignments when it registers.
        if (clkspec.np == node && !clk_supplier) {
            of_node_put(clkspec.np);
            return 0;
        }
        pclk = of_clk_get_from_provider(&clkspec);
        of_node_put(clkspec.np);
        if (IS_ERR(pclk)) {
            if (PTR_ERR(pclk) != -EPROBE_DEFER)
                pr_warn("couldn't get parent clock %d for %pOF\n", index, node);
            return (int)PTR_ERR(pclk);
        }

        rc = of_parse_phandle_with_args(node, "assigned-clocks", "#clock-cells", index, &clkspec);
        if (rc < 0)
            goto err;
        if (clkspec.np == node && !clk_supplier) {
            of_node_put(clkspec.np);
            rc = 0;
            goto err;
        }
        clk = of_clk_get_from_provider(&clkspec);
        of_node_put(clkspec.np);
        if (IS_ERR(clk)) {
            if (PTR_ERR(clk) != -EPROBE_DEFER)
                pr_warn("couldn't get assigned clock %d for %pOF\n", index, node);
            rc = (int)PTR_ERR(clk);
            goto err;
        }
        rc = clk_set_parent(clk, pclk);
        if (rc < 0)
            pr_err("failed to reparent %s to %s: %d\n", __clk_get_name(clk), __clk_get_name(pclk), rc);
        clk_put(clk);
        clk_put(pclk);
    }
    return 0;
err:
    clk_put(pclk);
    return rc;
}

static int __set_clk_rates(struct device_node *node, bool clk_supplier)
{
    struct of_phandle_args clkspec;
    struct property *prop;
    const __be32 *cur;
    int rc, index = 0;
    struct clk *clk;
    u32 rate;

    prop = of_find_property(node, "assigned-clock-rates", nullptr);
    for (cur = of_prop_next_u32(prop, nullptr, &rate); cur; cur = of_prop_next_u32(prop, cur, &rate), index++) {
        if (!rate)
            continue;
        rc = of_parse_phandle_with_args(node, "assigned-clocks", "#clock-cells", index, &clkspec);
        if (rc < 0) {
            if (rc == -ENOENT)
                continue;
            return rc;
        }
        if (clkspec.np == node && !clk_supplier) {
            of_node_put(clkspec.np);
            return 0;
        }
        clk = of_clk_get_from_provider(&clkspec);
        of_node_put(clkspec.np);
        if (IS_ERR(clk)) {
            if (PTR_ERR(clk) != -EPROBE_DEFER)
                pr_warn("couldn't get clock %d for %pOF\n", index, node);
            return (int)PTR_ERR(clk);
        }
        rc = clk_set_rate(clk, rate);
        if (rc < 0)
            pr_err("couldn't set %s clk rate to %u (%d), current rate: %lu\n", __clk_get_name(clk), rate, rc,
                   clk_get_rate(clk));
        clk_put(clk);
    }
    return 0;
}

int of_clk_set_defaults(struct device_node *node, bool clk_supplier)
{
    if (!node)
        return 0;
    int rc = __set_clk_parents(node, clk_supplier);
    if (rc < 0)
        return rc;
    return __set_clk_rates(node, clk_supplier);
}

extern "C" const struct of_device_id __start___clk_of_table[] __weak;
extern "C" const struct of_device_id __stop___clk_of_table[] __weak;

struct clock_provider {
    void (*clk_init_cb)(struct device_node *);
    struct device_node *np;
    struct list_head node;
};

// Ready when every clock the node consumes can be had, or none is there.
static int parent_ready(struct device_node *np)
{
    for (int i = 0;; i++) {
        struct clk *clk = of_clk_get(np, i);
        if (!IS_ERR(clk)) {
            clk_put(clk);
            continue;
        }
        if (PTR_ERR(clk) == -EPROBE_DEFER)
            return 0;
        return 1;
    }
}

void __init of_clk_init(const struct of_device_id *matches)
{
    const struct of_device_id *match;
    struct device_node *np;
    struct clock_provider *clk_provider, *next;
    bool is_init_done;
    bool force = false;
    LIST_HEAD(clk_provider_list);
    const struct of_device_id *end = nullptr;

    if (!matches) {
        matches = __start___clk_of_table;
        end = __stop___clk_of_table;
    }
    for (np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
        match = nullptr;
        if (end) {
            for (const struct of_device_id *m = matches; m < end; m++)
                if (m->compatible[0] && of_device_is_compatible(np, m->compatible)) {
                    match = m;
                    break;
                }
        } else {
            match = of_match_node(matches, np);
        }
        if (!match || !of_device_is_available(np))
            continue;

        auto *parent = static_cast<struct clock_provider *>(kzalloc(sizeof(struct clock_provider), GFP_KERNEL));
        if (!parent) {
            list_for_each_entry_safe(clk_provider, next, &clk_provider_list, node) {
                list_del(&clk_provider->node);
                of_node_put(clk_provider->np);
                kfree(clk_provider);
            }
            of_node_put(np);
            return;
        }
        parent->clk_init_cb = reinterpret_cast<void (*)(struct device_node *)>(const_cast<void *>(match->data));
        parent->np = of_node_get(np);
        list_add_tail(&parent->node, &clk_provider_list);
    }

    while (!list_empty(&clk_provider_list)) {
        is_init_done = false;
        list_for_each_entry_safe(clk_provider, next, &clk_provider_list, node) {
            if (force || parent_ready(clk_provider->np)) {
                of_node_set_flag(clk_provider->np, OF_POPULATED);
                clk_provider->clk_init_cb(clk_provider->np);
                of_clk_set_defaults(clk_provider->np, true);
                list_del(&clk_provider->node);
                of_node_put(clk_provider->np);
                kfree(clk_provider);
                is_init_done = true;
            }
        }
        // A pass without progress forces the rest, in list order.
        if (!is_init_done)
            force = true;
    }
}

static bool clk_ignore_unused;
static int __init clk_ignore_unused_setup(char *__unused)
{
    clk_ignore_unused = true;
    return 1;
}
__setup("clk_ignore_unused", clk_ignore_unused_setup);

static void clk_disable_unused_subtree(struct clk_core *core)
{
    unsigned long flags;

    if (core->flags & CLK_OPS_PARENT_ENABLE)
        clk_core_prepare_enable(core->parent);
    flags = clk_enable_lock();
    if (core->enable_count == 0 && !(core->flags & CLK_IGNORE_UNUSED) && clk_core_is_enabled(core)) {
        if (core->ops->disable_unused)
            core->ops->disable_unused(core->hw);
        else if (core->ops->disable)
            core->ops->disable(core->hw);
    }
    clk_enable_unlock(flags);
    if (core->flags & CLK_OPS_PARENT_ENABLE)
        clk_core_disable_unprepare(core->parent);
}

static void clk_unprepare_unused_subtree(struct clk_core *core)
{
    if (core->prepare_count || (core->flags & CLK_IGNORE_UNUSED))
        return;
    if (!core->ops->is_prepared)
        return;
    if (clk_hw_is_prepared(core->hw)) {
        if (core->ops->unprepare_unused)
            core->ops->unprepare_unused(core->hw);
        else if (core->ops->unprepare)
            core->ops->unprepare(core->hw);
    }
}

static int __init clk_disable_unused(void)
{
    if (clk_ignore_unused) {
        pr_warn("Not disabling unused clocks\n");
        return 0;
    }
    pr_info("Disabling unused clocks\n");
    clk_prepare_lock();
    clk_for_each_core_bottom_up(clk_disable_unused_subtree);
    clk_for_each_core_bottom_up(clk_unprepare_unused_subtree);
    clk_prepare_unlock();
    return 0;
}
late_initcall_sync(clk_disable_unused);
