// Fixed-factor clocks: the parent's rate times a multiplier, divided by a
// divider, from board code or from a "fixed-factor-clock" node.
#define pr_fmt(fmt) "clk: " fmt

#include "clk.h"
#include <norix/device.h>
#include <norix/platform_device.h>
#include <norix/slab.h>
#include <norix/math64.h>

static unsigned long clk_factor_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);
    unsigned long long rate = (unsigned long long)parent_rate * fix->mult;

    do_div(rate, fix->div);
    return (unsigned long)rate;
}

static long clk_factor_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);

    if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) {
        unsigned long best_parent = (rate / fix->mult) * fix->div;
        *prate = (unsigned long)clk_hw_round_rate(clk_hw_get_parent(hw), best_parent);
    }
    return (long)((*prate / fix->div) * fix->mult);
}

// The rate follows the parent: any request is accepted.
static int clk_factor_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate) { return 0; }

const struct clk_ops clk_fixed_factor_ops = {
    .recalc_rate = clk_factor_recalc_rate,
    .round_rate = clk_factor_round_rate,
    .set_rate = clk_factor_set_rate,
};

static void devm_clk_hw_register_fixed_factor_release(struct device *dev, void *res)
{
    struct clk_fixed_factor *fix = static_cast<struct clk_fixed_factor *>(res);
    clk_hw_unregister(&fix->hw);
}

static struct clk_hw *__clk_hw_register_fixed_factor(struct device *dev, struct device_node *np, const char *name,
                                                     const char *parent_name, const struct clk_hw *parent_hw,
                                                     int index, unsigned long flags, unsigned int mult,
                                                     unsigned int div, bool devm)
{
    struct clk_fixed_factor *fix;
    struct clk_init_data init = {};
    struct clk_parent_data pdata = { .index = index };
    struct clk_hw *hw;
    int ret;

    if (devm && !dev)
        return static_cast<struct clk_hw *>(ERR_PTR(-EINVAL));
    if (devm)
        fix = static_cast<struct clk_fixed_factor *>(
            devres_alloc(devm_clk_hw_register_fixed_factor_release, sizeof(*fix), GFP_KERNEL));
    else
        fix = static_cast<struct clk_fixed_factor *>(kmalloc(sizeof(*fix), GFP_KERNEL));
    if (!fix)
        return static_cast<struct clk_hw *>(ERR_PTR(-ENOMEM));

    fix->mult = mult;
    fix->div = div;
    fix->hw.init = &init;

    init.name = name;
    init.ops = &clk_fixed_factor_ops;
    init.flags = flags;
    if (parent_name)
        init.parent_names = &parent_name;
    else if (parent_hw)
        init.parent_hws = &parent_hw;
    else
        init.parent_data = &pdata;
    init.num_parents = 1;

    hw = &fix->hw;
    if (dev)
        ret = clk_hw_register(dev, hw);
    else
        ret = of_clk_hw_register(np, hw);
    if (ret) {
        if (devm)
            devres_free(fix);
        else
            kfree(fix);
        return static_cast<struct clk_hw *>(ERR_PTR(ret));
    }
    if (devm)
        devres_add(dev, fix);
    return hw;
}

struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, parent_name, nullptr, -1, flags, mult, div, false);
}

struct clk_hw *clk_hw_register_fixed_factor_parent_hw(struct device *dev, const char *name,
                                                      const struct clk_hw *parent_hw, unsigned long flags,
                                                      unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, nullptr, parent_hw, -1, flags, mult, div, false);
}

struct clk_hw *devm_clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                                 unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, parent_name, nullptr, -1, flags, mult, div, true);
}

struct clk_hw *devm_clk_hw_register_fixed_factor_index(struct device *dev, const char *name, unsigned int index,
                                                       unsigned long flags, unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, nullptr, nullptr, (int)index, flags, mult, div, true);
}

struct clk_hw *devm_clk_hw_register_fixed_factor_parent_hw(struct device *dev, const char *name,
                                                           const struct clk_hw *parent_hw, unsigned long flags,
                                                           unsigned int mult, unsigned int div)
{
    return __clk_hw_register_fixed_factor(dev, nullptr, name, nullptr, parent_hw, -1, flags, mult, div, true);
}

struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                      unsigned long flags, unsigned int mult, unsigned int div)
{
    struct clk_hw *hw = __clk_hw_register_fixed_factor(dev, nullptr, name, parent_name, nullptr, -1, flags, mult,
                                                       div, false);
    if (IS_ERR(hw))
        return static_cast<struct clk *>(static_cast<void *>(hw));
    return hw->clk;
}

void clk_unregister_fixed_factor(struct clk *clk)
{
    struct clk_hw *hw = __clk_get_hw(clk);
    if (!hw)
        return;
    clk_unregister(clk);
    kfree(to_clk_fixed_factor(hw));
}

void clk_hw_unregister_fixed_factor(struct clk_hw *hw)
{
    struct clk_fixed_factor *fix = to_clk_fixed_factor(hw);
    clk_hw_unregister(hw);
    kfree(fix);
}

static struct clk_hw *_of_fixed_factor_clk_setup(struct device_node *node)
{
    struct clk_hw *hw;
    const char *clk_name = node->name;
    u32 div, mult;
    int ret;

    if (of_property_read_u32(node, "clock-div", &div)) {
        pr_err("%s Fixed factor clock <%pOFn> must have a clock-div property\n", __func__, node);
        return static_cast<struct clk_hw *>(ERR_PTR(-EIO));
    }
    if (of_property_read_u32(node, "clock-mult", &mult)) {
        pr_err("%s Fixed factor clock <%pOFn> must have a clock-mult property\n", __func__, node);
        return static_cast<struct clk_hw *>(ERR_PTR(-EIO));
    }
    of_property_read_string(node, "clock-output-names", &clk_name);

    hw = __clk_hw_register_fixed_factor(nullptr, node, clk_name, nullptr, nullptr, 0, 0, mult, div, false);
    if (IS_ERR(hw)) {
        // The node stays available for the platform driver.
        of_node_clear_flag(node, OF_POPULATED);
        return hw;
    }
    ret = of_clk_add_hw_provider(node, of_clk_hw_simple_get, hw);
    if (ret) {
        clk_hw_unregister_fixed_factor(hw);
        return static_cast<struct clk_hw *>(ERR_PTR(ret));
    }
    return hw;
}

void __init of_fixed_factor_clk_setup(struct device_node *node)
{
    _of_fixed_factor_clk_setup(node);
    fwnode_dev_initialized(of_fwnode_handle(node), true);
}
CLK_OF_DECLARE(fixed_factor_clk, "fixed-factor-clock", of_fixed_factor_clk_setup);

static void of_fixed_factor_clk_remove(struct platform_device *pdev)
{
    auto *clk = static_cast<struct clk_hw *>(platform_get_drvdata(pdev));

    of_clk_del_provider(pdev->dev.of_node);
    clk_hw_unregister_fixed_factor(clk);
}

static int of_fixed_factor_clk_probe(struct platform_device *pdev)
{
    struct clk_hw *clk = _of_fixed_factor_clk_setup(pdev->dev.of_node);
    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    platform_set_drvdata(pdev, clk);
    return 0;
}

static const struct of_device_id of_fixed_factor_clk_ids[] = {
    { .compatible = "fixed-factor-clock" },
    {},
};

static struct platform_driver of_fixed_factor_clk_driver = {
    .probe = of_fixed_factor_clk_probe,
    .remove_new = of_fixed_factor_clk_remove,
    .driver = {
        .name = "of_fixed_factor_clk",
        .of_match_table = of_fixed_factor_clk_ids,
    },
};
builtin_platform_driver(of_fixed_factor_clk_driver);
