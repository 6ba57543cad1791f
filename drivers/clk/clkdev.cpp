// The clkdev table: clocks registered under a device name and connection
// id, matched by the most specific entry.
#include "clk.h"
#include <norix/device.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/bug.h>

static LIST_HEAD(clocks);
static DEFINE_MUTEX(clocks_mutex);

// Best score: 2 for a device id asked, plus 1 for a connection id asked.
static struct clk_lookup *clk_find(const char *dev_id, const char *con_id)
{
    struct clk_lookup *p, *cl = nullptr;
    int match, best_found = 0, best_possible = 0;

    if (dev_id)
        best_possible += 2;
    if (con_id)
        best_possible += 1;

    lockdep_assert_held(&clocks_mutex);
    list_for_each_entry(p, &clocks, node) {
        match = 0;
        if (p->dev_id) {
            if (!dev_id || strcmp(p->dev_id, dev_id))
                continue;
            match += 2;
        }
        if (p->con_id) {
            if (!con_id || strcmp(p->con_id, con_id))
                continue;
            match += 1;
        }
        if (match > best_found) {
            cl = p;
            if (match != best_possible)
                best_found = match;
            else
                break;
        }
    }
    return cl;
}

struct clk_hw *clk_find_hw(const char *dev_id, const char *con_id)
{
    struct clk_hw *hw = static_cast<struct clk_hw *>(ERR_PTR(-ENOENT));

    mutex_lock(&clocks_mutex);
    struct clk_lookup *cl = clk_find(dev_id, con_id);
    if (cl)
        hw = cl->clk_hw;
    mutex_unlock(&clocks_mutex);
    return hw;
}

static void __clkdev_add(struct clk_lookup *cl)
{
    mutex_lock(&clocks_mutex);
    list_add_tail(&cl->node, &clocks);
    mutex_unlock(&clocks_mutex);
}

void clkdev_add(struct clk_lookup *cl)
{
    if (!cl->clk_hw)
        cl->clk_hw = __clk_get_hw(cl->clk);
    __clkdev_add(cl);
}

void clkdev_add_table(struct clk_lookup *cl, size_t num)
{
    mutex_lock(&clocks_mutex);
    while (num--) {
        cl->clk_hw = __clk_get_hw(cl->clk);
        list_add_tail(&cl->node, &clocks);
        cl++;
    }
    mutex_unlock(&clocks_mutex);
}

#define MAX_DEV_ID 24
#define MAX_CON_ID 16

struct clk_lookup_alloc {
    struct clk_lookup cl;
    char dev_id[MAX_DEV_ID];
    char con_id[MAX_CON_ID];
};

static __printf(3, 0) struct clk_lookup *vclkdev_alloc(struct clk_hw *hw, const char *con_id, const char *dev_fmt,
                                                       va_list ap)
{
    auto *cla = static_cast<struct clk_lookup_alloc *>(kzalloc(sizeof(struct clk_lookup_alloc), GFP_KERNEL));
    if (!cla)
        return nullptr;
    cla->cl.clk_hw = hw;
    if (con_id) {
        strscpy(cla->con_id, con_id, sizeof(cla->con_id));
        cla->cl.con_id = cla->con_id;
    }
    if (dev_fmt) {
        vscnprintf(cla->dev_id, sizeof(cla->dev_id), dev_fmt, ap);
        cla->cl.dev_id = cla->dev_id;
    }
    return &cla->cl;
}

static __printf(3, 0) struct clk_lookup *vclkdev_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt,
                                                        va_list ap)
{
    struct clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
    if (cl)
        __clkdev_add(cl);
    return cl;
}

struct clk_lookup *clkdev_create(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
{
    va_list ap;
    va_start(ap, dev_fmt);
    struct clk_lookup *cl = vclkdev_create(__clk_get_hw(clk), con_id, dev_fmt, ap);
    va_end(ap);
    return cl;
}

struct clk_lookup *clkdev_hw_create(struct clk_hw *hw, const char *con_id, const char *dev_fmt, ...)
{
    va_list ap;
    va_start(ap, dev_fmt);
    struct clk_lookup *cl = vclkdev_create(hw, con_id, dev_fmt, ap);
    va_end(ap);
    return cl;
}

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, struct device *dev)
{
    struct clk *r = clk_get(dev, con_id);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    struct clk_lookup *l = clkdev_create(r, alias, alias_dev_name ? "%s" : nullptr, alias_dev_name);
    clk_put(r);
    return l ? 0 : -ENODEV;
}

void clkdev_drop(struct clk_lookup *cl)
{
    mutex_lock(&clocks_mutex);
    list_del(&cl->node);
    mutex_unlock(&clocks_mutex);
    kfree(cl);
}

static struct clk_lookup *__clk_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id, ...)
{
    va_list ap;
    va_start(ap, dev_id);
    struct clk_lookup *cl = vclkdev_create(hw, con_id, dev_id, ap);
    va_end(ap);
    return cl;
}

static int do_clk_register_clkdev(struct clk_hw *hw, struct clk_lookup **cl, const char *con_id, const char *dev_id)
{
    if (IS_ERR(hw))
        return (int)PTR_ERR(hw);
    // The device id is printed as "%s": it is a name, not a format.
    *cl = __clk_register_clkdev(hw, con_id, dev_id ? "%s" : nullptr, dev_id);
    return *cl ? 0 : -ENOMEM;
}

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_id)
{
    struct clk_lookup *cl;

    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    return do_clk_register_clkdev(__clk_get_hw(clk), &cl, con_id, dev_id);
}

int clk_hw_register_clkdev(struct clk_hw *hw, const char *con_id, const char *dev_id)
{
    struct clk_lookup *cl;
    return do_clk_register_clkdev(hw, &cl, con_id, dev_id);
}

static void devm_clkdev_release(void *res) { clkdev_drop(static_cast<struct clk_lookup *>(res)); }

int devm_clk_hw_register_clkdev(struct device *dev, struct clk_hw *hw, const char *con_id, const char *dev_id)
{
    struct clk_lookup *cl;
    int rval = do_clk_register_clkdev(hw, &cl, con_id, dev_id);
    if (rval)
        return rval;
    return devm_add_action_or_reset(dev, devm_clkdev_release, cl);
}
